<?xml version="1.0" encoding="UTF-8"?>
<!-- A file download: the front end sends the file "readme.txt" of its
     download root (cwd "/", Base64) as an attachment. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:http="http://qorhb.net/xsl/cp/http" exclude-result-prefixes="http">
  <xsl:output method="html" encoding="UTF-8"/>
  <xsl:template match="/">
    <http:download>
      <cwd>Lw==</cwd>
      <path>readme.txt</path>
      <size>0</size>
    </http:download>
  </xsl:template>
</xsl:stylesheet>
