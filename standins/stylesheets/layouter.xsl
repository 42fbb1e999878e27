<?xml version="1.0" encoding="UTF-8"?>
<!-- The layouter: turns a screen's UI markup ("screen" with a title) into
     the page, with the navigation under the base URL (which carries the
     window key). Right after a log-in it sets the session cookie and sends
     the browser on to the URL asked for with the new window key in it, so
     that reloading the page keeps the session. Elements the UI filters
     marked "restricted" are left out, "disabled" ones are greyed; a
     toolbar's buttons stay in place and are disabled instead. A "navbar"
     becomes the navigation list (its items indented by their depth).

     The mark is tested inside one template (every element but a toolbar's
     button comes to it), which hands the element on in the mode "shown".
     A predicate in a match pattern, such as *[@restricted], would make
     libxslt count the element's siblings at each element it tests, and a
     list of n rows would cost n * n. -->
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
        <link rel="icon" href="data:,"/>
        <title><xsl:value-of select="screen/@title"/></title>
        <style>.disabled { color: #888 } table.list td, table.list th { padding: 0 1em; text-align: left } ul.navbar { list-style: none; padding: 0 }</style>
      </head>
      <body>
        <p id="nav">
          <a id="home" href="{$baseurl}/">Environments</a>
          <xsl:text> | </xsl:text>
          <a id="toolbar-page" href="{$baseurl}/toolbar">Toolbar</a>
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

  <xsl:template match="*">
    <xsl:if test="not(@restricted)">
      <xsl:apply-templates select="." mode="shown"/>
    </xsl:if>
  </xsl:template>

  <xsl:template match="navbar" mode="shown">
    <ul id="{@id}" class="navbar">
      <xsl:for-each select="item">
        <li style="padding-left: {(number(@depth) - 1) * 1.5}em">
          <a href="{@href}"><xsl:value-of select="."/></a>
        </li>
      </xsl:for-each>
    </ul>
  </xsl:template>

  <xsl:template match="toolbar" mode="shown">
    <div id="{@id}" class="toolbar"><xsl:apply-templates select="button"/></div>
  </xsl:template>

  <xsl:template match="toolbar/button" priority="1">
    <button type="button" id="{@id}">
      <xsl:if test="@restricted = 'true' or @disabled = 'true'">
        <xsl:attribute name="disabled">disabled</xsl:attribute>
        <xsl:attribute name="class">disabled</xsl:attribute>
      </xsl:if>
      <xsl:value-of select="."/>
    </button>
  </xsl:template>

  <xsl:template match="*" mode="shown">
    <xsl:copy>
      <xsl:copy-of select="@*"/>
      <xsl:if test="@disabled">
        <xsl:attribute name="class">disabled</xsl:attribute>
      </xsl:if>
      <xsl:apply-templates/>
    </xsl:copy>
  </xsl:template>
</xsl:stylesheet>
