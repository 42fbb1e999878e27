<?xml version="1.0" encoding="UTF-8"?>
<!-- Runs once after a log-in, before the page asked for: asks pager2 for
     the first row of the list of environments (the view "vEnvironments"),
     so that a log-in to an agent that cannot list them ends in the status
     page 500 instead of a half-working session. The list itself is the
     start page's (screens/index.xsl), a page at a time. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:template match="/">
    <packet version="4.5.0" type="2" target="pager2">
      <data>
        <pager2>
          <select>
            <source>vEnvironments</source>
            <column>eid</column>
            <count>1</count>
          </select>
        </pager2>
      </data>
    </packet>
  </xsl:template>
</xsl:stylesheet>
