<?xml version="1.0" encoding="UTF-8"?>
<!-- Status page 404. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="page.inc.xsl"/>
  <xsl:variable name="code" select="'404'"/>
  <xsl:variable name="reason" select="'Not Found'"/>
  <xsl:variable name="text" select="'There is no such page.'"/>
</xsl:stylesheet>
