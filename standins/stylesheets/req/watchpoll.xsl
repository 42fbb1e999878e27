<?xml version="1.0" encoding="UTF-8"?>
<!-- One poll of the live-events page: asks the event watcher for the lines
     queued for this session since its last poll (the first poll opens the
     session's place in the queue and brings none). -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:param name="ticket"/>
  <xsl:template match="/">
    <packet version="4.5.0" type="2" target="kxcpwatcher">
      <data><get><session><xsl:value-of select="$ticket"/></session></get></data>
    </packet>
  </xsl:template>
</xsl:stylesheet>
