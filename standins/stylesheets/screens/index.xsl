<?xml version="1.0" encoding="UTF-8"?>
<!-- The start page: the agent's list of environments (pager2's view
     "vEnvironments"), a page of rows at a time, as a table. Each name links
     to the environment's page under the base URL, which carries the window
     key; "Previous" and "Next" move by a page (?from=<first row>).

     The page is fetched with the panel's browse function
     browse:pager2-get-rows: the stylesheet builds the request to pager2
     (the view, its columns, the first row and how many) and names the
     columns it wants; the answer comes back as ui:browse-rows, one ui:row
     per record with the columns decoded, and the view's total and the
     page's count as attributes. The panel gives this screen the request
     document (there is no request stylesheet for the start page); any
     other input stands for the answer (xsltproc in the tests, the
     benchmarks), and so does the request under a processor without the
     function. The result is UI markup ("screen"); layouter.xsl makes the
     page. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:browse="http://qorhb.net/xsl/cp/browse"
                xmlns:ui="http://qorhb.net/xsl/cp/ui" exclude-result-prefixes="browse ui">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:param name="baseurl"/>
  <!-- The first row asked for (from 0): ?from=N of the request. -->
  <xsl:param name="from" select="/http_request/get/param[name = 'from']/value"/>
  <xsl:variable name="page-size" select="50"/>
  <xsl:variable name="first">
    <xsl:choose>
      <xsl:when test="floor(number($from)) &gt; 0"><xsl:value-of select="floor(number($from))"/></xsl:when>
      <xsl:otherwise>0</xsl:otherwise>
    </xsl:choose>
  </xsl:variable>

  <xsl:variable name="request">
    <packet version="4.5.0" type="2" target="pager2">
      <data>
        <pager2>
          <select>
            <source>vEnvironments</source>
            <column>eid</column>
            <column>name</column>
            <column>type</column>
            <column>state</column>
            <offset><xsl:value-of select="$first"/></offset>
            <count><xsl:value-of select="$page-size"/></count>
          </select>
        </pager2>
      </data>
    </packet>
  </xsl:variable>
  <xsl:variable name="columns">
    <column id="eid" kxa-id="eid"/>
    <column id="name" kxa-id="name"/>
    <column id="type" kxa-id="type"/>
    <column id="state" kxa-id="state"/>
  </xsl:variable>

  <xsl:template match="/">
    <screen title="Environments">
      <xsl:choose>
        <xsl:when test="/http_request and function-available('browse:pager2-get-rows')">
          <xsl:call-template name="list">
            <xsl:with-param name="answer" select="browse:pager2-get-rows($request, $columns)/*"/>
          </xsl:call-template>
        </xsl:when>
        <xsl:otherwise>
          <xsl:call-template name="list"><xsl:with-param name="answer" select="*"/></xsl:call-template>
        </xsl:otherwise>
      </xsl:choose>
    </screen>
  </xsl:template>

  <xsl:template name="list">
    <xsl:param name="answer"/>
    <xsl:choose>
      <xsl:when test="$answer/self::ui:browse-rows">
        <table class="list" id="environments">
          <tr><th>Name</th><th>Type</th><th>State</th></tr>
          <xsl:for-each select="$answer/ui:row">
            <tr>
              <td><a href="{$baseurl}/env?eid={eid}"><xsl:value-of select="name"/></a></td>
              <td><xsl:value-of select="type"/></td>
              <td><xsl:value-of select="state"/></td>
            </tr>
          </xsl:for-each>
        </table>
        <xsl:call-template name="pager">
          <xsl:with-param name="shown" select="count($answer/ui:row)"/>
          <xsl:with-param name="total" select="number($answer/@total)"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <p class="error">The list of environments is not available.</p>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- Which rows these are, of how many, and the links to the pages
       before and after. -->
  <xsl:template name="pager">
    <xsl:param name="shown"/>
    <xsl:param name="total"/>
    <p id="pager">
      <xsl:if test="$shown &gt; 0">
        <span id="rows">
          <xsl:value-of select="concat('Rows ', $first + 1, ' to ', $first + $shown, ' of ', $total)"/>
        </span>
      </xsl:if>
      <xsl:if test="$first &gt; 0">
        <xsl:variable name="previous">
          <xsl:choose>
            <xsl:when test="$first &gt; $page-size"><xsl:value-of select="$first - $page-size"/></xsl:when>
            <xsl:otherwise>0</xsl:otherwise>
          </xsl:choose>
        </xsl:variable>
        <xsl:text> </xsl:text>
        <a id="previous" href="{$baseurl}/?from={$previous}">Previous</a>
      </xsl:if>
      <xsl:if test="$first + $shown &lt; $total">
        <xsl:text> </xsl:text>
        <a id="next" href="{$baseurl}/?from={$first + $shown}">Next</a>
      </xsl:if>
    </p>
  </xsl:template>
</xsl:stylesheet>
