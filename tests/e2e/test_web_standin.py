"""What the stand-in agent answers for the web panel's demonstration road:
the list behind the start page (pager2's view "vEnvironments") and the roots
of the infrastructure tree."""

import json

from conftest import SOURCE_DIR, TEST_SCENARIO, element_table, error_of, packet
from kxstandin import codec

N = element_table().name
BUNDLED = SOURCE_DIR / "standins" / "agent" / "scenario.json"
# The wait for the greeting and each answer: the stand-in answers at once,
# but may wait for a processor on a busy machine.
WAIT = 30.0


def query(msg_id, view, *columns, condition=""):
    fields = "".join(f"<{N(1741)}>{c}</{N(1741)}>" for c in columns)
    filt = f"<{N(1742)}>{condition}</{N(1742)}>" if condition else ""
    return packet(msg_id, f"<{N(1740)}><{N(1009)}>{view}</{N(1009)}>{fields}{filt}</{N(1740)}>",
                  target="pager2")


def rows_of(reply):
    row_set = reply.data.find(N(1744))
    assert row_set is not None, reply
    return rows_of_set(row_set)


def rows_of_set(row_set):
    return [[codec.b64decode(v.text or "").decode() for v in row.findall(N(1018))]
            for row in row_set.findall(N(1739))]


def test_environment_list_has_every_environment(agent):
    link = agent.connect(timeout=WAIT)
    link.send(query("e1", "vEnvironments", "eid", "name", "type", "state"))
    expected = [[e["eid"], e["name"], e["type"], str(e.get("status", {}).get("state", ""))]
                for e in TEST_SCENARIO["environments"]]
    assert rows_of(link.recv()) == expected


def test_environment_list_filters_like_other_views(agent):
    link = agent.connect(timeout=WAIT)
    link.send(query("e2", "vEnvironments", "name",
                    condition=f"<{N(2225)}><{N(1741)}>type</{N(1741)}>"
                              f"<{N(1018)}>container</{N(1018)}></{N(2225)}>"))
    assert rows_of(link.recv()) == [["ct101"]]


def page(msg_id, view, *columns, offset=None, count=None):
    """The paged-query functions' form: data/pager2/select."""
    fields = "".join(f"<{N(1741)}>{c}</{N(1741)}>" for c in columns)
    limits = "".join(f"<{N(ident)}>{value}</{N(ident)}>"
                     for ident, value in ((3214, offset), (1259, count)) if value is not None)
    return packet(msg_id, f"<pager2><select><{N(1009)}>{view}</{N(1009)}>{fields}{limits}"
                          "</select></pager2>", target="pager2")


def test_a_select_of_a_view_answers_one_page_with_the_total(start_agent):
    names = [f"ct{i}" for i in range(7)]
    agent = start_agent(scenario=dict(TEST_SCENARIO, environments=[
        {"eid": f"e{i}", "name": name, "type": "container"} for i, name in enumerate(names)]))
    link = agent.connect(timeout=WAIT)
    for offset, count, expected in ((None, None, names), (0, 3, names[:3]), (3, 3, names[3:6]),
                                    (6, 3, names[6:]), (9, 3, []), (2, 0, [])):
        link.send(page("p1", "vEnvironments", "name", "eid", offset=offset, count=count))
        row_set = link.recv().data.find(f"pager2/{N(1744)}")
        assert [n.text for n in row_set.findall(N(1026))] == ["name", "eid"]
        assert [r[0] for r in rows_of_set(row_set)] == expected, (offset, count)
        assert row_set.findtext(N(1040)) == "7"
        assert row_set.findtext(N(1259)) == str(len(expected))
    link.send(page("p2", "vEnvironments", "name", count="ten"))
    assert error_of(link.recv()) == (400, f"{N(1259)} is not a number")


def test_bundled_scenario_serves_the_start_page(start_agent):
    """scripts/start runs the agent on standins/agent/scenario.json: its
    environments fill the list, and both tree roots are there."""
    bundled = json.loads(BUNDLED.read_text())
    agent = start_agent(scenario=bundled)
    link = agent.connect(timeout=WAIT)
    link.send(query("b1", "vEnvironments", "name", "type"))
    assert rows_of(link.recv()) == [[e["name"], e["type"]] for e in bundled["environments"]]
    for msg_id, command, key in (("b2", 3110, "physical_root"), ("b3", 3111, "logical_root")):
        link.send(packet(msg_id, f"<{N(command)}/>", target="infrastructurem"))
        reply = link.recv()
        root = reply.data.find(f".//{N(1651)}")
        assert root is not None and root.text == bundled["infrastructure"][key], reply


# Trees the stand-in's own writer must write exactly as ElementTree does:
# escapes in text, tails and attributes, empty elements, and the trees it
# hands to ElementTree (namespaced names, comments, non-text values).
WRITER_CASES = [
    "<packet id='1' type='0'><data><ok/></data></packet>",
    "<a x='1 &amp; 2 &lt; 3 &gt; &quot;q&quot;' y='&#9;tab&#10;line&#13;'>t &amp; &lt;u&gt;</a>",
    "<a>text<b>inner</b>tail &amp; more<c/>end</a>",
    "<a><b></b><c> </c></a>",
    "<a xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'><v xsi:type='auth_name'>x</v></a>",
    "<a xmlns='urn:x'><b/></a>",
    "<a xmlns:p='urn:p' xmlns:q='urn:q'><q:b p:x='1' q:y='2'><p:c/></q:b><d xml:lang='en'/></a>",
    "<a><b xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' xsi:type='t'/>"
    "<c xmlns='urn:z' xmlns:y='urn:y' y:k='&lt;'/></a>",
    "<a>caf\u00e9 \u2603</a>",
]


def test_writer_matches_elementtree():
    import xml.etree.ElementTree as ET
    for case in WRITER_CASES:
        tree = ET.fromstring(case)
        assert codec.to_text(tree) == ET.tostring(tree, encoding="unicode"), case
    comment = ET.Element("a")
    comment.append(ET.Comment("note"))
    comment[0].tail = "after"
    assert codec.to_text(comment) == ET.tostring(comment, encoding="unicode")
    number = ET.Element("a")
    number.text = 5  # not text: ElementTree's own refusal, not a wrong text
    try:
        codec.to_text(number)
    except TypeError:
        pass
    else:
        raise AssertionError("a number as text was written")
