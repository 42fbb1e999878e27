<?xml version="1.0"?>
<!-- A panel page: the container list with one row of operation buttons per
     container, sorted by host and name; a button the user has no right for
     (xsl:key over the rights) is disabled. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="panel-layout.xsl"/>
  <xsl:output method="html" encoding="utf-8"/>
  <xsl:template match="/page">
    <xsl:call-template name="frame">
      <xsl:with-param name="title" select="concat('Containers (', count(containers/container), ')')"/>
      <xsl:with-param name="body">
        <xsl:call-template name="widget-1"><xsl:with-param name="label" select="'toolbar'"/></xsl:call-template>
        <table class="list">
          <xsl:for-each select="containers/container">
            <xsl:sort select="host"/>
            <xsl:sort select="name"/>
            <tr class="{@state}">
              <xsl:apply-templates select="*" mode="cell"/>
              <td class="ops">
                <xsl:call-template name="button-start"><xsl:with-param name="eid" select="@eid"/></xsl:call-template>
                <xsl:call-template name="button-stop"><xsl:with-param name="eid" select="@eid"/></xsl:call-template>
                <xsl:call-template name="button-restart"><xsl:with-param name="eid" select="@eid"/></xsl:call-template>
                <xsl:call-template name="button-suspend"><xsl:with-param name="eid" select="@eid"/></xsl:call-template>
                <xsl:call-template name="button-backup"><xsl:with-param name="eid" select="@eid"/></xsl:call-template>
                <xsl:call-template name="button-migrate"><xsl:with-param name="eid" select="@eid"/></xsl:call-template>
                <xsl:call-template name="button-delete"><xsl:with-param name="eid" select="@eid"/></xsl:call-template>
                <xsl:call-template name="button-console"><xsl:with-param name="eid" select="@eid"/></xsl:call-template>
              </td>
            </tr>
          </xsl:for-each>
        </table>
        <xsl:call-template name="widget-2"><xsl:with-param name="label" select="'footer'"/></xsl:call-template>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
