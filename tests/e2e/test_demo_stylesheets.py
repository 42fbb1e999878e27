"""The demonstration stylesheets (standins/stylesheets) under xsltproc, on a
hand-made request document and a hand-made agent answer, with the
parameters the panel gives every stylesheet of a web request."""

import base64
import shutil
import subprocess
import xml.etree.ElementTree as ET

import pytest

from conftest import SOURCE_DIR

XSL = SOURCE_DIR / "standins" / "stylesheets"
HTTP_NS = "http://qorhb.net/xsl/cp/http"
KEY = "/wnd,6f1c2d3e-0000-4000-8000-00000000abcd"

pytestmark = pytest.mark.skipif(shutil.which("xsltproc") is None, reason="no xsltproc")


def request_document(uri="/cp", method="GET", get=(), post=()):
    def items(tag, pairs, item="param"):
        inner = "".join(f"<{item}><name>{n}</name><value>{v}</value></{item}>" for n, v in pairs)
        return f"<{tag}>{inner}</{tag}>"

    env = [("REQUEST_METHOD", method), ("REQUEST_URI", uri), ("SCRIPT_NAME", "/cp"),
           ("REMOTE_ADDR", "127.0.0.1"), ("SERVER_ADDR", "127.0.0.1")]
    return (f'<http_request version="1.0">{items("env", env)}{items("get", get)}'
            f'{items("post", post, "parameter")}<config/></http_request>')


def params(auth_result="4", ticket="T.1", key=KEY):
    site = "http://panel:8080"
    return {"siteurl": site, "baseurl": f"{site}/cp{key}", "requesturl": f"{site}/cp{key}/",
            "auth-result": auth_result, "ticket": ticket, "login": "admin"}


def run(sheet, document, tmp_path, **values):
    source = tmp_path / "in.xml"
    source.write_text(document)
    argv = ["xsltproc"]
    for name, value in values.items():
        argv += ["--stringparam", name, value]
    done = subprocess.run(argv + [str(XSL / sheet), str(source)], capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stderr == "", done.stderr
    return done.stdout


def http_elements(output):
    """(headers as (name, value), rest of the text) of a result whose
    top-level http elements come first."""
    wrapped = ET.fromstring(f'<r xmlns:http="{HTTP_NS}">'
                            + output.split("<html", 1)[0].replace("<!DOCTYPE html>", "") + "</r>")
    headers = [(h.findtext("name"), h.findtext("value"))
               for h in wrapped.findall(f"{{{HTTP_NS}}}header")]
    return headers, wrapped


def b64(text):
    return base64.b64encode(text.encode()).decode()


def test_postlogin_asks_pager2_for_one_row_of_the_list(tmp_path):
    packet = ET.fromstring(run("req/postlogin.xsl", request_document(), tmp_path, **params()))
    assert packet.tag == "packet" and packet.get("target") == "pager2"
    select = packet.find("data/pager2/select")
    assert select.findtext("source") == "vEnvironments"
    assert select.findtext("count") == "1"


UI_NS = "http://qorhb.net/xsl/cp/ui"


def browse_rows(rows, total):
    """What browse:pager2-get-rows answers: ui:browse-rows of ui:row."""
    cells = "".join("<ui:row>" + "".join(f"<{c}>{v}</{c}>" for c, v in zip(
        ("eid", "name", "type", "state"), row)) + "</ui:row>" for row in rows)
    return (f'<ui:browse-rows xmlns:ui="{UI_NS}" count="{len(rows)}" total="{total}">'
            f"{cells}</ui:browse-rows>")


def test_list_screen_and_layouter(tmp_path):
    rows = (("e-1", "hw-master", "node", "6"), ("e-2", "ct&lt;101&gt;", "ct", "6"))
    screen = run("screens/index.xsl", browse_rows(rows, 2), tmp_path, **params())
    markup = ET.fromstring(screen)
    assert markup.tag == "screen" and markup.get("title") == "Environments"
    links = markup.findall(".//table//a")
    assert [a.text for a in links] == ["hw-master", "ct<101>"]
    assert links[0].get("href") == f"http://panel:8080/cp{KEY}/env?eid=e-1"
    assert markup.findtext(".//span[@id='rows']") == "Rows 1 to 2 of 2"
    assert markup.findall(".//p[@id='pager']/a") == []

    page = run("layouter.xsl", screen, tmp_path, **params())
    headers, _ = http_elements(page)
    assert headers == [("Cache-Control", "no-store")]
    assert "<table" in page and "ct&lt;101&gt;" in page
    assert f'href="http://panel:8080/cp{KEY}/logout"' in page


@pytest.mark.parametrize("asked, first, previous, following", [
    ("0", 0, None, 50), ("-5", 0, None, 50), ("x", 0, None, 50), ("49.5", 49, 0, 99),
    ("50", 50, 0, 100), ("119", 119, 69, 169), ("120", 120, 70, None),
    ("160", 160, 110, None)])
def test_list_screen_links_the_pages_around(tmp_path, asked, first, previous, following):
    """170 rows, 50 a page: the page from the row asked for (?from=)."""
    shown = min(50, 170 - first)
    rows = [(f"e-{i}", f"n{i}", "ct", "6") for i in range(first, first + shown)]
    screen = ET.fromstring(run("screens/index.xsl", browse_rows(rows, 170), tmp_path,
                               **params(), **{"from": asked}))
    assert screen.findtext(".//span[@id='rows']") == f"Rows {first + 1} to {first + shown} of 170"
    links = {a.get("id"): a.get("href") for a in screen.findall(".//p[@id='pager']/a")}
    base = f"http://panel:8080/cp{KEY}/?from="
    assert links == {ident: f"{base}{row}" for ident, row in
                     (("previous", previous), ("next", following)) if row is not None}


def test_list_screen_without_a_list(tmp_path):
    screen = run("screens/index.xsl", "<error><code>500</code></error>", tmp_path, **params())
    assert "not available" in screen


def test_layouter_after_a_fresh_login_redirects_with_the_cookie(tmp_path):
    page = run("layouter.xsl", '<screen title="x"/>', tmp_path,
               **params(auth_result="3", ticket="abc.def"))
    headers, _ = http_elements(page)
    assert ("Set-Cookie", "kxcpSession=abc.def; Path=/cp; HttpOnly; SameSite=Lax") in headers
    assert ("Status", "303 See Other") in headers
    assert ("Location", f"http://panel:8080/cp{KEY}/") in headers


def test_layouter_leaves_out_restricted_markup(tmp_path):
    page = run("layouter.xsl",
               '<screen title="t"><p restricted="1">secret</p><p disabled="1">grey</p></screen>',
               tmp_path, **params())
    assert "secret" not in page and 'class="disabled"' in page


@pytest.mark.parametrize("uri, action", [("/cp", "/cp"), (f"/cp{KEY}/env?eid=1", "/cp/env?eid=1"),
                                         (f"/cp{KEY}", "/cp")])
def test_login_screen_posts_back_without_a_key(tmp_path, uri, action):
    page = run("login.xsl", request_document(uri), tmp_path, **params(auth_result="1", ticket=""))
    assert f'action="{action}"' in page and 'method="post"' in page
    assert 'name="LoginUser"' in page and 'name="LoginPass"' in page
    assert "login-error" not in page


def test_login_screen_after_a_failed_post(tmp_path):
    page = run("login.xsl", request_document(method="POST", post=[("LoginUser", "ad&amp;min")]),
               tmp_path, **params(auth_result="1", ticket=""))
    assert "login-error" in page and 'value="ad&amp;min"' in page


def test_environment_screen_keeps_the_key(tmp_path):
    screen = run("screens/env.xsl", request_document(get=[("eid", "e-7")]), tmp_path, **params())
    markup = ET.fromstring(screen)
    assert markup.find(".//span").text == "e-7"
    assert markup.find(".//a").get("href") == f"http://panel:8080/cp{KEY}/"


@pytest.mark.parametrize("code, reason", [("400", "Bad Request"), ("403", "Forbidden"),
                                          ("404", "Not Found"), ("500", "Internal Server Error"),
                                          ("504", "Gateway Timeout")])
def test_status_pages_write_their_status(tmp_path, code, reason):
    page = run(f"status/{code}.xsl", request_document(), tmp_path, **params())
    headers, _ = http_elements(page)
    assert headers[0] == ("Status", f"{code} {reason}")
    assert f"<h1 id=\"status\">{code} {reason}</h1>" in page


@pytest.mark.parametrize("key", [KEY, ""])
def test_status_pages_link_the_start_page_with_the_window_key(tmp_path, key):
    # mended: the link had no key, and following it ended the session
    page = run("status/404.xsl", request_document(f"/cp{key}/nosuch"), tmp_path,
               **params(key=key))
    assert f'<a id="start-page" href="http://panel:8080/cp{key}/">Start page</a>' in page


def test_status_page_without_a_request(tmp_path):
    page = run("status/500.xsl", "<http_request/>", tmp_path)
    assert http_elements(page)[0][0] == ("Status", "500 Internal Server Error")


def test_logout_request_ends_the_agent_session(tmp_path):
    packet = ET.fromstring(run("req/logout.xsl", request_document(f"/cp{KEY}/logout"), tmp_path,
                               **params(ticket="abc.def")))
    assert packet.tag == "packet" and packet.get("target") == "sessionm"
    assert packet.findtext("data/logout/session") == "abc.def"


def test_logout_sends_the_browser_to_the_root_without_the_window_key(tmp_path):
    # the request stylesheet ended the agent's session; the ticket left in
    # the cookie is dead, and the root without a key ends a session anyway
    page = run("screens/logout.xsl", request_document(f"/cp{KEY}/logout"), tmp_path, **params())
    headers, _ = http_elements(page)
    assert ("Status", "303 See Other") in headers
    assert ("Location", "http://panel:8080/cp/") in headers
    assert not [h for h in headers if h[0] == "Set-Cookie"]


def test_download_screen(tmp_path):
    out = run("screens/download.xsl", request_document(), tmp_path)
    wrapped = ET.fromstring(f"<r>{out.replace('<!DOCTYPE html>', '')}</r>")
    download = wrapped.find(f"{{{HTTP_NS}}}download")
    assert download is not None
    assert base64.b64decode(download.findtext("cwd")) == b"/"
    assert download.findtext("path") == "readme.txt"
