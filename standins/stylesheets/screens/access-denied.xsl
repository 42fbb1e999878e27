<?xml version="1.0" encoding="UTF-8"?>
<!-- Shown when a page asked for a right the user lacks. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:template match="/">
    <screen title="Access denied">
      <p class="error">You are not allowed to see this page.</p>
    </screen>
  </xsl:template>
</xsl:stylesheet>
