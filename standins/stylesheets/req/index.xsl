<?xml version="1.0" encoding="UTF-8"?>
<!-- Request stylesheet of the start page: asks the agent's pager for the
     list of environments. The packet's "data" child makes the panel send it
     and hand the answer (data/row_set) to screens/index.xsl. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="environments.inc.xsl"/>
  <xsl:output method="xml" encoding="UTF-8"/>
</xsl:stylesheet>
