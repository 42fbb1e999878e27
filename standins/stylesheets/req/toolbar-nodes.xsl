<?xml version="1.0" encoding="UTF-8"?>
<!-- Request stylesheet of the toolbar page, second step: the answer of
     req/toolbar.xsl names the infrastructure root; this asks for the tree
     below it (three levels), which screens/toolbar.xsl shows as the
     navigation bar. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:qy="http://qorhb.net/xsl/cp" extension-element-prefixes="qy">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:template match="/">
    <xsl:value-of select="qy:response('screens/toolbar.xsl')"/>
    <packet version="4.5.0" type="2" target="infrastructurem">
      <data>
        <list_nodes>
          <parent><xsl:value-of select="/packet/data/infrastructurem/id"/></parent>
          <depth>3</depth>
        </list_nodes>
      </data>
    </packet>
  </xsl:template>
</xsl:stylesheet>
