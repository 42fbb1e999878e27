<?xml version="1.0" encoding="UTF-8"?>
<!-- Log out: the browser is sent on to the panel's root, which carries no
     window key. The daemon then meets the session's ticket without its
     window key and ends the session in the agent, so the ticket is dead
     from then on and the log-in page follows. (Clearing the cookie here
     instead would leave the agent's session open for anyone holding the
     ticket.) -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:http="http://qorhb.net/xsl/cp/http" exclude-result-prefixes="http">
  <xsl:output method="html" encoding="UTF-8" doctype-system="about:legacy-compat"/>
  <xsl:param name="baseurl"/>
  <xsl:param name="siteurl"/>

  <xsl:template match="/">
    <xsl:variable name="script" select="/http_request/env/param[name = 'SCRIPT_NAME']/value"/>
    <http:header><name>Status</name><value>303 See Other</value></http:header>
    <http:header><name>Location</name><value><xsl:value-of select="concat($siteurl, $script, '/')"/></value></http:header>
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
