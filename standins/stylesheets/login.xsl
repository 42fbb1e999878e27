<?xml version="1.0" encoding="UTF-8"?>
<!-- The login screen: shown for every request that is not logged in,
     whatever its URL, over the request document. The form posts LoginUser
     and LoginPass back to the URL asked for, without a stale window key, so
     the page asked for follows the log-in. A posted form that did not log in
     gets one text, whether the password or the right was missing; one the
     daemon could not check (the agent unreachable) says so. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" doctype-system="about:legacy-compat"/>
  <xsl:param name="auth-result"/>

  <xsl:variable name="env" select="/http_request/env/param"/>
  <xsl:variable name="uri" select="$env[name = 'REQUEST_URI']/value"/>
  <xsl:variable name="user" select="/http_request/post/parameter[name = 'LoginUser']/value"/>

  <xsl:template match="/">
    <html>
      <head>
        <meta charset="UTF-8"/>
        <link rel="icon" href="data:,"/>
        <title>Log in</title>
      </head>
      <body>
        <h1>Log in</h1>
        <xsl:if test="$user">
          <p class="error" id="login-error"><xsl:call-template name="result-text"/></p>
        </xsl:if>
        <form method="post" id="login">
          <xsl:attribute name="action"><xsl:call-template name="without-key"/></xsl:attribute>
          <p><label>User <input type="text" name="LoginUser" value="{$user}" autofocus="autofocus"/></label></p>
          <p><label>Password <input type="password" name="LoginPass"/></label></p>
          <p><button type="submit" id="login-submit">Log in</button></p>
        </form>
      </body>
    </html>
  </xsl:template>

  <!-- What the log-in's result says: the user's name or password was
       refused (need login, no right to log in: one text for both, and for a
       disabled user), or the log-in could not be checked at all (the
       management agent could not be asked: fatal, or authm unavailable),
       or log-ons are not taken on this node. -->
  <xsl:template name="result-text">
    <xsl:choose>
      <xsl:when test="$auth-result = 1 or $auth-result = -5 or $auth-result = -2">The user name or the password is wrong.</xsl:when>
      <xsl:when test="$auth-result = -1 or $auth-result = -3">The log-in cannot be checked now: the management agent does not answer. Please try again later.</xsl:when>
      <xsl:when test="$auth-result = -4">Log-ons are taken on the master node only.</xsl:when>
      <xsl:otherwise>The log-in has failed (result <xsl:value-of select="$auth-result"/>).</xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- The request URI without a "/wnd,<key>" segment. -->
  <xsl:template name="without-key">
    <xsl:choose>
      <xsl:when test="contains($uri, '/wnd,')">
        <xsl:variable name="after" select="substring-after($uri, '/wnd,')"/>
        <xsl:value-of select="substring-before($uri, '/wnd,')"/>
        <xsl:if test="contains($after, '/')">
          <xsl:value-of select="concat('/', substring-after($after, '/'))"/>
        </xsl:if>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="$uri"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
