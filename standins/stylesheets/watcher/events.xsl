<?xml version="1.0" encoding="UTF-8"?>
<!-- The event watcher's lines for the agent's generic events: one "result"
     per line. An environment's status change gives
       state,<eid>,<state>,<transition>
     any other event
       event,<category>
     The watcher adds the environment, its parent and type itself. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:template match="/">
    <lines>
      <xsl:for-each select="//event">
        <xsl:choose>
          <xsl:when test="category = 'env_status'">
            <result>
              <xsl:value-of select="concat('state,', event_data/eid, ',', event_data/status/state,
                                           ',', event_data/status/transition)"/>
            </result>
          </xsl:when>
          <xsl:otherwise>
            <result><xsl:value-of select="concat('event,', category)"/></result>
          </xsl:otherwise>
        </xsl:choose>
      </xsl:for-each>
    </lines>
  </xsl:template>
</xsl:stylesheet>
