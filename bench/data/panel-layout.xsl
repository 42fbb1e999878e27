<?xml version="1.0"?>
<!-- The layout a panel page imports: one named template per widget and
     one matching template per cell kind (about 150 templates). -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:key name="rights" match="right" use="concat(@eid, '|', @op)"/>
  <xsl:template name="button-start">
    <xsl:param name="eid"/>
    <button class="op-start" name="start">
      <xsl:if test="not(key('rights', concat($eid, '|start')))"><xsl:attribute name="disabled">disabled</xsl:attribute></xsl:if>
      <xsl:text>Start</xsl:text>
    </button>
  </xsl:template>
  <xsl:template name="button-stop">
    <xsl:param name="eid"/>
    <button class="op-stop" name="stop">
      <xsl:if test="not(key('rights', concat($eid, '|stop')))"><xsl:attribute name="disabled">disabled</xsl:attribute></xsl:if>
      <xsl:text>Stop</xsl:text>
    </button>
  </xsl:template>
  <xsl:template name="button-restart">
    <xsl:param name="eid"/>
    <button class="op-restart" name="restart">
      <xsl:if test="not(key('rights', concat($eid, '|restart')))"><xsl:attribute name="disabled">disabled</xsl:attribute></xsl:if>
      <xsl:text>Restart</xsl:text>
    </button>
  </xsl:template>
  <xsl:template name="button-suspend">
    <xsl:param name="eid"/>
    <button class="op-suspend" name="suspend">
      <xsl:if test="not(key('rights', concat($eid, '|suspend')))"><xsl:attribute name="disabled">disabled</xsl:attribute></xsl:if>
      <xsl:text>Suspend</xsl:text>
    </button>
  </xsl:template>
  <xsl:template name="button-backup">
    <xsl:param name="eid"/>
    <button class="op-backup" name="backup">
      <xsl:if test="not(key('rights', concat($eid, '|backup')))"><xsl:attribute name="disabled">disabled</xsl:attribute></xsl:if>
      <xsl:text>Backup</xsl:text>
    </button>
  </xsl:template>
  <xsl:template name="button-migrate">
    <xsl:param name="eid"/>
    <button class="op-migrate" name="migrate">
      <xsl:if test="not(key('rights', concat($eid, '|migrate')))"><xsl:attribute name="disabled">disabled</xsl:attribute></xsl:if>
      <xsl:text>Migrate</xsl:text>
    </button>
  </xsl:template>
  <xsl:template name="button-delete">
    <xsl:param name="eid"/>
    <button class="op-delete" name="delete">
      <xsl:if test="not(key('rights', concat($eid, '|delete')))"><xsl:attribute name="disabled">disabled</xsl:attribute></xsl:if>
      <xsl:text>Delete</xsl:text>
    </button>
  </xsl:template>
  <xsl:template name="button-console">
    <xsl:param name="eid"/>
    <button class="op-console" name="console">
      <xsl:if test="not(key('rights', concat($eid, '|console')))"><xsl:attribute name="disabled">disabled</xsl:attribute></xsl:if>
      <xsl:text>Console</xsl:text>
    </button>
  </xsl:template>
  <xsl:template match="name" mode="cell"><td class="name"><xsl:value-of select="."/></td></xsl:template>
  <xsl:template match="host" mode="cell"><td class="host"><xsl:value-of select="."/></td></xsl:template>
  <xsl:template match="os" mode="cell"><td class="os"><xsl:value-of select="."/></td></xsl:template>
  <xsl:template match="cpu" mode="cell"><td class="cpu"><xsl:value-of select="."/></td></xsl:template>
  <xsl:template match="memory" mode="cell"><td class="memory"><xsl:value-of select="."/></td></xsl:template>
  <xsl:template match="disk" mode="cell"><td class="disk"><xsl:value-of select="."/></td></xsl:template>
  <xsl:template match="owner" mode="cell"><td class="owner"><xsl:value-of select="."/></td></xsl:template>
  <xsl:template name="widget-0">
    <xsl:param name="label" select="'w0'"/>
    <div class="widget w0" id="widget-0"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-1">
    <xsl:param name="label" select="'w1'"/>
    <div class="widget w1" id="widget-1"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-2">
    <xsl:param name="label" select="'w2'"/>
    <div class="widget w2" id="widget-2"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-3">
    <xsl:param name="label" select="'w3'"/>
    <div class="widget w3" id="widget-3"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-4">
    <xsl:param name="label" select="'w4'"/>
    <div class="widget w4" id="widget-4"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-5">
    <xsl:param name="label" select="'w5'"/>
    <div class="widget w5" id="widget-5"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-6">
    <xsl:param name="label" select="'w6'"/>
    <div class="widget w6" id="widget-6"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-7">
    <xsl:param name="label" select="'w7'"/>
    <div class="widget w7" id="widget-7"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-8">
    <xsl:param name="label" select="'w8'"/>
    <div class="widget w8" id="widget-8"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-9">
    <xsl:param name="label" select="'w9'"/>
    <div class="widget w0" id="widget-9"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-10">
    <xsl:param name="label" select="'w10'"/>
    <div class="widget w1" id="widget-10"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-11">
    <xsl:param name="label" select="'w11'"/>
    <div class="widget w2" id="widget-11"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-12">
    <xsl:param name="label" select="'w12'"/>
    <div class="widget w3" id="widget-12"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-13">
    <xsl:param name="label" select="'w13'"/>
    <div class="widget w4" id="widget-13"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-14">
    <xsl:param name="label" select="'w14'"/>
    <div class="widget w5" id="widget-14"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-15">
    <xsl:param name="label" select="'w15'"/>
    <div class="widget w6" id="widget-15"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-16">
    <xsl:param name="label" select="'w16'"/>
    <div class="widget w7" id="widget-16"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-17">
    <xsl:param name="label" select="'w17'"/>
    <div class="widget w8" id="widget-17"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-18">
    <xsl:param name="label" select="'w18'"/>
    <div class="widget w0" id="widget-18"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-19">
    <xsl:param name="label" select="'w19'"/>
    <div class="widget w1" id="widget-19"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-20">
    <xsl:param name="label" select="'w20'"/>
    <div class="widget w2" id="widget-20"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-21">
    <xsl:param name="label" select="'w21'"/>
    <div class="widget w3" id="widget-21"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-22">
    <xsl:param name="label" select="'w22'"/>
    <div class="widget w4" id="widget-22"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-23">
    <xsl:param name="label" select="'w23'"/>
    <div class="widget w5" id="widget-23"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-24">
    <xsl:param name="label" select="'w24'"/>
    <div class="widget w6" id="widget-24"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-25">
    <xsl:param name="label" select="'w25'"/>
    <div class="widget w7" id="widget-25"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-26">
    <xsl:param name="label" select="'w26'"/>
    <div class="widget w8" id="widget-26"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-27">
    <xsl:param name="label" select="'w27'"/>
    <div class="widget w0" id="widget-27"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-28">
    <xsl:param name="label" select="'w28'"/>
    <div class="widget w1" id="widget-28"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-29">
    <xsl:param name="label" select="'w29'"/>
    <div class="widget w2" id="widget-29"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-30">
    <xsl:param name="label" select="'w30'"/>
    <div class="widget w3" id="widget-30"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-31">
    <xsl:param name="label" select="'w31'"/>
    <div class="widget w4" id="widget-31"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-32">
    <xsl:param name="label" select="'w32'"/>
    <div class="widget w5" id="widget-32"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-33">
    <xsl:param name="label" select="'w33'"/>
    <div class="widget w6" id="widget-33"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-34">
    <xsl:param name="label" select="'w34'"/>
    <div class="widget w7" id="widget-34"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-35">
    <xsl:param name="label" select="'w35'"/>
    <div class="widget w8" id="widget-35"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-36">
    <xsl:param name="label" select="'w36'"/>
    <div class="widget w0" id="widget-36"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-37">
    <xsl:param name="label" select="'w37'"/>
    <div class="widget w1" id="widget-37"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-38">
    <xsl:param name="label" select="'w38'"/>
    <div class="widget w2" id="widget-38"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-39">
    <xsl:param name="label" select="'w39'"/>
    <div class="widget w3" id="widget-39"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-40">
    <xsl:param name="label" select="'w40'"/>
    <div class="widget w4" id="widget-40"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-41">
    <xsl:param name="label" select="'w41'"/>
    <div class="widget w5" id="widget-41"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-42">
    <xsl:param name="label" select="'w42'"/>
    <div class="widget w6" id="widget-42"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-43">
    <xsl:param name="label" select="'w43'"/>
    <div class="widget w7" id="widget-43"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-44">
    <xsl:param name="label" select="'w44'"/>
    <div class="widget w8" id="widget-44"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-45">
    <xsl:param name="label" select="'w45'"/>
    <div class="widget w0" id="widget-45"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-46">
    <xsl:param name="label" select="'w46'"/>
    <div class="widget w1" id="widget-46"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-47">
    <xsl:param name="label" select="'w47'"/>
    <div class="widget w2" id="widget-47"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-48">
    <xsl:param name="label" select="'w48'"/>
    <div class="widget w3" id="widget-48"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-49">
    <xsl:param name="label" select="'w49'"/>
    <div class="widget w4" id="widget-49"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-50">
    <xsl:param name="label" select="'w50'"/>
    <div class="widget w5" id="widget-50"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-51">
    <xsl:param name="label" select="'w51'"/>
    <div class="widget w6" id="widget-51"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-52">
    <xsl:param name="label" select="'w52'"/>
    <div class="widget w7" id="widget-52"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-53">
    <xsl:param name="label" select="'w53'"/>
    <div class="widget w8" id="widget-53"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-54">
    <xsl:param name="label" select="'w54'"/>
    <div class="widget w0" id="widget-54"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-55">
    <xsl:param name="label" select="'w55'"/>
    <div class="widget w1" id="widget-55"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-56">
    <xsl:param name="label" select="'w56'"/>
    <div class="widget w2" id="widget-56"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-57">
    <xsl:param name="label" select="'w57'"/>
    <div class="widget w3" id="widget-57"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-58">
    <xsl:param name="label" select="'w58'"/>
    <div class="widget w4" id="widget-58"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-59">
    <xsl:param name="label" select="'w59'"/>
    <div class="widget w5" id="widget-59"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-60">
    <xsl:param name="label" select="'w60'"/>
    <div class="widget w6" id="widget-60"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-61">
    <xsl:param name="label" select="'w61'"/>
    <div class="widget w7" id="widget-61"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-62">
    <xsl:param name="label" select="'w62'"/>
    <div class="widget w8" id="widget-62"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-63">
    <xsl:param name="label" select="'w63'"/>
    <div class="widget w0" id="widget-63"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-64">
    <xsl:param name="label" select="'w64'"/>
    <div class="widget w1" id="widget-64"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-65">
    <xsl:param name="label" select="'w65'"/>
    <div class="widget w2" id="widget-65"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-66">
    <xsl:param name="label" select="'w66'"/>
    <div class="widget w3" id="widget-66"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-67">
    <xsl:param name="label" select="'w67'"/>
    <div class="widget w4" id="widget-67"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-68">
    <xsl:param name="label" select="'w68'"/>
    <div class="widget w5" id="widget-68"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-69">
    <xsl:param name="label" select="'w69'"/>
    <div class="widget w6" id="widget-69"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-70">
    <xsl:param name="label" select="'w70'"/>
    <div class="widget w7" id="widget-70"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-71">
    <xsl:param name="label" select="'w71'"/>
    <div class="widget w8" id="widget-71"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-72">
    <xsl:param name="label" select="'w72'"/>
    <div class="widget w0" id="widget-72"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-73">
    <xsl:param name="label" select="'w73'"/>
    <div class="widget w1" id="widget-73"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-74">
    <xsl:param name="label" select="'w74'"/>
    <div class="widget w2" id="widget-74"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-75">
    <xsl:param name="label" select="'w75'"/>
    <div class="widget w3" id="widget-75"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-76">
    <xsl:param name="label" select="'w76'"/>
    <div class="widget w4" id="widget-76"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-77">
    <xsl:param name="label" select="'w77'"/>
    <div class="widget w5" id="widget-77"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-78">
    <xsl:param name="label" select="'w78'"/>
    <div class="widget w6" id="widget-78"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-79">
    <xsl:param name="label" select="'w79'"/>
    <div class="widget w7" id="widget-79"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-80">
    <xsl:param name="label" select="'w80'"/>
    <div class="widget w8" id="widget-80"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-81">
    <xsl:param name="label" select="'w81'"/>
    <div class="widget w0" id="widget-81"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-82">
    <xsl:param name="label" select="'w82'"/>
    <div class="widget w1" id="widget-82"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-83">
    <xsl:param name="label" select="'w83'"/>
    <div class="widget w2" id="widget-83"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-84">
    <xsl:param name="label" select="'w84'"/>
    <div class="widget w3" id="widget-84"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-85">
    <xsl:param name="label" select="'w85'"/>
    <div class="widget w4" id="widget-85"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-86">
    <xsl:param name="label" select="'w86'"/>
    <div class="widget w5" id="widget-86"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-87">
    <xsl:param name="label" select="'w87'"/>
    <div class="widget w6" id="widget-87"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-88">
    <xsl:param name="label" select="'w88'"/>
    <div class="widget w7" id="widget-88"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-89">
    <xsl:param name="label" select="'w89'"/>
    <div class="widget w8" id="widget-89"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-90">
    <xsl:param name="label" select="'w90'"/>
    <div class="widget w0" id="widget-90"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-91">
    <xsl:param name="label" select="'w91'"/>
    <div class="widget w1" id="widget-91"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-92">
    <xsl:param name="label" select="'w92'"/>
    <div class="widget w2" id="widget-92"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-93">
    <xsl:param name="label" select="'w93'"/>
    <div class="widget w3" id="widget-93"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-94">
    <xsl:param name="label" select="'w94'"/>
    <div class="widget w4" id="widget-94"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-95">
    <xsl:param name="label" select="'w95'"/>
    <div class="widget w5" id="widget-95"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-96">
    <xsl:param name="label" select="'w96'"/>
    <div class="widget w6" id="widget-96"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-97">
    <xsl:param name="label" select="'w97'"/>
    <div class="widget w7" id="widget-97"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-98">
    <xsl:param name="label" select="'w98'"/>
    <div class="widget w8" id="widget-98"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-99">
    <xsl:param name="label" select="'w99'"/>
    <div class="widget w0" id="widget-99"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-100">
    <xsl:param name="label" select="'w100'"/>
    <div class="widget w1" id="widget-100"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-101">
    <xsl:param name="label" select="'w101'"/>
    <div class="widget w2" id="widget-101"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-102">
    <xsl:param name="label" select="'w102'"/>
    <div class="widget w3" id="widget-102"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-103">
    <xsl:param name="label" select="'w103'"/>
    <div class="widget w4" id="widget-103"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-104">
    <xsl:param name="label" select="'w104'"/>
    <div class="widget w5" id="widget-104"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-105">
    <xsl:param name="label" select="'w105'"/>
    <div class="widget w6" id="widget-105"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-106">
    <xsl:param name="label" select="'w106'"/>
    <div class="widget w7" id="widget-106"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-107">
    <xsl:param name="label" select="'w107'"/>
    <div class="widget w8" id="widget-107"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-108">
    <xsl:param name="label" select="'w108'"/>
    <div class="widget w0" id="widget-108"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-109">
    <xsl:param name="label" select="'w109'"/>
    <div class="widget w1" id="widget-109"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-110">
    <xsl:param name="label" select="'w110'"/>
    <div class="widget w2" id="widget-110"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-111">
    <xsl:param name="label" select="'w111'"/>
    <div class="widget w3" id="widget-111"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-112">
    <xsl:param name="label" select="'w112'"/>
    <div class="widget w4" id="widget-112"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-113">
    <xsl:param name="label" select="'w113'"/>
    <div class="widget w5" id="widget-113"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-114">
    <xsl:param name="label" select="'w114'"/>
    <div class="widget w6" id="widget-114"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-115">
    <xsl:param name="label" select="'w115'"/>
    <div class="widget w7" id="widget-115"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-116">
    <xsl:param name="label" select="'w116'"/>
    <div class="widget w8" id="widget-116"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-117">
    <xsl:param name="label" select="'w117'"/>
    <div class="widget w0" id="widget-117"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-118">
    <xsl:param name="label" select="'w118'"/>
    <div class="widget w1" id="widget-118"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-119">
    <xsl:param name="label" select="'w119'"/>
    <div class="widget w2" id="widget-119"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-120">
    <xsl:param name="label" select="'w120'"/>
    <div class="widget w3" id="widget-120"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-121">
    <xsl:param name="label" select="'w121'"/>
    <div class="widget w4" id="widget-121"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-122">
    <xsl:param name="label" select="'w122'"/>
    <div class="widget w5" id="widget-122"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-123">
    <xsl:param name="label" select="'w123'"/>
    <div class="widget w6" id="widget-123"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-124">
    <xsl:param name="label" select="'w124'"/>
    <div class="widget w7" id="widget-124"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-125">
    <xsl:param name="label" select="'w125'"/>
    <div class="widget w8" id="widget-125"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-126">
    <xsl:param name="label" select="'w126'"/>
    <div class="widget w0" id="widget-126"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-127">
    <xsl:param name="label" select="'w127'"/>
    <div class="widget w1" id="widget-127"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-128">
    <xsl:param name="label" select="'w128'"/>
    <div class="widget w2" id="widget-128"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-129">
    <xsl:param name="label" select="'w129'"/>
    <div class="widget w3" id="widget-129"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-130">
    <xsl:param name="label" select="'w130'"/>
    <div class="widget w4" id="widget-130"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-131">
    <xsl:param name="label" select="'w131'"/>
    <div class="widget w5" id="widget-131"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-132">
    <xsl:param name="label" select="'w132'"/>
    <div class="widget w6" id="widget-132"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-133">
    <xsl:param name="label" select="'w133'"/>
    <div class="widget w7" id="widget-133"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="widget-134">
    <xsl:param name="label" select="'w134'"/>
    <div class="widget w8" id="widget-134"><span><xsl:value-of select="$label"/></span></div>
  </xsl:template>
  <xsl:template name="frame">
    <xsl:param name="title"/>
    <xsl:param name="body"/>
    <html><head><title><xsl:value-of select="$title"/></title></head>
      <body><div class="frame"><h1><xsl:value-of select="$title"/></h1><xsl:copy-of select="$body"/></div></body></html>
  </xsl:template>
</xsl:stylesheet>
