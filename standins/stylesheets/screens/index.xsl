<?xml version="1.0" encoding="UTF-8"?>
<!-- The start page: the agent's list of environments (the answer to
     req/index.xsl, data/row_set with the values eid, name, type, state of
     each row, Base64-encoded) as a table. Each name links to the
     environment's page under the base URL, which carries the window key.
     The result is UI markup ("screen"); layouter.xsl makes the page. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="base64.inc.xsl"/>
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:param name="baseurl"/>

  <xsl:template match="/">
    <screen title="Environments">
      <xsl:choose>
        <xsl:when test="/packet/data/row_set">
          <table class="list" id="environments">
            <tr><th>Name</th><th>Type</th><th>State</th></tr>
            <xsl:apply-templates select="/packet/data/row_set/row"/>
          </table>
        </xsl:when>
        <xsl:otherwise>
          <p class="error">The list of environments is not available.</p>
        </xsl:otherwise>
      </xsl:choose>
    </screen>
  </xsl:template>

  <xsl:template match="row">
    <xsl:variable name="eid">
      <xsl:call-template name="b64-decode"><xsl:with-param name="text" select="value[1]"/></xsl:call-template>
    </xsl:variable>
    <tr>
      <td>
        <a href="{$baseurl}/env?eid={$eid}">
          <xsl:call-template name="b64-decode"><xsl:with-param name="text" select="value[2]"/></xsl:call-template>
        </a>
      </td>
      <td><xsl:call-template name="b64-decode"><xsl:with-param name="text" select="value[3]"/></xsl:call-template></td>
      <td><xsl:call-template name="b64-decode"><xsl:with-param name="text" select="value[4]"/></xsl:call-template></td>
    </tr>
  </xsl:template>
</xsl:stylesheet>
