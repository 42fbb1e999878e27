<?xml version="1.0" encoding="UTF-8"?>
<!-- The status-code pages: each NNN.xsl sets $code and $reason and includes
     this file, which writes the status and a short page. Its link to the
     start page goes through $baseurl, which holds the window key when
     there is a session: a link without it would end the session. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:http="http://qorhb.net/xsl/cp/http" exclude-result-prefixes="http">
  <xsl:output method="html" encoding="UTF-8" doctype-system="about:legacy-compat"/>
  <xsl:param name="baseurl"/>

  <xsl:template match="/">
    <xsl:variable name="script" select="/http_request/env/param[name = 'SCRIPT_NAME']/value"/>
    <xsl:variable name="start">
      <xsl:choose>
        <xsl:when test="$baseurl != ''"><xsl:value-of select="$baseurl"/></xsl:when>
        <xsl:otherwise><xsl:value-of select="$script"/></xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <http:header>
      <name>Status</name>
      <value><xsl:value-of select="concat($code, ' ', $reason)"/></value>
    </http:header>
    <http:header><name>Cache-Control</name><value>no-store</value></http:header>
    <html>
      <head><meta charset="UTF-8"/><title><xsl:value-of select="concat($code, ' ', $reason)"/></title></head>
      <body>
        <h1 id="status"><xsl:value-of select="concat($code, ' ', $reason)"/></h1>
        <p><xsl:value-of select="$text"/></p>
        <p><a id="start-page" href="{$start}/">Start page</a></p>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
