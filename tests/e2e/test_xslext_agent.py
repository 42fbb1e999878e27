"""Session and vocabulary functions end to end: HTTP front end -> qorhbd's
webcp operator -> stand-in agent. A tree a request stylesheet stores in the
session is saved with the session in the agent and read back by the next
request; qy:get-voc answers with the server group's vocabularies, their
parameters narrowed as the request's nodes ask."""

import re

from test_web_road import XSL_HEAD, road  # noqa: F401  (the fixture)

SHEETS = {
    "req/basketput.xsl":
        '<xsl:template match="/"><xsl:variable name="t"><items><i>1</i><i>2</i></items>'
        '</xsl:variable><xsl:value-of select="qy:sesput(\'basket\', $t)"/>'
        '<packet><done>stored</done></packet></xsl:template>',
    "screens/basketput.xsl":
        '<xsl:output method="html"/><xsl:template match="/">'
        '<p id="put"><xsl:value-of select="/packet/done"/></p></xsl:template>',
    "req/basketget.xsl":
        '<xsl:template match="/"><packet><n><xsl:value-of '
        'select="count(qy:sesgettree(\'basket\')/items/i)"/></n><s><xsl:value-of '
        'select="qy:sesgetstr(\'basket\')"/></s></packet></xsl:template>',
    "screens/basketget.xsl":
        '<xsl:output method="html"/><xsl:template match="/">'
        '<p id="got"><xsl:value-of select="/packet/n"/>:<xsl:value-of select="/packet/s"/></p>'
        '</xsl:template>',
    # the server group's vocabularies, asked for all parameters, for one
    # parameter by name, and for one no vocabulary has
    "req/vocget.xsl":
        '<xsl:template match="/">'
        '<xsl:variable name="one"><parameters><param>tuvikadmin</param></parameters>'
        '</xsl:variable><xsl:variable name="none"><parameters><param>nosuch</param>'
        '</parameters></xsl:variable>'
        '<xsl:variable name="all" select="qy:get-voc()/*/data/*/vocabulary"/>'
        '<xsl:variable name="v" select="qy:get-voc($one)/*/data/*/vocabulary"/>'
        '<packet><n><xsl:value-of select="count($all)"/></n>'
        '<name><xsl:value-of select="$v/name"/>/<xsl:value-of select="$v/version"/>/'
        '<xsl:value-of select="$v/category"/></name>'
        '<admin><xsl:value-of select="$v/parameters/param[name=\'tuvikadmin\']/data"/></admin>'
        '<all><xsl:value-of select="count($all/parameters/param)"/></all>'
        '<one><xsl:value-of select="count($v/parameters/param)"/></one>'
        '<none><xsl:value-of select="count(qy:get-voc($none)/*/data/*/vocabulary/parameters/param)"/>'
        '</none></packet></xsl:template>',
    "screens/vocget.xsl":
        '<xsl:output method="html"/><xsl:template match="/">'
        '<p id="voc"><xsl:value-of select="/packet/n"/>:<xsl:value-of select="/packet/name"/>:'
        '<xsl:value-of select="/packet/admin"/>:<xsl:value-of select="/packet/all"/>:'
        '<xsl:value-of select="/packet/one"/>:<xsl:value-of select="/packet/none"/></p>'
        '</xsl:template>',
}


# The requests here are webcp's alone: one web worker to start with (the
# pool forks more when it is busy), no xslt workers.
OPERATORS = ("<operators><webcp><start_instances>1</start_instances></webcp>"
             "<xslt><start_instances>0</start_instances></xslt></operators>")


def write_sheets(directory):
    for name, body in SHEETS.items():
        path = directory / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(XSL_HEAD + body + "\n</xsl:stylesheet>\n")


def test_a_stored_tree_comes_back_in_the_next_request(road):  # noqa: F811
    r = road(operators=OPERATORS)
    write_sheets(r.xsl)
    start = r.log_in().rstrip("/")
    status, _, body = r.request(start + "/basketget")
    assert status == 200, body
    assert '<p id="got">0:</p>' in body
    status, _, body = r.request(start + "/basketput")
    assert status == 200 and '<p id="put">stored</p>' in body, body
    status, _, body = r.request(start + "/basketget")
    assert status == 200, body
    assert '<p id="got">2:12</p>' in body, body


def test_get_voc_writes_the_parameters_the_request_asks_for(road):  # noqa: F811
    r = road(operators=OPERATORS)
    write_sheets(r.xsl)
    start = r.log_in().rstrip("/")
    status, _, body = r.request(start + "/vocget")
    assert status == 200, body
    # the bundled scenario: one vocabulary with the administrator parameter
    # (and the stand-in's own parameters, if any, under "all")
    found = re.search(r'<p id="voc">([^<]*)</p>', body)
    assert found is not None, body
    n, name, admin, every, one, none = found.group(1).split(":")
    assert n == "1", body
    assert name == "KXABasicFunctionality/1.0/basic"
    assert admin == "admin"
    assert int(every) >= 1 and one == "1" and none == "0", body
