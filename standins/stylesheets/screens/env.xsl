<?xml version="1.0" encoding="UTF-8"?>
<!-- One environment's page (no request stylesheet: the screen gets the
     request document): the environment ID from the query, a link back to the
     list under the base URL, which keeps the window key. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:param name="baseurl"/>

  <xsl:template match="/">
    <xsl:variable name="eid" select="/http_request/get/param[name = 'eid']/value"/>
    <screen title="Environment">
      <p>Environment <span id="eid"><xsl:value-of select="$eid"/></span></p>
      <p><a id="back" href="{$baseurl}/">Back to the list</a></p>
    </screen>
  </xsl:template>
</xsl:stylesheet>
