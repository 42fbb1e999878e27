<?xml version="1.0" encoding="UTF-8"?>
<!-- The live-events page: the state of the environments as the shared
     environment cache has it when the page is made (qy:envinfo), then a
     script that polls the event watcher through the panel (watchpoll,
     every second) and shows each state change as it comes: the
     environment's state cell changes and the line is added to the log.
     Lines are taken as text, never as markup. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:qy="http://qorhb.net/xsl/cp" exclude-result-prefixes="qy">
  <xsl:output method="html" encoding="UTF-8" doctype-system="about:legacy-compat"/>
  <xsl:param name="baseurl"/>

  <xsl:template match="/">
    <xsl:variable name="eid" select="/http_request/get/param[name = 'eid']/value"/>
    <html>
      <head><title>Live events</title></head>
      <body>
        <h1>Live events</h1>
        <table id="environments">
          <tr><th>Environment</th><th>State</th></tr>
          <xsl:if test="$eid">
            <tr>
              <td><xsl:value-of select="$eid"/></td>
              <td id="state-{$eid}"><xsl:value-of select="qy:envinfo($eid)//status/state"/></td>
            </tr>
          </xsl:if>
        </table>
        <p>Polls: <span id="polls">0</span></p>
        <ol id="log"></ol>
        <script>
          <xsl:text>var pollUrl = "</xsl:text>
          <xsl:value-of select="translate($baseurl, '&quot;\&lt;&gt;', '')"/>
          <xsl:text>/watchpoll";</xsl:text>
          <![CDATA[
          function show(item) {
            var line = item.textContent;
            var entry = document.createElement("li");
            entry.textContent = line;
            document.getElementById("log").appendChild(entry);
            var parts = line.split(",");
            if (parts[0] === "state") {
              var cell = document.getElementById("state-" + parts[1]);
              if (cell) cell.textContent = parts[2];
            }
          }
          function poll() {
            var request = new XMLHttpRequest();
            request.open("GET", pollUrl);
            request.onload = function () {
              var polls = document.getElementById("polls");
              polls.textContent = String(Number(polls.textContent) + 1);
              var doc = new DOMParser().parseFromString(request.responseText, "text/html");
              doc.querySelectorAll("#records li").forEach(show);
              setTimeout(poll, 1000);
            };
            request.onerror = function () { setTimeout(poll, 1000); };
            request.send();
          }
          poll();
          ]]>
        </script>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
