<?xml version="1.0" encoding="UTF-8"?>
<!-- Log out: ends the session's agent session in this request, so the
     ticket and window key serve no page from the answer on, whatever the
     browser does next. The agent's answer goes to screens/logout.xsl,
     which sends the browser to the log-in page. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:param name="ticket"/>
  <xsl:template match="/">
    <packet version="4.5.0" type="2" target="sessionm">
      <data><logout><session><xsl:value-of select="$ticket"/></session></logout></data>
    </packet>
  </xsl:template>
</xsl:stylesheet>
