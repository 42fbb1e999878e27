<?xml version="1.0" encoding="UTF-8"?>
<!-- Base64 text to text: the agent sends list values Base64-encoded.
     The panel's qy:base64-decode when the processor has it; otherwise plain
     XSLT, in which printable ASCII comes through and other bytes show as "?".
     Call: <xsl:call-template name="b64-decode"><xsl:with-param name="text" select="."/> -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:qy="http://qorhb.net/xsl/cp" exclude-result-prefixes="qy">
  <xsl:variable name="b64-alphabet"
                select="'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'"/>
  <xsl:variable name="b64-ascii"> !"#$%&amp;'()*+,-./0123456789:;&lt;=&gt;?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\]^_`abcdefghijklmnopqrstuvwxyz{|}~</xsl:variable>

  <xsl:template name="b64-decode">
    <xsl:param name="text"/>
    <xsl:choose>
      <xsl:when test="function-available('qy:base64-decode')">
        <xsl:value-of select="qy:base64-decode(string($text))"/>
      </xsl:when>
      <xsl:otherwise>
        <xsl:call-template name="b64-decode-ascii">
          <xsl:with-param name="text" select="$text"/>
        </xsl:call-template>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="b64-decode-ascii">
    <xsl:param name="text"/>
    <xsl:if test="string-length($text) &gt;= 4">
      <xsl:variable name="n"
          select="string-length(substring-before($b64-alphabet, substring($text, 1, 1))) * 262144
                + string-length(substring-before($b64-alphabet, substring($text, 2, 1))) * 4096
                + string-length(substring-before($b64-alphabet, substring($text, 3, 1))) * 64
                + string-length(substring-before($b64-alphabet, substring($text, 4, 1)))"/>
      <xsl:call-template name="b64-char">
        <xsl:with-param name="byte" select="floor($n div 65536)"/>
      </xsl:call-template>
      <xsl:if test="substring($text, 3, 1) != '='">
        <xsl:call-template name="b64-char">
          <xsl:with-param name="byte" select="floor($n div 256) mod 256"/>
        </xsl:call-template>
      </xsl:if>
      <xsl:if test="substring($text, 4, 1) != '='">
        <xsl:call-template name="b64-char">
          <xsl:with-param name="byte" select="$n mod 256"/>
        </xsl:call-template>
      </xsl:if>
      <xsl:call-template name="b64-decode-ascii">
        <xsl:with-param name="text" select="substring($text, 5)"/>
      </xsl:call-template>
    </xsl:if>
  </xsl:template>

  <xsl:template name="b64-char">
    <xsl:param name="byte"/>
    <xsl:choose>
      <xsl:when test="$byte &gt;= 32 and $byte &lt;= 126">
        <xsl:value-of select="substring(string($b64-ascii), $byte - 31, 1)"/>
      </xsl:when>
      <xsl:otherwise>?</xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
