<?xml version="1.0" encoding="UTF-8"?>
<!-- Status page 504. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="page.inc.xsl"/>
  <xsl:variable name="code" select="'504'"/>
  <xsl:variable name="reason" select="'Gateway Timeout'"/>
  <xsl:variable name="text" select="'The management agent did not answer in time.'"/>
</xsl:stylesheet>
