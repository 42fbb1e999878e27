"""The stand-in agent's manager services: authentication, sessions,
security, user profiles, infrastructure, single sign-on, server group,
system, files and the operation log, with their success and error answers;
event records, ended subscriptions and configuration notices.

Requests are written as the daemon's request agents write them
(src/KXL/KXLAgents/): target the manager, data/<command> with the
parameters, replies under data/<target>.
"""

import base64
import copy
import uuid

import pytest

from conftest import (COOKIE, TEST_SCENARIO, AgentProcess, element_table, error_of, packet,
                      packet_text)
from kxstandin import codec, directory, routing
from webclient import LinkClosed

T = element_table()
N = T.name

GLOBAL = "8c3e7755-d5d1-2b4f-ba73-e73f13c140d6"
HW = "11111111-2222-3333-4444-555555555555"
CT = "66666666-7777-8888-9999-000000000000"
ROOT, FOLDER, LROOT, LFOLDER = (str(uuid.UUID(int=i)) for i in (0xA1, 0xA2, 0xB1, 0xB2))
CT_ADMIN_SID = directory.local_sid(CT, 1)
LOGIN_RIGHT = "Log in to RL Hubward"

SCENARIO = copy.deepcopy(TEST_SCENARIO)
SCENARIO["environments"][0]["status"] = {"state": 6, "transition": 0}
SCENARIO["environments"][1].update(parent=HW, config={"os": {"type": "linux"},
                                                      "architecture": "x86_64"})
SCENARIO.update({
    "auth_names": [{"sid": "S-1-5-21-7-2000", "login_name": "svc", "realm": "ops"}],
    "rights": [
        {"sid": "S-1-5-21-7-512", "scope": GLOBAL, "names": [LOGIN_RIGHT, "Manage"],
         "operations": [54]},
        {"sid": "S-1-5-21-7-1001", "scope": GLOBAL, "names": [LOGIN_RIGHT]},
        {"sid": "*", "scope": CT, "names": ["View"], "operations": [23]},
    ],
    "sessions": [
        {"id": "s-admin", "user": "admin",
         "values": {"lang": "en", "cart": "<items><i>1</i></items>"}},
        {"id": "s-viewer", "user": "viewer"},
        {"id": "s-old", "user": "viewer", "expired": True},
    ],
    "profiles": [{"login_name": "admin", "id": 7,
                  "personal_settings": {"flags": 0, "email": "admin@example.com",
                                        "full_name": "Admin"},
                  "interface_settings": {"language": "en", "page_size": 20}}],
    "infrastructure": {
        "physical_root": ROOT, "logical_root": LROOT,
        "nodes": [
            {"id": FOLDER, "parent": ROOT, "type": 3,
             "folder": {"title": "Servers", "flags": 1, "description": "all of them"}},
            {"id": HW, "parent": FOLDER, "type": 1},
            {"id": CT, "parent": HW, "type": 2},
            {"id": LFOLDER, "parent": LROOT, "type": 3, "folder": {"title": "Mine"}},
        ]},
    "sso": {
        "providers": [
            {"eid": CT, "provider_id": "p1", "enabled": True, "sp_entity_id": "https://panel/sp",
             "idp_entity_id": "https://idp", "sso_url": "https://idp/sso"},
            {"eid": HW, "provider_id": "p2", "enabled": False, "sp_entity_id": "https://hw/sp"},
        ],
        "tickets": [
            {"eid": CT, "response": "<Response>once</Response>", "user": "viewer"},
            {"eid": CT, "response": "<Response>again</Response>", "user": "admin",
             "single_use": False},
            {"eid": CT, "response": "<Response>gone</Response>", "user": "gone"},
        ]},
    "vocabularies": [
        {"name": "KXABasicFunctionality", "version": "1.0", "category": "basic",
         "parameters": {"tuvikadmin": "admin", "other": "<v>x</v>"}},
        {"name": "KXAExtra", "version": "2.0", "category": "extra"},
    ],
    "system": {"generated_user": "admin"},
    "subscriptions": {"refuse": ["forbidden_events"]},
})
# Keys that requests change; each test starts with the scenario's values.
MUTABLE = ("sessions", "sso", "system", "files", "op_logs", "infrastructure", "users")


@pytest.fixture(scope="module")
def _services_agent(tmp_path_factory):
    agent = AgentProcess(tmp_path_factory.mktemp("services-agent"), listen=("unix", "tcp"),
                         scenario=SCENARIO)
    yield agent
    agent.stop()


@pytest.fixture
def svc(_services_agent):
    agent = _services_agent
    agent.reset()
    for key in MUTABLE:
        agent.control("scenario", key=key, value=SCENARIO.get(key, {}))
    return agent


def b64(text):
    return base64.b64encode(text.encode()).decode()


def el(ident, content=""):
    """An element by ID (or name) with content (text or markup)."""
    name = N(ident) if isinstance(ident, int) else ident
    return f"<{name}>{content}</{name}>"


def auth_name(name, realm=None):
    return el(3010, el(3001, name) + (el(3002, realm) if realm is not None else ""))


def call(agent, target, command, body="", session=None, link=None, msg_id="r1"):
    """Sends data/<command> with body to target; the reply."""
    link = link or agent.connect()
    link.send(packet(msg_id, el(command, body), target=target, session=session))
    reply = link.recv()
    assert reply.msg_id == msg_id
    return reply


def result(reply, target):
    """The reply's data/<target> element; fails on an error answer."""
    assert error_of(reply) is None, error_of(reply)
    group = reply.data.find(target)
    assert group is not None, reply
    return group


def ok(reply):
    assert error_of(reply) is None, error_of(reply)
    return reply.data.find(N(1404)) is not None


def texts(element, path):
    return [e.text or "" for e in element.findall(path)]


# -- authm ---------------------------------------------------------------------------------


@pytest.mark.parametrize("sid, login_name, realm, kind", [
    ("S-1-5-21-7-500", "admin", None, "1"),
    ("S-1-5-21-7-1001", "viewer", "panel", "1"),
    ("S-1-5-21-7-512", "admins", None, "2"),
    ("S-1-5-21-7-2000", "svc", "ops", "1"),
    (CT_ADMIN_SID, "root", CT, "1"),
])
def test_authm_get_auth_name(svc, sid, login_name, realm, kind):
    group = result(call(svc, "authm", 3100, el(3006, sid)), "authm")
    assert group.find(f"{N(3010)}/login_name").text == login_name
    found_realm = group.find(f"{N(3010)}/realm")
    assert (found_realm.text if found_realm is not None else None) == realm
    assert group.find(N(3200)).text == kind


@pytest.mark.parametrize("body, code", [
    (el(3006, "S-1-5-21-7-999"), 404),
    (el(3006, directory.local_sid(str(uuid.UUID(int=5)), 1)), 404),  # unknown environment
    (el(3006, "S-1-5-21-7-500") + el(3026, CT), 404),  # not in that realm
    ("", 400),
])
def test_authm_get_auth_name_errors(svc, body, code):
    assert error_of(call(svc, "authm", 3100, body))[0] == code


@pytest.mark.parametrize("name, realm, sid", [
    ("admin", None, "S-1-5-21-7-500"), ("viewer", "panel", "S-1-5-21-7-1001"),
    ("svc", "ops", "S-1-5-21-7-2000"), ("viewer", "other", None), ("nobody", None, None),
])
def test_authm_get_sid(svc, name, realm, sid):
    reply = call(svc, "authm", 3101, auth_name(name, realm))
    if sid is None:
        assert error_of(reply)[0] == 404
    else:
        assert result(reply, "authm").find(N(3006)).text == sid


@pytest.mark.parametrize("name, password, expected", [
    ("admin", b64("secret"), None),
    ("admin", b64("wrong"), (403, "authentication failed")),
    ("gone", b64("old"), (403, "authentication failed")),
    ("admin", "%%%", (400, "password is not Base64 text")),
])
def test_authm_authenticate(svc, name, password, expected):
    reply = call(svc, "authm", 3102, auth_name(name) + el(1032, password))
    if expected is not None:
        assert error_of(reply) == expected
        return
    token = result(reply, "authm").find(N(1399))
    assert token.find("user_sid").text == "S-1-5-21-7-500"
    assert texts(token, "sids/sid") == ["S-1-5-21-7-512"]
    assert token.find("auth_name/login_name").text == "admin"


def test_authm_get_sid_without_name_is_a_bad_request(svc):
    assert error_of(call(svc, "authm", 3101)) == (400, f"{N(3010)} is missing")


# -- sessionm ------------------------------------------------------------------------------


def session_login(agent, name="admin", password="secret", link=None, address="2130706433"):
    body = auth_name(name) + el(1032, b64(password)) + el(3025, "0") + el(3201, address)
    return call(agent, "sessionm", 1630, body, link=link)


def new_session(agent, link=None):
    group = result(session_login(agent, link=link), "sessionm")
    return group.find(N(1748)).text


def get_values(agent, session, *names, link=None):
    body = el(1748, session) + el(3029, "".join(el(1026, n) for n in names))
    group = result(call(agent, "sessionm", 3107, body, session=session, link=link), "sessionm")
    values = {}
    for item in group.findall(f"{N(3202)}/{N(3203)}"):
        value = item.find(N(1018))
        values[item.find(N(1026)).text] = value
    return values


def test_sessionm_login_gives_a_session_and_token(svc):
    group = result(session_login(svc), "sessionm")
    session_id = group.find(N(1748)).text
    assert session_id and group.find(f"{N(1399)}/user_sid").text == "S-1-5-21-7-500"
    stored = next(s for s in svc.control("scenario")["scenario"]["sessions"]
                  if s["id"] == session_id)
    assert stored["client"] == "127.0.0.1" and stored["user"] == "admin"
    assert ok(call(svc, "sessionm", 3106, el(1748, session_id), session=session_id))


@pytest.mark.parametrize("name, password, address, expected", [
    ("admin", "wrong", "0", (403, "authentication failed")),
    ("gone", "old", "0", (403, "authentication failed")),
    ("admin", "secret", "not-a-number", (400, "client address 'not-a-number' is not a number")),
    ("admin", "secret", str(1 << 32), (400, f"client address {1 << 32} is out of range")),
])
def test_sessionm_login_refused(svc, name, password, address, expected):
    assert error_of(session_login(svc, name, password, address=address)) == expected


def test_sessionm_values_round_trip(svc):
    link = svc.connect()
    session = new_session(svc, link)
    assert get_values(svc, session, link=link) == {}
    values = (el(3203, el(1026, "lang") + el(1018, "de"))
              + el(3203, el(1026, "cart") + el(1018, "<items><i>2</i><i>3</i></items>"))
              + el(3203, el(1026, "note") + el(1018, "a &lt; b")))
    reply = call(svc, "sessionm", 3108, el(1748, session) + el(3202, values), session=session,
                 link=link)
    assert ok(reply)
    got = get_values(svc, session, link=link)
    assert got["lang"].text == "de" and got["note"].text == "a < b"
    assert texts(got["cart"], "items/i") == ["2", "3"]
    assert list(get_values(svc, session, "cart", "missing", link=link)) == ["cart"]
    # a second set keeps the values it does not name
    call(svc, "sessionm", 3108, el(1748, session)
         + el(3202, el(3203, el(1026, "lang") + el(1018, "fr"))), session=session, link=link)
    got = get_values(svc, session, link=link)
    assert got["lang"].text == "fr" and "cart" in got


def test_sessionm_values_of_a_scenario_session(svc):
    got = get_values(svc, "s-admin")
    assert got["lang"].text == "en" and texts(got["cart"], "items/i") == ["1"]


def test_sessionm_set_values_refuses_a_nameless_value(svc):
    reply = call(svc, "sessionm", 3108, el(1748, "s-admin") + el(3202, el(3203, el(1018, "x"))))
    assert error_of(reply) == (400, "a session value has no name")


@pytest.mark.parametrize("command", [3106, 3107, 3105, 3104])
@pytest.mark.parametrize("session, code", [("s-old", 2702), ("s-nobody", 2701), ("", 414)])
def test_sessionm_gone_sessions(svc, command, session, code):
    body = el(1748, session) if session else ""
    assert error_of(call(svc, "sessionm", command, body))[0] == code


def test_sessionm_session_of_the_request_when_the_command_names_none(svc):
    reply = call(svc, "sessionm", 3106, "", session="s-admin")
    assert ok(reply)


def test_sessionm_logout_ends_the_session(svc):
    session = new_session(svc)
    assert ok(call(svc, "sessionm", 3105, el(1748, session)))
    assert error_of(call(svc, "sessionm", 3106, el(1748, session))) == (2702, "session expired")


def test_sessionm_expire_through_the_control_socket(svc):
    assert ok(call(svc, "sessionm", 3106, el(1748, "s-viewer")))
    svc.control("session.expire", id="s-viewer")
    assert error_of(call(svc, "sessionm", 3106, el(1748, "s-viewer")))[0] == 2702
    with pytest.raises(RuntimeError, match="no session"):
        svc.control("session.expire", id="s-none")


def test_sessionm_duplicate_session_copies_the_values(svc):
    group = result(call(svc, "sessionm", 3104, el(1748, "s-admin") + el(3025, "0")), "sessionm")
    copy_id = group.find(N(1748)).text
    assert copy_id != "s-admin" and group.find(f"{N(1399)}/user_sid").text == "S-1-5-21-7-500"
    assert get_values(svc, copy_id)["lang"].text == "en"
    # the copy lives on its own
    assert ok(call(svc, "sessionm", 3105, el(1748, copy_id)))
    assert ok(call(svc, "sessionm", 3106, el(1748, "s-admin")))


@pytest.mark.parametrize("sid, user_sid, login_name", [
    ("S-1-5-21-7-1001", "S-1-5-21-7-1001", "viewer"),
    (CT_ADMIN_SID, CT_ADMIN_SID, "root"),
    ("S-1-5-21-7-2000", "S-1-5-21-7-2000", "svc"),
])
def test_sessionm_login_as(svc, sid, user_sid, login_name):
    group = result(call(svc, "sessionm", 3103, el(3006, sid) + el(3025, "0")), "sessionm")
    assert group.find(N(1748)).text
    assert group.find(f"{N(1399)}/user_sid").text == user_sid
    assert group.find(f"{N(1399)}/auth_name/login_name").text == login_name


@pytest.mark.parametrize("body, code", [(el(3006, "S-1-5-21-7-404"), 404), ("", 400)])
def test_sessionm_login_as_refused(svc, body, code):
    assert error_of(call(svc, "sessionm", 3103, body))[0] == code


# -- system: one-time log-ons, vocabularies, configuration, subscriptions --------------------


def test_generated_login_works_once_with_an_empty_password(svc):
    name = result(call(svc, "system", 3117, el(1866, "00000000-0000-0000-0000-000000000000")),
                  "system").find(N(3010))
    login_name = name.find("login_name").text
    assert login_name.startswith("onetime-") and name.find("realm") is None
    assert error_of(session_login(svc, login_name, "not empty"))[0] == 403
    group = result(session_login(svc, login_name, ""), "sessionm")
    assert group.find(f"{N(1399)}/user_sid").text == "S-1-5-21-7-500"  # system.generated_user
    assert error_of(session_login(svc, login_name, ""))[0] == 403


def test_generate_pass_for_an_environment_and_an_unknown_one(svc):
    name = result(call(svc, "system", 3117, el(1866, CT)), "system").find(N(3010))
    assert name.find("realm").text == CT
    assert error_of(call(svc, "system", 3117, el(1866, str(uuid.UUID(int=9)))))[0] == 404


def vocabulary_names(group):
    return [v.find(N(1026)).text for v in group.findall(f"{N(3208)}/{N(1871)}")]


def test_system_get_vocabulary_filters(svc):
    body = (el(3029, el(1026, "KXABasicFunctionality")) + el(3209, "")
            + el(3013, el(1017, "tuvikadmin")))
    group = result(call(svc, "system", 3116, body), "system")
    assert vocabulary_names(group) == ["KXABasicFunctionality"]
    params = group.findall(f"{N(3208)}/{N(1871)}/{N(3013)}/{N(1017)}")
    assert [(p.find(N(1026)).text, p.find(N(1307)).text) for p in params] == [
        ("tuvikadmin", "admin")]
    group = result(call(svc, "system", 3116, el(3209, el(1010, "extra"))), "system")
    assert vocabulary_names(group) == ["KXAExtra"]
    group = result(call(svc, "system", 3116, ""), "system")
    assert vocabulary_names(group) == ["KXABasicFunctionality", "KXAExtra"]
    other = group.find(f"{N(3208)}/{N(1871)}/{N(3013)}/{N(1017)}[2]/{N(1307)}/v")
    assert other is not None and other.text == "x"


@pytest.mark.parametrize("host, expected", [
    (HW, ["KXABasicFunctionality", "KXAExtra", "KXANodeOps"]),
    (CT, ["KXABasicFunctionality", "KXAExtra", "KXANodeOps"]),  # a container gets its node's
    (str(uuid.UUID(int=0xC1)), ["KXABasicFunctionality", "KXAExtra", "KXAOtherNode"]),
    ("", ["KXABasicFunctionality", "KXAExtra", "KXANodeOps", "KXAOtherNode"]),
])
def test_system_get_vocabulary_for_the_environment_addressed(svc, host, expected):
    other = str(uuid.UUID(int=0xC1))
    vocabularies = SCENARIO["vocabularies"] + [
        {"name": "KXANodeOps", "version": "1.0", "eid": HW},
        {"name": "KXAOtherNode", "version": "1.0", "eid": other}]
    environments = SCENARIO["environments"] + [{"eid": other, "name": "hw-2", "type": "node"}]
    svc.control("scenario", key="vocabularies", value=vocabularies)
    svc.control("scenario", key="environments", value=environments)
    try:
        dst = el(1652, el(1068, host)) if host else ""
        link = svc.connect()
        link.send(packet_text(el(3116), COOKIE + dst, version="4.5.0", type=2,
                              origin="agentconn1", id="v1", target="system"))
        assert vocabulary_names(result(link.recv(), "system")) == expected
    finally:
        svc.control("scenario", key="vocabularies", value=SCENARIO["vocabularies"])
        svc.control("scenario", key="environments", value=SCENARIO["environments"])


def configuration_update(text, msg_id="u1"):
    system = N(1044)
    return packet(msg_id, f"<{system}>{el(1438, text)}</{system}>", target="system")


def test_system_configuration_update_is_kept(svc):
    document = '<?xml version="1.0"?><qorhb><cache><level>1</level></cache></qorhb>'
    link = svc.connect()
    link.send(configuration_update(b64(document)))
    assert ok(link.recv())
    assert svc.control("scenario")["scenario"]["system"]["uploaded_configuration"] == document
    link.send(configuration_update(b64("<unclosed>"), "u2"))
    assert error_of(link.recv()) == (400, "configuration is not well-formed XML")
    link.send(configuration_update("%%%", "u3"))
    assert error_of(link.recv()) == (400, "configuration is not Base64 text")


def test_configuration_query_names_this_node(svc):
    reply = call(svc, "system", 1438)
    configuration = reply.data.find(N(1438))
    assert configuration.find(N(1866)).text == HW
    assert configuration.find("is_master").text == "1"
    assert configuration.find(f"master/{N(1866)}").text == HW


def test_refused_subscription(svc):
    link = svc.connect()
    names = el(1026, "env_status_events") + el(1026, "forbidden_events")
    reply = call(svc, "system", 1428, names, link=link)
    assert error_of(reply) == (403, "subscription refused: forbidden_events")
    state = {l["name"]: l for l in svc.control("state")["links"]}
    assert state[link.name]["subscriptions"] == []  # nothing of the request was taken
    assert ok(call(svc, "system", 1428, el(1026, "env_status_events"), link=link, msg_id="r2"))


# -- securitym -------------------------------------------------------------------------------


def check(scope, names=(), operations=()):
    return el(1456, el(3026, scope) + el(3027, "".join(el(3028, o) for o in operations))
              + el(3029, "".join(el(1026, n) for n in names)))


def admin_token():
    return el(1399, el(3004, "S-1-5-21-7-500") + el(3005, el(3006, "S-1-5-21-7-512")))


def aces(reply):
    group = result(reply, "securitym")
    return [(a.find("scope").text, texts(a, "names/name"),
             [int(o) for o in texts(a, "operations/op")]) for a in group.findall(N(2027))]


@pytest.mark.parametrize("checks, expected", [
    (check(GLOBAL), [(GLOBAL, [LOGIN_RIGHT, "Manage"], [54])]),
    (check(GLOBAL, [LOGIN_RIGHT, "Delete"]), [(GLOBAL, [LOGIN_RIGHT], [])]),
    (check(GLOBAL, operations=[54, 99]), [(GLOBAL, [], [54])]),
    (check(CT) + check(HW), [(CT, ["View"], [23]), (HW, [], [])]),
    (check(GLOBAL.upper()), [(GLOBAL, [LOGIN_RIGHT, "Manage"], [54])]),
])
def test_securitym_access_check_with_a_token(svc, checks, expected):
    assert aces(call(svc, "securitym", 2033, el(2081, checks) + admin_token())) == expected


@pytest.mark.parametrize("session, expected_names", [
    ("s-admin", [LOGIN_RIGHT, "Manage"]),
    ("s-viewer", [LOGIN_RIGHT]),
])
def test_securitym_access_check_for_the_session(svc, session, expected_names):
    reply = call(svc, "securitym", 2033, el(2081, check(GLOBAL)), session=session)
    assert aces(reply)[0][1] == expected_names


def test_securitym_access_check_for_the_logged_in_link_and_anonymous(svc):
    link = svc.connect("tcp")
    link.send(packet("l", el(1044, el(1630, el(3001, "viewer") + el(1032, b64("look"))))))
    assert error_of(link.recv()) is None
    assert aces(call(svc, "securitym", 2033, el(2081, check(GLOBAL)), link=link))[0][1] == [
        LOGIN_RIGHT]
    assert aces(call(svc, "securitym", 2033, el(2081, check(GLOBAL) + check(CT)))) == [
        (GLOBAL, [], []), (CT, ["View"], [23])]  # "*" grants to everybody


def test_securitym_check_without_a_target(svc):
    """The UI filter's form: no target, data/access_check/checks."""
    link = svc.connect()
    link.send(packet("f1", el(2033, el(2081, check(GLOBAL))), session="s-viewer"))
    reply = link.recv()
    assert routing.origin(reply) == "securitym"
    assert aces(reply) == [(GLOBAL, [LOGIN_RIGHT], [])]


@pytest.mark.parametrize("body, session, expected", [
    (el(2081, el(1456, el(3026, GLOBAL) + el(3027, el(3028, "x")))), None,
     (400, "operation ID 'x' is not a number")),
    (el(2081, check(GLOBAL)) + el(1399, el(3005, "")), None, (400, "token has no user_sid")),
    (el(2081, check(GLOBAL)), "s-nobody", (2701, "session not found")),
    (el(2081, check(GLOBAL)), "s-old", (2702, "session expired")),
])
def test_securitym_errors(svc, body, session, expected):
    assert error_of(call(svc, "securitym", 2033, body, session=session)) == expected


# -- userprofile ------------------------------------------------------------------------------


def profile_query(user, *settings):
    return el(3060, user + "".join(el(s) for s in settings))


@pytest.mark.parametrize("user", [auth_name("admin"), el(3006, "S-1-5-21-7-500")])
def test_userprofile_by_name_and_by_sid(svc, user):
    body = profile_query(user, "personal_settings", "desktop_settings")
    profile = result(call(svc, "userprofile", 3112, body), "userprofile").find(N(3060))
    assert profile.find(N(1651)).text == "7"
    assert profile.find("sid").text == "S-1-5-21-7-500"
    assert profile.find("auth_name/login_name").text == "admin"
    assert profile.find("personal_settings/email").text == "admin@example.com"
    assert profile.find("interface_settings") is None  # not asked for
    assert profile.find("desktop_settings") is None  # asked for, not set


def test_userprofile_of_a_user_without_profile(svc):
    body = profile_query(auth_name("viewer", "panel"), "personal_settings")
    profile = result(call(svc, "userprofile", 3112, body), "userprofile").find(N(3060))
    assert profile.find("sid").text == "S-1-5-21-7-1001"
    assert profile.find(N(1651)) is None and profile.find("personal_settings") is None


@pytest.mark.parametrize("body, expected", [
    (profile_query(auth_name("nobody"), "personal_settings"), (404, "unknown user nobody")),
    (profile_query(el(3006, "S-1-5-21-7-77")), (404, "unknown user S-1-5-21-7-77")),
    (profile_query("", "personal_settings"), (400, "the profile query names no user")),
    ("", (400, f"{N(3060)} is missing")),
])
def test_userprofile_errors(svc, body, expected):
    assert error_of(call(svc, "userprofile", 3112, body)) == expected


# -- infrastructurem --------------------------------------------------------------------------


def nodes(reply):
    group = result(reply, "infrastructurem")
    return [(n.find(N(1651)).text, int(n.find("depth").text), int(n.find("child_count").text))
            for n in group.findall(N(3204))]


@pytest.mark.parametrize("parent, depth, expected", [
    (ROOT, 3, [(FOLDER, 1, 1), (HW, 2, 1), (CT, 3, 0)]),
    (ROOT, 1, [(FOLDER, 1, 1)]),
    (ROOT, 0, [(FOLDER, 1, 1)]),
    (FOLDER, 3, [(HW, 1, 1), (CT, 2, 0)]),
    (CT, 3, []),
    (LROOT, 3, [(LFOLDER, 1, 0)]),
])
def test_infrastructurem_list_nodes(svc, parent, depth, expected):
    assert nodes(call(svc, "infrastructurem", 3109, el(1870, parent) + el(3034, depth))) == expected


def test_infrastructurem_folder_attributes(svc):
    group = result(call(svc, "infrastructurem", 3109, el(1870, ROOT) + el(3034, 1)),
                   "infrastructurem")
    node = group.find(N(3204))
    assert node.find(N(2054)).text == "3"
    attributes = node.find("folder_attributes")
    assert [attributes.find(k).text for k in ("title", "flags", "description")] == [
        "Servers", "1", "all of them"]


@pytest.mark.parametrize("body, expected", [
    (el(1870, str(uuid.UUID(int=7))) + el(3034, 3),
     (404, f"unknown node {uuid.UUID(int=7)}")),
    (el(3034, 3), (400, "parent is missing")),
    (el(1870, ROOT) + el(3034, "deep"), (400, "depth 'deep' is not a number")),
])
def test_infrastructurem_list_errors(svc, body, expected):
    assert error_of(call(svc, "infrastructurem", 3109, body)) == expected


def test_infrastructurem_roots(svc):
    for command, root in ((3110, ROOT), (3111, LROOT)):
        assert result(call(svc, "infrastructurem", command), "infrastructurem").find(
            N(1651)).text == root
    svc.control("scenario", key="infrastructure", value={})
    assert error_of(call(svc, "infrastructurem", 3110)) == (404, "no physical root")


def test_infrastructure_tree_with_a_cycle_ends(svc):
    a, b = str(uuid.UUID(int=0xC1)), str(uuid.UUID(int=0xC2))
    svc.control("scenario", key="infrastructure", value={
        "physical_root": ROOT, "nodes": [{"id": a, "parent": ROOT}, {"id": b, "parent": a},
                                         {"id": a, "parent": b}]})
    assert [n[0] for n in nodes(call(svc, "infrastructurem", 3109,
                                     el(1870, ROOT) + el(3034, 10)))] == [a, b]


# -- sso ---------------------------------------------------------------------------------------


def sso_login(agent, response, eid=CT, sp="https://panel/sp", raw=None):
    body = el(3210, raw if raw is not None else b64(response)) + el(1866, eid) + el(3042, sp)
    return call(agent, "sso", 3113, body)


def test_sso_get_registered(svc):
    config = result(call(svc, "sso", 3114, el(1866, CT)), "sso").find(N(3211))
    assert [c.tag for c in config] == ["provider_id", "enabled", "sp_entity_id",
                                       "idp_entity_id", "sso_url", "slo_url", "acs_url",
                                       "certificate", "name_id_format", "binding",
                                       "metadata_url"]
    assert config.find("enabled").text == "1"
    assert config.find("sp_entity_id").text == "https://panel/sp"
    assert config.find("slo_url").text is None
    disabled = result(call(svc, "sso", 3114, el(1866, HW)), "sso").find(N(3211))
    assert disabled.find("enabled").text == "0"
    assert error_of(call(svc, "sso", 3114, el(1866, str(uuid.UUID(int=3)))))[0] == 404


def test_sso_ticket_logs_on_once(svc):
    group = result(sso_login(svc, "<Response>once</Response>"), "sso")
    session = group.find(N(1748)).text
    assert group.find(f"{N(1399)}/user_sid").text == "S-1-5-21-7-1001"
    assert ok(call(svc, "sessionm", 3106, el(1748, session)))
    assert error_of(sso_login(svc, "<Response>once</Response>")) == (403, "authentication failed")


def test_sso_reusable_ticket(svc):
    for _ in range(2):
        assert result(sso_login(svc, "<Response>again</Response>"), "sso").find(N(1748)) \
            is not None


@pytest.mark.parametrize("kwargs, expected", [
    ({"response": "<Response>unknown</Response>"}, (403, "authentication failed")),
    ({"response": "<Response>gone</Response>"}, (403, "authentication failed")),  # disabled user
    ({"response": "<Response>once</Response>", "sp": "https://other"},
     (403, "unknown service provider")),
    ({"response": "<Response>once</Response>", "eid": HW},
     (403, "single sign-on is not enabled")),
    ({"response": "", "raw": "%%%"}, (400, "sso_response is not Base64 text")),
    ({"response": "x", "eid": str(uuid.UUID(int=3))},
     (404, f"no service provider is registered for {uuid.UUID(int=3)}")),
])
def test_sso_login_refused(svc, kwargs, expected):
    assert error_of(sso_login(svc, **kwargs)) == expected


# -- servergroup --------------------------------------------------------------------------------


def test_servergroup_get_info(svc):
    group = result(call(svc, "servergroup", 3115, el(3020, "") + el(3206, "4294967295")),
                   "servergroup")
    envs = group.findall(N(3207))
    assert [e.find(N(1866)).text for e in envs] == [HW, CT]
    assert envs[0].find(f"{N(1192)}/state").text == "6"
    assert envs[1].find(N(1870)).text == HW
    assert envs[1].find("config/os/type").text == "linux"
    one = result(call(svc, "servergroup", 3115, el(3020, el(1866, CT.upper())
                                                   + el(1866, str(uuid.UUID(int=1))))),
                 "servergroup")
    assert [e.find(N(1866)).text for e in one.findall(N(3207))] == [CT]


@pytest.mark.parametrize("wanted, expected", [
    ("", ["KXABasicFunctionality", "KXAExtra"]),
    (el(1871, el(1026, "KXAExtra")), ["KXAExtra"]),
    (el(1871, el(1026, "KXAExtra") + el(1223, "2.0")), ["KXAExtra"]),
    (el(1871, el(1026, "KXAExtra") + el(1223, "3.0")), []),
    (el(1871, el(1026, "KXANothing")), []),
])
def test_servergroup_get_vocabulary(svc, wanted, expected):
    group = result(call(svc, "servergroup", 3116, el(3208, wanted)), "servergroup")
    assert vocabulary_names(group) == expected


# -- filer and op_log ---------------------------------------------------------------------------


def upload(agent, path, data, offset):
    info = (el(3212, "") + el(3213, path) + el(1024, len(data)) + el(3214, offset)
            + el(1021, base64.b64encode(data).decode()))
    return call(agent, "filer", 1160, el(3025, "1") + el(1161, info))


def test_filer_upload_in_pieces(svc):
    assert ok(upload(svc, "/tmp/up.bin", b"hello ", -2))
    assert ok(upload(svc, "/tmp/up.bin", b"world", 6))
    assert ok(upload(svc, "/tmp/up.bin", b"W", 6))
    files = svc.control("scenario")["scenario"]["files"]
    assert base64.b64decode(files["/tmp/up.bin"]) == b"hello World"
    assert ok(upload(svc, "/tmp/up.bin", b"new", -2))  # a first piece starts anew
    assert base64.b64decode(svc.control("scenario")["scenario"]["files"]["/tmp/up.bin"]) == b"new"


def test_filer_empty_file_is_one_piece(svc):
    assert ok(upload(svc, "/tmp/empty", b"", -2))
    assert svc.control("scenario")["scenario"]["files"]["/tmp/empty"] == ""


def test_filer_refuses_holes_and_short_pieces(svc):
    assert error_of(upload(svc, "/tmp/x", b"abc", 5)) == (400, "offset 5 is outside the file")
    info = el(3213, "/tmp/x") + el(1024, 10) + el(3214, -2) + el(1021, b64("abc"))
    assert error_of(call(svc, "filer", 1160, el(1161, info))) == (400, "size 10 but 3 bytes came")
    assert error_of(call(svc, "filer", 1160, "")) == (400, f"{N(1161)} is missing")


def test_op_log_put_ops_as_the_request_agent_writes_it(svc):
    record = el(3205, el(1651, "op-2") + el(3018, 100) + el(1192, 4))
    assert ok(call(svc, "op_log", 2042, record))
    entries = {e["id"]: e for e in svc.control("scenario")["scenario"]["op_logs"]}
    assert entries["op-2"]["closed"] is True and entries["op-2"]["progress"] == "100"


# -- events, ended subscriptions, configuration notices --------------------------------------------


def subscribed_link(agent, *names):
    link = agent.connect()
    assert ok(call(agent, "system", 1428, "".join(el(1026, n) for n in names), link=link,
                   msg_id="sub"))
    return link


XSI_TYPE = "{http://www.w3.org/2001/XMLSchema-instance}type"


def test_event_records_are_typed_as_the_daemon_parses_them(svc):
    link = subscribed_link(svc, "env_status_events")
    record = {"category": "env_status", "id": GLOBAL, "eid": CT, "parent": HW,
              "status": {"state": 6, "transition": 0}, "previous_status": {"state": 1}}
    assert svc.control("event", name="env_status_events", records=[record])["sent"] == 1
    raw = link.recv_raw().decode()
    assert 'xmlns:ns1="urn:qorhb:kxl"' in raw and '"ns1:env_status_event"' in raw
    event = codec.decode(raw.encode())
    assert routing.target(event) == "env_status_events"
    element = event.data.find(N(1612))
    assert element.get(XSI_TYPE) == "ns1:event"
    assert [element.find(k).text for k in ("id", "source", "category")] == [
        GLOBAL, "agent", "env_status"]
    data = element.find("event_data")
    assert data.find("eid").text == CT and data.find("status/state").text == "6"
    assert data.find("previous_status/state").text == "1"


def test_progress_and_alert_records(svc):
    link = subscribed_link(svc, "request_progress", "alerts")
    svc.control("event", name="request_progress",
                records=[{"progress": {"id": "17", "title": "Backup", "message": "half",
                                       "operation": "backup.run", "progress": 50}}])
    progress = link.recv().data.find(N(1612))
    assert [c.tag for c in progress] == ["id", "title", "info", "operation", "progress"]
    assert progress.get(XSI_TYPE) is None and progress.find("info/message").text == "half"
    svc.control("event", name="alerts", records=[
        {"category": "resource_alert", "eid": HW, "message": "disk", "resource": "disk",
         "value": 95}, {"category": "custom"}])
    first, second = link.recv().data.findall(N(1612))
    assert first.find("event_data").get(XSI_TYPE) == "ns1:resource_alert"
    assert first.find("event_data/value").text == "95" and second.find("event_data") is None


@pytest.mark.parametrize("records, message", [
    ([{"category": "env_status"}], "needs an eid"),
    ([{"eid": HW}], "needs a category"),
    ("x", "'records' must be a list"),
    ([7], "must be an object"),
])
def test_bad_event_records_are_refused(svc, records, message):
    with pytest.raises(RuntimeError, match=message):
        svc.control("event", name="x", records=records)


def test_subscription_end_notice(svc):
    link = subscribed_link(svc, "env_status_events", "alerts")
    other = subscribed_link(svc, "alerts")
    answer = svc.control("subscription.end", name="alerts", connection=link.name)
    assert answer["ended"] == [link.name]
    notice = link.recv()
    assert routing.target(notice) == "alerts" and notice.msg_id == ""
    assert error_of(notice) == (410, "subscription ended")
    assert svc.control("event", name="alerts", xml="<a/>")["sent"] == 1  # the other link only
    assert other.recv().data.find("a") is not None and link.expect_silence(0.2)
    state = {l["name"]: l for l in svc.control("state")["links"]}
    assert state[link.name]["subscriptions"] == ["env_status_events"]


def test_subscription_end_by_dropping_the_link_and_silently(svc):
    link = subscribed_link(svc, "alerts")
    quiet = subscribed_link(svc, "env_status_events")
    svc.control("subscription.end", name="env_status_events", how="silent", code=499)
    assert quiet.expect_silence(0.2)
    assert svc.control("subscription.end", name="alerts", how="drop")["ended"] == [link.name]
    with pytest.raises(LinkClosed):
        link.recv()
    with pytest.raises(RuntimeError, match="'how'"):
        svc.control("subscription.end", name="alerts", how="later")


def test_configuration_notices(svc):
    link = subscribed_link(svc, "agent_configuration")
    assert svc.control("configuration.notify")["sent"] == 1
    notice = link.recv()
    assert routing.target(notice) == "agent_configuration"
    assert notice.data.find(f"{N(1438)}/{N(1866)}").text == HW
    svc.control("configuration.notify", empty=True)
    assert list(link.recv().data) == []


# -- fault switches of the manager answers ---------------------------------------------------------


def test_fault_error_answer(svc):
    svc.fault("error", code=2701, text="session not found", count=1,
              match={"service": "sessionm", "command": N(3107)})
    link = svc.connect()
    reply = call(svc, "sessionm", 3107, el(1748, "s-admin"), link=link)
    assert error_of(reply) == (2701, "session not found") and reply.msg_id == "r1"
    assert get_values(svc, "s-admin", link=link)["lang"].text == "en"


def test_fault_progress_report(svc):
    svc.fault("progress_report", percent=30, count=1)
    link = svc.connect()
    link.send(packet("p1", el(3106, el(1748, "s-admin")), target="sessionm"))
    report, final = link.recv(), link.recv()
    assert report.msg_id == final.msg_id == "p1"
    assert report.type_flags == codec.FLAG_PROGRESS_REPORT
    record = report.data.find(N(1612))
    assert record.find("id").text == "p1" and record.find("progress").text == "30"
    assert ok(final)


def test_fault_progress_report_respects_progress_off(svc):
    svc.fault("progress_report", count=1)
    link = svc.connect()
    text = packet("p2", el(3106, el(1748, "s-admin")), target="sessionm")
    link.send(text.replace("<packet ", '<packet progress="off" ', 1))
    assert ok(link.recv())


@pytest.mark.parametrize("spec, message", [
    ({"kind": "progress_report", "percent": 101}, "'percent'"),
    ({"kind": "error", "code": "x"}, "'code' must be an integer"),
])
def test_bad_manager_faults(svc, spec, message):
    with pytest.raises(RuntimeError, match=message):
        svc.control("fault", fault=spec)


def test_transaction_answers_every_command_in_one_reply(svc):
    link = svc.connect()
    body = (el(3100, el(3006, "S-1-5-21-7-500")) + el(3101, auth_name("viewer", "panel"))
            + el(3102, auth_name("admin") + el(1032, b64("secret"))))
    link.send(packet("t1", body, target="authm"))
    reply = link.recv()
    assert [c.tag for c in reply.data] == ["authm"]
    group = reply.data.find("authm")
    assert [c.tag for c in group] == [N(3010), N(3200), N(3006), N(1399)]
    assert group.find(N(3006)).text == "S-1-5-21-7-1001"
    # ok marks collapse into one; the first error answers the whole request
    link.send(packet("t2", el(3106, el(1748, "s-admin")) + el(3106, el(1748, "s-viewer")),
                     target="sessionm"))
    assert [c.tag for c in link.recv().data] == [N(1404)]
    link.send(packet("t3", el(3106, el(1748, "s-admin")) + el(3106, el(1748, "s-old")),
                     target="sessionm"))
    assert error_of(link.recv()) == (2702, "session expired")


def test_unknown_manager_command(svc):
    assert error_of(call(svc, "authm", "fly")) == (405, "unknown command fly")


def test_scenario_keys_are_checked(svc):
    for key, value, message in [
        ("sessions", [{"user": "admin"}], "'sessions[0].id'"),
        ("sessions", [{"id": "a", "values": {"x": 1}}], "'sessions[0].values'"),
        ("rights", [{"sid": "S-1-1", "scope": GLOBAL, "operations": ["read"]}],
         "'rights[0].operations'"),
        ("rights", [{"sid": "S-1-1"}], "'rights[0].scope'"),
        ("infrastructure", {"nodes": [{"parent": ROOT}]}, "'infrastructure.nodes[0].id'"),
        ("sso", {"tickets": [{"user": "admin"}]}, "'sso.tickets[0].eid'"),
        ("profiles", [{"login_name": "a", "personal_settings": "x"}],
         "'profiles[0].personal_settings'"),
        ("profiles", [{"login_name": "a", "interface_settings": {"page_size": "20"}}],
         "'profiles[0].interface_settings.page_size' must be an integer"),
        ("profiles", [{"login_name": "a", "desktop_settings": {"actions": [{"id": "x"}]}}],
         "'profiles[0].desktop_settings.actions[0].id' must be an integer"),
        ("infrastructure", {"nodes": [{"id": ROOT, "type": "folder"}]},
         "'infrastructure.nodes[0].type' must be an integer"),
        ("subscriptions", {"refuse": "all"}, "'subscriptions.refuse'"),
    ]:
        with pytest.raises(RuntimeError, match=message.replace("[", r"\[").replace("]", r"\]")):
            svc.control("scenario", key=key, value=value)


def test_local_sid_text_form():
    sid = directory.local_sid("00000001-0000-0002-0000-0003000000ff", 2, 7)
    assert sid == "S-1-5-21-1-2-3-255-2-7"
    assert directory.parse_local_sid(sid) == {
        "eid": "00000001-0000-0002-0000-0003000000ff", "type": 2, "rid": 7}
    assert directory.parse_local_sid("S-1-5-32-10") is None
    assert directory.parse_local_sid("S-1-5-21-1-2-3-4-0-7") is None


