"""The UI functions end to end: the demonstration page screens/functions.xsl
runs in qorhbd's webcp operator against the stand-in agent and prints what
the distinguished-name and unit functions, the environment, platform and
folder functions, the operation checks and the security functions answer,
and the layout pass marks its platform- and operation-guarded markup.

The stand-in's fixtures here: a node and two containers (one running Linux
container, one stopped Windows one) that the daemon's environment cache
replicates, a vocabulary bound to the node whose "op_dict" declares
"migrate" (while running) and "freeze" (while stopped), a "KXAOpCompat"
vocabulary (left out by the operation checks), a configuration with a
built-in realm, and a grant table."""

import base64
import copy
import json
import re
import shutil
import time
import urllib.parse

import pytest

from conftest import SOURCE_DIR
from test_web_road import Road

BUNDLED = json.loads((SOURCE_DIR / "standins" / "agent" / "scenario.json").read_text())
CLASSES = SOURCE_DIR / "standins" / "etc" / "classes.xml"
NODE = "8c3e7755-d5d1-2b4f-ba73-e73f13c140d6"
CT = "2f6c0b1e-6d7a-4c55-9b1e-0a8f5c3d2e11"
WIN = "2f6c0b1e-6d7a-4c55-9b1e-0a8f5c3d2e12"
REALM = "5a5a5a5a-0000-4000-8000-000000000001"
GLOBAL_SCOPE = "8c3e7755-d5d1-2b4f-ba73-e73f13c140d6"
OPS = ["migrate", "freeze", "stop", "start", "teleport"]


def scenario():
    s = copy.deepcopy(BUNDLED)
    s["environments"] = [
        {"eid": NODE, "name": "hw-master", "type": "node", "master": True,
         "address": "127.0.0.1", "status": {"state": 6, "transition": 0},
         "config": {"os": {"type": "Linux"}, "child_types": "vz"}},
        {"eid": CT, "name": "ct101", "type": "container", "parent": NODE,
         "status": {"state": 6, "transition": 0},
         "config": {"os": {"type": "linux"}, "architecture": "x86_64"}},
        {"eid": WIN, "name": "ct102", "type": "container", "parent": NODE,
         "status": {"state": 3, "transition": 0},
         "config": {"os": {"type": "Windows"}, "architecture": "amd64"}},
    ]
    s["vocabularies"] = s.get("vocabularies", []) + [
        {"name": "KXAVzOps", "version": "1.0", "eid": NODE,
         "parameters": {"platform": "Linux",
                        "op_dict": "<migrate><states><state>6</state></states></migrate>"
                                   "<freeze><states><state>3</state></states></freeze>"}},
        {"name": "KXAOpCompat", "version": "1.0", "parameters": {"op_dict": "<teleport/>"}},
    ]
    s["configuration"] = {"eid": NODE, "is_master": 1,
                          "master": {"eid": NODE, "name": "hw-master", "address": "127.0.0.1"},
                          "builtin_realm_id": REALM}
    # Everybody holds operations 23 and 7 on the node, nothing on the nil scope.
    s["rights"] = s.get("rights", []) + [{"sid": "*", "scope": NODE, "operations": [23, 7]}]
    return s


def escaped_base64(text):
    """A value as infra-top-dn writes it: Base64, then RFC 2253 escapes."""
    out = ""
    for c in base64.b64encode(text.encode()).decode():
        out += "\\" + c if c in ',=+<>#;\\"' else c
    return out


@pytest.fixture
def page(tmp_path, start_agent, start_frontend):
    """Logs in on a road whose agent plays the fixtures; a function that
    loads the functions page (cells by id, and the ids of the page's list
    items with their classes) once the environment cache holds the node."""
    fixtures = scenario()
    r = Road(tmp_path / "road", lambda **kw: start_agent(**{**kw, "scenario": fixtures}),
             start_frontend)
    shutil.copy(CLASSES, r.daemon.config.parent / "etc" / "classes.xml")
    base = r.key_base(r.log_in())

    def load(ct=CT, hn=NODE, ops=OPS, access=("23", "77", "7.9")):
        query = [("ct", ct), ("hn", hn)] + [("op", op) for op in ops]
        query += [("access", a) for a in access]
        status, _, body = r.request(base + "/functions?" + urllib.parse.urlencode(query))
        assert status == 200, (body, r.daemon.log()[-3000:])
        cells = dict(re.findall(r'<td id="([^"]+)">(.*?)</td>', body, re.S))
        items = {}
        for tag in re.findall(r"<li [^>]*>", body):
            ident = re.search(r' id="([^"]*)"', tag)
            cls = re.search(r' class="([^"]*)"', tag)
            items[ident.group(1) if ident else ""] = cls.group(1) if cls else ""
        return body, cells, items

    deadline = time.monotonic() + 60
    while load()[1].get("hn-dst") != NODE:
        assert time.monotonic() < deadline, r.daemon.log()[-3000:]
        time.sleep(0.2)
    load.road = r
    yield load
    r.stop()


def test_units_environment_and_security_functions(page):
    _, cells, _ = page()
    infra = ",".join(f"{t}={escaped_base64(v)}" for t, v in (
        ("ou", "KXLInfrastructure"), ("ou", "68cd0e7a-389c-4041-add0-1df366273695"),
        ("dc", "kxl")))
    expected = {
        "encode-dn": "cn=a,b,sn=A",
        "decode-dn": "ou=Servers,dc=kl",
        "escape-dn-attribute": "\\ a\\#b",
        "dn2title": "Servers",
        "dn2title-logical": "Logical View",
        "dn2nodes": "dc=kl:kl;ou=Servers:Servers;",
        "infra-top-dn": infra,
        "ve-eid": CT,
        "hn-eid": NODE,
        "master-eid": NODE,
        "local-hn-eid": NODE,
        "internal-realm-id": REALM,
        "context-object-id": f"{GLOBAL_SCOPE} {CT} {NODE} null",
        "hn-dst": NODE,
        "ve-parent": NODE,
        "name2hostname": "My-Server.st",
        "local-platform": "linux.i386",
        "set-security-context": f"folder.core={NODE};env=;",
        "global-scope-id": GLOBAL_SCOPE,
        # granted on the node; nobody holds 77; 7.9 is checked as 7; the
        # one-argument check asks about the nil scope, where nothing is held
        "access-23": "true",
        "access-77": "false",
        "access-7_9": "true",
        "access-global": "false",
    }
    assert {k: cells.get(k) for k in expected} == expected
    # The stand-in files no vocabulary parameter under "builtin_roles": the
    # function answers its error document.
    # (code 1, then the text).
    assert cells["get-builtin-roles"] == (
        "error:1Failed to read builtin_roles category from vocabulary;"), cells


@pytest.mark.parametrize("ct, checks, filtered, platforms", [
    # The running Linux container: "migrate" is the node vocabulary's and
    # allowed while running, "freeze" only while stopped; "stop" and
    # "start" are the object class's; "teleport" only the left-out
    # KXAOpCompat declares: allowed by the check (undeclared), disabled by
    # the filters.
    (CT, {"migrate": "allowed", "freeze": "env-state-mismatched 3", "stop": "allowed",
          "start": "env-state-mismatched 3", "teleport": "allowed"},
     "migrate=;freeze=true;stop=;start=true;teleport=true;",
     {"ct-linux", "hn-linux"}),
    # The stopped Windows container: the object class's technology runs on
    # Linux only, so only the vocabulary declares operations here.
    (WIN, {"migrate": "env-state-mismatched 6", "freeze": "allowed", "stop": "allowed",
           "start": "allowed", "teleport": "allowed"},
     "migrate=true;freeze=;stop=true;start=true;teleport=true;",
     {"ct-windows", "hn-linux"}),
])
def test_operation_checks_see_the_node_vocabulary_and_platforms(page, ct, checks, filtered,
                                                                platforms):
    _, cells, items = page(ct=ct)
    assert {op: cells.get(f"check-{op}") for op in OPS} == checks
    assert cells["transform-check-operations"] == filtered
    # The layout pass: platform marks leave out what does not run here
    # ("linux.x86_64" / "windows.amd64" container, "linux.i386" node) and
    # operation marks grey what is not possible now.
    shown = {i for i in items if i.startswith(("ct-", "hn-"))}
    assert shown == platforms, items
    disabled = {i[3:] for i, cls in items.items() if i.startswith("op-") and cls == "disabled"}
    expected = {op for op in OPS if f"{op}=true;" in filtered}
    assert disabled == expected, items

