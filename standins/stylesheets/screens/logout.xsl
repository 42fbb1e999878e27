<?xml version="1.0" encoding="UTF-8"?>
<!-- Log out: the browser forgets the session cookie, and the page's links
     carry no window key, so the next page asks for a log-in. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:http="http://qorhb.net/xsl/cp/http" exclude-result-prefixes="http">
  <xsl:output method="html" encoding="UTF-8" doctype-system="about:legacy-compat"/>
  <xsl:param name="baseurl"/>
  <xsl:param name="siteurl"/>

  <xsl:template match="/">
    <xsl:variable name="script" select="/http_request/env/param[name = 'SCRIPT_NAME']/value"/>
    <http:header>
      <name>Set-Cookie</name>
      <value>kxcpSession=; Path=<xsl:value-of select="$script"/>; Max-Age=0; HttpOnly; SameSite=Lax</value>
    </http:header>
    <http:header><name>Cache-Control</name><value>no-store</value></http:header>
    <html>
      <head><meta charset="UTF-8"/><title>Logged out</title></head>
      <body>
        <h1>Logged out</h1>
        <p><a id="login-again" href="{$siteurl}{$script}/">Log in again</a></p>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
