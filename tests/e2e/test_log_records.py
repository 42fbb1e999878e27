"""Log records of the web road end to end: a value from outside never
begins a record of its own, and no log file, at the highest log levels,
holds a password, a ticket or a window key."""

import base64
import copy
import hashlib
import re
import uuid

import pytest

from conftest import client_packet, error_of
from test_web_road import BUNDLED, road  # noqa: F401 (the fixture)
from webclient import WebClient, build_http_request

# A forged record as a log-in name would carry it after a line feed.
FORGED = "15/12/2026 05:51:00.0000000 [1] : admin logged in"
PASSWORD = "Pw-5d0c7e-only-in-the-form"


# Secrets in query strings as outside requests send them: names and window
# keys behind URL escapes, and every name that holds a secret word.
ESCAPED_QUERIES = [
    "Login%54icket={ticket}",
    "kxcp%53ession={ticket}",
    "Login%50ass={password}",
    "next=%2Fcp%2Fwnd%2C{key}%2Flist",
    "next=%77nd%2C{key}",
    "pass={password}&LoginPassword={password}&user_password={password}&Login%20Pass={password}",
    "sid={ticket}&t={ticket}&access_token={ticket}",
    # a link passed on as a parameter carries them escaped once more
    "next=%2Fcp%2F%3FLoginTicket%3D{ticket}",
    "next=%252Fcp%252F%253FLoginTicket%253D{ticket}%2526a%253D1",
    "next=%2Fcp%2F%3Fa%3D1%26kxcpSession%3D{ticket}%26LoginPass%3D{password}",
    "next=%2Fcp%2Fwnd%252C{key}",
    "next=%25252Fcp%25252Fwnd%25252C{key}%25252Flist",
]
POSTED_SECRETS = {"pass": "{password}", "user_password": "{password}", "sid": "{ticket}",
                  "access_token": "{ticket}"}


def log_texts(r):
    """{file name: text} of every log file of the daemon, read once the
    daemon has stopped: a worker may still write records of a request after
    its answer went out, and those are in the files only when it has ended."""
    r.stop()
    directory = r.daemon.config.parent / "log"
    return {path.name: path.read_text(errors="replace")
            for path in sorted(directory.glob("*.log")) if not path.is_symlink()}


def decoded_runs(text):
    """Every run of Base64 characters in text, decoded."""
    out = []
    for run in re.findall(r"[A-Za-z0-9+/]{16,}", text):
        try:
            out.append(base64.b64decode(run + "=" * (-len(run) % 4)).decode("latin-1"))
        except ValueError:
            pass
    return out


def scenario_with_password(password):
    scenario = copy.deepcopy(BUNDLED)
    for user in scenario["users"]:
        if user["name"] == "admin":
            user["password"] = password
    return scenario


# A separator in a log-in name and how the record writes it.
SEPARATORS = {
    "line feed": ("\n", "\n\t"),
    "line separator": ("\u2028", "\\xE2\\x80\\xA8"),
    "paragraph separator": ("\u2029", "\\xE2\\x80\\xA9"),
}


@pytest.mark.parametrize("separator,written", SEPARATORS.values(), ids=SEPARATORS.keys())
def test_a_log_in_name_with_a_line_break_begins_no_record(road, separator, written):
    r = road()
    status, _, body = r.request(r.location + "/", {"LoginUser": "eve" + separator + FORGED,
                                                   "LoginPass": "x"})
    assert status == 200 and 'id="login"' in body
    texts = log_texts(r)
    main = "".join(text for name, text in texts.items() if name.endswith("-zaded.log"))
    assert "failed to login 'eve" + written + FORGED in main, "the name continues its record"
    for name, text in texts.items():
        for line in re.split("[\n\u2028\u2029\x85]", text):
            assert not line.startswith(FORGED), (name, line)


def test_no_log_holds_the_password_the_ticket_or_the_window_key(road):
    r = road(log_level=10, scenario=scenario_with_password(PASSWORD))
    start = r.log_in(password=PASSWORD)
    ticket = r.cookies["kxcpSession"]
    key = start.split("/wnd,")[1].split("/")[0]
    base = r.key_base(start)

    # pages, one with credentials in its query string
    status, _, _ = r.request(start)
    assert status == 200
    r.request(f"{base}/?LoginPass={PASSWORD}&LoginTicket={ticket}&kxcpSession={ticket}")
    # the same behind URL escapes and under other names, in the query
    # string and in a posted form
    for query in ESCAPED_QUERIES:
        r.request(f"{base}/?" + query.format(ticket=ticket, password=PASSWORD, key=key))
    r.request(f"{base}/", {name: value.format(ticket=ticket, password=PASSWORD)
                           for name, value in POSTED_SECRETS.items()})
    # a failed restore on the web road (the ticket without its window key)
    status, _, body = r.request(r.location + "/")
    assert 'id="login"' in body
    # and one in the xslt operator, of the live ticket
    r.agent.fault("error", match={"service": "sessionm"}, count=1)
    msg_id = "x-" + uuid.uuid4().hex[:12]
    with WebClient(str(r.daemon.listener), timeout=30) as client:
        client.send(client_packet(msg_id, "<process><stylesheet><path>missing.xsl</path>"
                                  f"</stylesheet><session><ip>127.0.0.1</ip><ticket>{ticket}"
                                  "</ticket></session></process>", target="xslt"))
        reply = client.recv_reply(msg_id, timeout=30)
    assert error_of(reply)[0] == 10002
    r.request(base + "/logout")

    texts = log_texts(r)
    assert any(name.endswith("-transformation.log") and text for name, text in texts.items())
    assert any(name.endswith("-agent.log") and text for name, text in texts.items())
    masked = hashlib.sha256(ticket.encode()).hexdigest()[:8]
    assert any(f"ticket ID {masked}." in text for text in texts.values())
    secrets = {"password": PASSWORD, "ticket": ticket, "window key": key}
    for name, text in texts.items():
        # the text and every Base64 run in it (values the agent stores)
        decoded = decoded_runs(text)
        for what, secret in secrets.items():
            assert secret not in text, f"{what} in {name}"
            assert not any(secret in d for d in decoded), f"{what} in Base64 in {name}"


# Request URIs whose secrets the front end and the daemon record masked:
# {s} is the secret, {g} a window key.
PROBE_URIS = [
    "/?LoginTicket={s}",
    "/?LoginPass={s}",
    "/wnd,{{{g}}}/list",
    '/?next="%3FLoginTicket%3D{s}',
    "/?next='%3FLoginTicket%3D{s}",
    "/?next=;%3FLoginTicket%3D{s}",
    "/?next=<%3FLoginTicket%3D{s}",
    "/?next[]=%3FLoginTicket%3D{s}",
    "/%3FLoginTicket%3D{s}",
    "/?LoginPass=abc;{s}",
    "/?a=1#{s}",
    "/?next=%2Fcp%2F%23{s}",
]
# Headers that carry credentials, as a browser or a proxy sends them: {s}
# is the secret.
PROBE_HEADERS = {
    "Proxy-Authorization": "Basic {s}",
    "X-Authorization": "Bearer {s}",
    "Cookie": "PHPSESSID={s}",
}

# Secret items of a request written in the forms the daemon reads: the
# children in either order, the name plain, as CDATA, behind or split by
# a comment, in character references or with white space around.
ITEM_ORDERS = {"name first": "<param>{n}{v}</param>", "value first": "<param>{v}{n}</param>"}
NAME_FORMS = {
    "plain": "<name>{s}</name>",
    "CDATA": "<name><![CDATA[{s}]]></name>",
    "comment before": "<name><!-- c -->{s}</name>",
    "split by a comment": "<name>{a}<!-- c -->{b}</name>",
    "character references": "<name>{r}</name>",
    "white space around": "<name> {s}\n</name>",
    "nested": "<name><name><name>{s}</name></name></name>",
}
SECRET_ITEMS = {"LoginTicket": "get", "LoginPass": "post", "kxcpSession": "cookies"}
PLACEHOLDER = "<param><name>placeholder</name><value>p</value></param>"


def item_probe(order, form, name, secret):
    element = NAME_FORMS[form].format(s=name, a=name[:5], b=name[5:],
                                      r="".join(f"&#{ord(c)};" for c in name))
    return ITEM_ORDERS[order].format(n=element, v=f"<value>{secret}</value>")


def found_secrets(r, secrets):
    """{secret's label: [log files that hold it]} over the daemon's logs
    and the front end's standard error (its access log)."""
    texts = log_texts(r)
    texts["frontend stderr"] = r.frontend.log_path.read_text(errors="replace")
    found = {}
    for label, secret in secrets.items():
        where = [name for name, text in texts.items()
                 if secret in text or any(secret in d for d in decoded_runs(text))]
        if where:
            found[label] = where
    return found


@pytest.mark.parametrize("level", [3, 10])
def test_no_log_holds_a_secret_of_the_probes(road, level):
    """Requests through the front end and packets on the daemon's socket,
    each with a secret of its own: no log, at an operator's level or the
    most detailed one, holds any of them."""
    r = road(log_level=level)
    secrets = {}
    for number, uri in enumerate(PROBE_URIS):
        secret = f"TKT-{number:02d}-{uuid.uuid4().hex[:10]}"
        guid = str(uuid.uuid4()).upper()
        secrets[uri] = guid if "{g}" in uri else secret
        status, _, _ = r.request(r.location + uri.format(s=secret, g=guid))
        assert status < 500, uri
    for header, value in PROBE_HEADERS.items():
        secret = f"HDR-{uuid.uuid4().hex[:12]}"
        secrets[header] = secret
        status, _, _ = r.request(r.location + "/", headers={header: value.format(s=secret)})
        assert status < 500, header
    with WebClient(str(r.daemon.listener), timeout=30) as client:
        for order in ITEM_ORDERS:
            for form in NAME_FORMS:
                for name, section in SECRET_ITEMS.items():
                    secret = f"SEC-{uuid.uuid4().hex[:12]}"
                    secrets[f"{name} item, {order}, {form}"] = secret
                    packet = build_http_request(
                        r.location + "/", method="POST", env={"SCRIPT_NAME": r.location},
                        access=["clusteruser"], paths={"xsl": str(r.xsl)},
                        **{section: {"placeholder": "p"}})
                    text = packet.to_text()
                    assert PLACEHOLDER in text
                    client.send(text.replace(PLACEHOLDER,
                                             item_probe(order, form, name, secret)))
                    client.recv_reply(packet.msg_id, timeout=30)
        # the event watcher's cursor of a session (its traces at level 7)
        session = f"s1-{uuid.uuid4().hex[:12]}"
        secrets["watcher session"] = session
        client.send(client_packet("w-" + session[3:], f"<get><session>{session}</session></get>",
                                  target="kxcpwatcher"))
        client.recv_reply("w-" + session[3:], timeout=30)
    if level > 3:  # the probes reached the dumps
        assert any(name.endswith("-transformation.log") and "XSLT processor input message" in text
                   for name, text in log_texts(r).items())
    found = found_secrets(r, secrets)
    assert not found, f"{len(found)} of {len(secrets)} secrets logged: {found}"
