<?xml version="1.0" encoding="UTF-8"?>
<!-- Log out: req/logout.xsl has ended the agent session already; the
     browser is sent on to the panel's root, which carries no window key,
     and the dead ticket gets the log-in page there. This page renders the
     agent's answer, not the request: the root is $baseurl without the
     window key. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:http="http://qorhb.net/xsl/cp/http" exclude-result-prefixes="http">
  <xsl:output method="html" encoding="UTF-8" doctype-system="about:legacy-compat"/>
  <xsl:param name="baseurl"/>

  <xsl:template match="/">
    <xsl:variable name="root" select="concat(substring-before(concat($baseurl, '/wnd,'), '/wnd,'), '/')"/>
    <http:header><name>Status</name><value>303 See Other</value></http:header>
    <http:header><name>Location</name><value><xsl:value-of select="$root"/></value></http:header>
    <http:header><name>Cache-Control</name><value>no-store</value></http:header>
    <html>
      <head><meta charset="UTF-8"/><title>Logged out</title></head>
      <body>
        <h1>Logged out</h1>
        <p><a id="login-again" href="{$root}">Log in again</a></p>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
