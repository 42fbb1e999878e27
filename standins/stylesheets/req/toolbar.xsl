<?xml version="1.0" encoding="UTF-8"?>
<!-- Request stylesheet of the toolbar page, first step: asks the
     infrastructure manager for the root of the infrastructure tree;
     req/toolbar-nodes.xsl lists the tree below it. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:qy="http://qorhb.net/xsl/cp" extension-element-prefixes="qy">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:template match="/">
    <xsl:value-of select="qy:nextreq('req/toolbar-nodes.xsl')"/>
    <packet version="4.5.0" type="2" target="infrastructurem">
      <data><get_physical_root/></data>
    </packet>
  </xsl:template>
</xsl:stylesheet>
