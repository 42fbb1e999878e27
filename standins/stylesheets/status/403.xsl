<?xml version="1.0" encoding="UTF-8"?>
<!-- Status page 403. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="page.inc.xsl"/>
  <xsl:variable name="code" select="'403'"/>
  <xsl:variable name="reason" select="'Forbidden'"/>
  <xsl:variable name="text" select="'You are not allowed to see this page.'"/>
</xsl:stylesheet>
