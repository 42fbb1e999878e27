"""Session functions end to end: HTTP front end -> qorhbd's webcp operator
-> stand-in agent. A tree a request stylesheet stores in the session is
saved with the session in the agent and read back by the next request."""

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
}


def write_sheets(directory):
    for name, body in SHEETS.items():
        path = directory / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(XSL_HEAD + body + "\n</xsl:stylesheet>\n")


def test_a_stored_tree_comes_back_in_the_next_request(road):  # noqa: F811
    r = road()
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
