<?xml version="1.0" encoding="UTF-8"?>
<!-- The login screen: shown for every request that is not logged in,
     whatever its URL, over the request document. The form posts LoginUser
     and LoginPass back to the URL asked for, without a stale window key, so
     the page asked for follows the log-in. A posted form that did not log in
     gets one text, whether the password or the right was missing. -->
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
          <p class="error" id="login-error">The user name or the password is wrong.</p>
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
