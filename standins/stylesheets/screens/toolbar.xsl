<?xml version="1.0" encoding="UTF-8"?>
<!-- The toolbar page: a navigation bar over the infrastructure tree (the
     answer to req/toolbar-nodes.xsl, data/infrastructurem/infrastructure_node
     in tree order) and a toolbar of actions on the first node of the tree.
     Each button names the credential it needs ("cred", credentials.xml
     under the "etc" path) on that node; the layout pass asks the agent's
     security manager once for the whole page and marks the buttons the user
     holds no right for "restricted", which the layouter shows disabled. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:param name="baseurl"/>

  <xsl:variable name="nodes" select="/packet/data/infrastructurem/infrastructure_node"/>
  <xsl:variable name="node" select="$nodes[type = 1][1]/id"/>

  <xsl:template match="/">
    <screen title="Toolbar">
      <navbar id="navbar">
        <xsl:for-each select="$nodes">
          <item depth="{depth}" href="{$baseurl}/env?eid={id}">
            <xsl:choose>
              <xsl:when test="folder_attributes/title != ''">
                <xsl:value-of select="folder_attributes/title"/>
              </xsl:when>
              <xsl:otherwise><xsl:value-of select="id"/></xsl:otherwise>
            </xsl:choose>
          </item>
        </xsl:for-each>
      </navbar>
      <xsl:choose>
        <xsl:when test="$node">
          <p>Node <span id="node"><xsl:value-of select="$node"/></span></p>
          <toolbar id="toolbar">
            <xsl:call-template name="button"><xsl:with-param name="id" select="'view'"/><xsl:with-param name="cred" select="'env.view'"/><xsl:with-param name="label" select="'View'"/></xsl:call-template>
            <xsl:call-template name="button"><xsl:with-param name="id" select="'start'"/><xsl:with-param name="cred" select="'env.start'"/><xsl:with-param name="label" select="'Start'"/></xsl:call-template>
            <xsl:call-template name="button"><xsl:with-param name="id" select="'stop'"/><xsl:with-param name="cred" select="'env.stop'"/><xsl:with-param name="label" select="'Stop'"/></xsl:call-template>
            <xsl:call-template name="button"><xsl:with-param name="id" select="'destroy'"/><xsl:with-param name="cred" select="'env.destroy'"/><xsl:with-param name="label" select="'Destroy'"/></xsl:call-template>
            <xsl:call-template name="button"><xsl:with-param name="id" select="'backup'"/><xsl:with-param name="cred" select="'env.backup'"/><xsl:with-param name="label" select="'Back up'"/></xsl:call-template>
          </toolbar>
        </xsl:when>
        <xsl:otherwise>
          <p class="error">The infrastructure is not available.</p>
        </xsl:otherwise>
      </xsl:choose>
    </screen>
  </xsl:template>

  <!-- The node is an infrastructure unit ("folder.core"): its GUID is the
       security object of the check. -->
  <xsl:template name="button">
    <xsl:param name="id"/>
    <xsl:param name="cred"/>
    <xsl:param name="label"/>
    <button id="tb-{$id}" cred="{$cred}" security-obj-type="folder.core"
            security-obj-id="{$node}"><xsl:value-of select="$label"/></button>
  </xsl:template>
</xsl:stylesheet>
