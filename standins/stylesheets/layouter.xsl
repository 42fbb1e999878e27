<?xml version="1.0" encoding="UTF-8"?>
<!-- The layouter: turns a screen's UI markup ("screen" with a title) into
     the page, with the navigation under the base URL (which carries the
     window key). Right after a log-in it sets the session cookie and sends
     the browser on to the URL asked for with the new window key in it, so
     that reloading the page keeps the session. Elements the UI filters
     marked "restricted" are left out, "disabled" ones are greyed. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:http="http://qorhb.net/xsl/cp/http" exclude-result-prefixes="http">
  <xsl:output method="html" encoding="UTF-8" doctype-system="about:legacy-compat"/>
  <xsl:param name="baseurl"/>
  <xsl:param name="siteurl"/>
  <xsl:param name="requesturl"/>
  <xsl:param name="auth-result"/>
  <xsl:param name="ticket"/>
  <xsl:param name="login"/>

  <xsl:template match="/">
    <xsl:if test="string($auth-result) = '3' and $ticket != ''">
      <xsl:variable name="path"
          select="substring(substring-before($baseurl, '/wnd,'), string-length($siteurl) + 1)"/>
      <http:header>
        <name>Set-Cookie</name>
        <value>kxcpSession=<xsl:value-of select="$ticket"/>; Path=<xsl:value-of select="$path"/>; HttpOnly; SameSite=Lax</value>
      </http:header>
      <http:header><name>Status</name><value>303 See Other</value></http:header>
      <http:header><name>Location</name><value><xsl:value-of select="$requesturl"/></value></http:header>
    </xsl:if>
    <http:header><name>Cache-Control</name><value>no-store</value></http:header>
    <html>
      <head>
        <meta charset="UTF-8"/>
        <title><xsl:value-of select="screen/@title"/></title>
        <style>.disabled { color: #888 } table.list td, table.list th { padding: 0 1em; text-align: left }</style>
      </head>
      <body>
        <p id="nav">
          <a id="home" href="{$baseurl}/">Environments</a>
          <xsl:text> | </xsl:text>
          <span id="user"><xsl:value-of select="$login"/></span>
          <xsl:text> | </xsl:text>
          <a id="logout" href="{$baseurl}/logout">Log out</a>
        </p>
        <h1><xsl:value-of select="screen/@title"/></h1>
        <xsl:apply-templates select="screen/node()"/>
      </body>
    </html>
  </xsl:template>

  <xsl:template match="*[@restricted]"/>

  <xsl:template match="*">
    <xsl:copy>
      <xsl:copy-of select="@*"/>
      <xsl:if test="@disabled">
        <xsl:attribute name="class">disabled</xsl:attribute>
      </xsl:if>
      <xsl:apply-templates/>
    </xsl:copy>
  </xsl:template>
</xsl:stylesheet>
