<?xml version="1.0" encoding="UTF-8"?>
<!-- The functions page (no request stylesheet: the screen gets the request
     document): what the panel's functions say about the container and node
     named in the query (?ct=..&hn=..), which become the session's current
     ones. One table row per function call, its answer in the cell whose id
     names it; operation checks against the object classes (classes.xml
     under the "etc" path) and the node's vocabularies; the access checks
     of the current user. Below the table, markup for the layout pass: the
     platform marks and operation marks it decides are on the page as it
     arrives (restricted elements left out, disabled ones greyed). -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:qy="http://qorhb.net/xsl/cp"
                xmlns:u="http://qorhb.net/xsl/cp/units"
                xmlns:vt="http://qorhb.net/xsl/cp/vt"
                exclude-result-prefixes="qy u vt">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:param name="baseurl"/>

  <xsl:variable name="query" select="/http_request/get/param"/>
  <xsl:variable name="ct" select="string($query[name = 'ct']/value)"/>
  <xsl:variable name="hn" select="string($query[name = 'hn']/value)"/>
  <!-- Encoded DNs: every value in Base64. -->
  <xsl:variable name="servers" select="'ou=U2VydmVycw==,dc=a2w='"/>
  <xsl:variable name="logical-top"
      select="'ou=S1hMT3JnYW5pemF0aW9u,ou=NjhjZDBlN2EtMzg5Yy00MDQxLWFkZDAtMWRmMzY2MjczNjk1,dc=a3hs'"/>

  <xsl:template match="/">
    <xsl:value-of select="qy:sesputstr('eid', $ct)"/>
    <xsl:value-of select="qy:sesputstr('hn-eid', $hn)"/>
    <screen title="Functions">
      <table id="functions" class="list">
        <!-- distinguished names and units -->
        <xsl:call-template name="row"><xsl:with-param name="id" select="'encode-dn'"/><xsl:with-param name="value" select="u:encode-dn('cn=a\,b+sn=#41')"/></xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="id" select="'decode-dn'"/><xsl:with-param name="value" select="u:decode-dn($servers)"/></xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="id" select="'escape-dn-attribute'"/><xsl:with-param name="value" select="u:escape-dn-attribute(' a#b')"/></xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="id" select="'dn2title'"/><xsl:with-param name="value" select="u:dn2title($servers)"/></xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="id" select="'dn2title-logical'"/><xsl:with-param name="value" select="u:dn2title($logical-top)"/></xsl:call-template>
        <xsl:call-template name="row">
          <xsl:with-param name="id" select="'dn2nodes'"/>
          <xsl:with-param name="value"><xsl:for-each select="u:dn2nodes($servers)/dn"><xsl:value-of select="concat(@name, '=', @value, ':', @title, ';')"/></xsl:for-each></xsl:with-param>
        </xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="id" select="'infra-top-dn'"/><xsl:with-param name="value" select="u:infra-top-dn()"/></xsl:call-template>
        <!-- environments, platforms, folders -->
        <xsl:call-template name="row"><xsl:with-param name="id" select="'ve-eid'"/><xsl:with-param name="value" select="qy:ve-eid()"/></xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="id" select="'hn-eid'"/><xsl:with-param name="value" select="qy:hn-eid()"/></xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="id" select="'master-eid'"/><xsl:with-param name="value" select="qy:master-eid()"/></xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="id" select="'local-hn-eid'"/><xsl:with-param name="value" select="qy:local-hn-eid()"/></xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="id" select="'internal-realm-id'"/><xsl:with-param name="value" select="qy:internal-realm-id()"/></xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="id" select="'context-object-id'"/><xsl:with-param name="value" select="concat(qy:context-object-id('kxcp'), ' ', qy:context-object-id('vz.ve'), ' ', qy:context-object-id('hn'), ' ', qy:context-object-id('no.such'))"/></xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="id" select="'hn-dst'"/><xsl:with-param name="value" select="qy:hn-dst($ct)/dst/host"/></xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="id" select="'ve-parent'"/><xsl:with-param name="value" select="qy:ve-parent()"/></xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="id" select="'name2hostname'"/><xsl:with-param name="value" select="qy:name2hostname('My_Server.1st')"/></xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="id" select="'local-platform'"/><xsl:with-param name="value" select="vt:local-platform()"/></xsl:call-template>
        <!-- operation checks: "allowed", or the problem's type -->
        <xsl:for-each select="$query[name = 'op']">
          <xsl:variable name="problem" select="qy:check-operation(value)"/>
          <xsl:call-template name="row">
            <xsl:with-param name="id" select="concat('check-', value)"/>
            <xsl:with-param name="value">
              <xsl:choose>
                <xsl:when test="$problem"><xsl:value-of select="$problem/@type"/><xsl:for-each select="$problem/required-states/env-state"><xsl:value-of select="concat(' ', .)"/></xsl:for-each></xsl:when>
                <xsl:otherwise>allowed</xsl:otherwise>
              </xsl:choose>
            </xsl:with-param>
          </xsl:call-template>
        </xsl:for-each>
        <xsl:variable name="ops">
          <xsl:for-each select="$query[name = 'op']"><op check-op-obj="vz.ve" check-op-operator="{value}"/></xsl:for-each>
        </xsl:variable>
        <xsl:call-template name="row">
          <xsl:with-param name="id" select="'transform-check-operations'"/>
          <xsl:with-param name="value"><xsl:for-each select="qy:transform-check-operations($ops)"><xsl:value-of select="concat(@check-op-operator, '=', @disabled, ';')"/></xsl:for-each></xsl:with-param>
        </xsl:call-template>
        <xsl:variable name="guarded"><b security-obj-type="folder.core"/><b security-obj-type="env"/></xsl:variable>
        <xsl:call-template name="row">
          <xsl:with-param name="id" select="'set-security-context'"/>
          <xsl:with-param name="value"><xsl:for-each select="qy:set-security-context('folder.core', $hn, $guarded)"><xsl:value-of select="concat(@security-obj-type, '=', @security-obj-id, ';')"/></xsl:for-each></xsl:with-param>
        </xsl:call-template>
        <!-- security functions -->
        <xsl:call-template name="row"><xsl:with-param name="id" select="'global-scope-id'"/><xsl:with-param name="value" select="qy:global-scope-id()"/></xsl:call-template>
        <xsl:for-each select="$query[name = 'access']">
          <xsl:call-template name="row">
            <xsl:with-param name="id" select="concat('access-', translate(value, '.', '_'))"/>
            <xsl:with-param name="value" select="qy:access-check(number(value), $hn)"/>
          </xsl:call-template>
        </xsl:for-each>
        <xsl:call-template name="row"><xsl:with-param name="id" select="'access-global'"/><xsl:with-param name="value" select="qy:access-check(23)"/></xsl:call-template>
        <xsl:call-template name="row">
          <xsl:with-param name="id" select="'get-builtin-roles'"/>
          <xsl:with-param name="value"><xsl:for-each select="qy:get-builtin-roles()/*"><xsl:value-of select="concat(name(), ':', normalize-space(.), ';')"/></xsl:for-each></xsl:with-param>
        </xsl:call-template>
      </table>
      <!-- marked by the layout pass -->
      <ul id="marked">
        <li id="ct-linux" platform="linux">container on linux</li>
        <li id="ct-windows" platform="windows">container on windows</li>
        <li id="hn-linux" hn-platform="linux">node on linux</li>
        <li id="hn-windows" hn-platform="windows">node on windows</li>
        <xsl:for-each select="$query[name = 'op']">
          <li id="op-{value}" check-op-obj="vz.ve" check-op-operator="{value}"><xsl:value-of select="value"/></li>
        </xsl:for-each>
      </ul>
    </screen>
  </xsl:template>

  <xsl:template name="row">
    <xsl:param name="id"/>
    <xsl:param name="value"/>
    <tr><th><xsl:value-of select="$id"/></th><td id="{$id}"><xsl:value-of select="$value"/></td></tr>
  </xsl:template>
</xsl:stylesheet>
