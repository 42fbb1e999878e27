<?xml version="1.0" encoding="UTF-8"?>
<!-- The agent request for the list of environments (pager2's view
     "vEnvironments"), one value per column in this order. Imported by the
     request stylesheets that need the list; no URL reaches an ".inc" file,
     since URLs hold no dots. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="/">
    <packet version="4.5.0" type="2" target="pager2">
      <data>
        <query>
          <source>vEnvironments</source>
          <column>eid</column>
          <column>name</column>
          <column>type</column>
          <column>state</column>
        </query>
      </data>
    </packet>
  </xsl:template>
</xsl:stylesheet>
