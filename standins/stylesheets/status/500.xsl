<?xml version="1.0" encoding="UTF-8"?>
<!-- Status page 500. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="page.inc.xsl"/>
  <xsl:variable name="code" select="'500'"/>
  <xsl:variable name="reason" select="'Internal Server Error'"/>
  <xsl:variable name="text" select="'The page could not be made.'"/>
</xsl:stylesheet>
