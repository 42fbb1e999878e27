<?xml version="1.0" encoding="UTF-8"?>
<!-- Status page 400. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="page.inc.xsl"/>
  <xsl:variable name="code" select="'400'"/>
  <xsl:variable name="reason" select="'Bad Request'"/>
  <xsl:variable name="text" select="'The request could not be read.'"/>
</xsl:stylesheet>
