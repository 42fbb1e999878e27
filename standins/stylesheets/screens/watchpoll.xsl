<?xml version="1.0" encoding="UTF-8"?>
<!-- The answer to one poll: the watcher's records as list items, each
     line with the environment it is about; the page script reads them. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8"/>
  <xsl:template match="/">
    <ul id="records">
      <xsl:for-each select="//events/event">
        <li data-eid="{eid}" data-type="{type}"><xsl:value-of select="data"/></li>
      </xsl:for-each>
    </ul>
  </xsl:template>
</xsl:stylesheet>
