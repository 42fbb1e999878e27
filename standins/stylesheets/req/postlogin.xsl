<?xml version="1.0" encoding="UTF-8"?>
<!-- Runs once after a log-in, before the page asked for: fetches the list
     of environments, so that a log-in to an agent that cannot list them
     ends in the status page 500 instead of a half-working session. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="environments.inc.xsl"/>
  <xsl:output method="xml" encoding="UTF-8"/>
</xsl:stylesheet>
