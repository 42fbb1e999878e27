<?xml version="1.0" encoding="UTF-8"?>
<!-- The event watcher's line for progress data of a running request:
       progress,<operation>,<progress>,<status> -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:template match="/">
    <lines>
      <xsl:for-each select="//event">
        <result><xsl:value-of select="concat('progress,', operation, ',', progress, ',', status)"/></result>
      </xsl:for-each>
    </lines>
  </xsl:template>
</xsl:stylesheet>
