"""A burst of users through the HTTP front end: the daemon runs with the
bundled configuration's worker pools (conf/qorhb.conf's operators section)
behind the front end, with the stand-in agent and the demonstration
stylesheets (test_web_road.py's Road). The xslt pool, which the pages do
not use, starts no worker.

Two hundred clients log in at once and then ask for their start page again
and again for 30 seconds, each on its own connection and with its own
session: every request is answered with its page (no refusal, no 502 or
503, no time-out)."""

import http.client
import re
import threading
import time
import urllib.parse

from conftest import SOURCE_DIR
from test_web_road import PASSWORD, USER, road  # noqa: F401 (the fixture)

CLIENTS = 200
DURATION = 30.0


def bundled_operators():
    """The bundled configuration's pools, and an xslt pool that starts no
    worker (by default it starts 30, which only load the machine here)."""
    text = (SOURCE_DIR / "conf" / "qorhb.conf").read_text()
    text = re.sub(r"<!--.*?-->", "", text, flags=re.S)
    match = re.search(r"<operators>.*?</operators>", text, flags=re.S)
    assert match, "the bundled configuration names its pools"
    assert "<xslt>" not in match.group(0), match.group(0)
    return match.group(0).replace(
        "</operators>", "<xslt><start_instances>0</start_instances></xslt></operators>")


class User:
    """One browser: its own connection and cookies."""

    def __init__(self, r):
        self.r = r
        self.conn = http.client.HTTPConnection(r.host, r.port, timeout=60)
        self.cookies = {}

    def request(self, path, form=None):
        headers = {}
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        body = None
        if form is not None:
            body = urllib.parse.urlencode(form)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        self.conn.request("POST" if form is not None else "GET", path, body, headers)
        answer = self.conn.getresponse()
        data = answer.read().decode("utf-8", "replace")
        for name, value in answer.getheaders():
            if name.lower() == "set-cookie":
                key, _, rest = value.partition("=")
                self.cookies[key] = rest.split(";")[0]
        if answer.getheader("Connection", "").lower() == "close":
            self.conn.close()
        return answer.status, answer.getheader("Location"), data


def test_two_hundred_logged_in_users_at_once_get_every_page(road):
    r = road(operators=bundled_operators(), log_level=1)
    failures = []
    pages = []
    lock = threading.Lock()
    go = threading.Barrier(CLIENTS)

    def browse():
        user = User(r)
        try:
            go.wait(60)
            status, location, body = user.request(r.location + "/",
                                                  {"LoginUser": USER, "LoginPass": PASSWORD})
            if status != 303 or not location or "/wnd," not in location:
                raise AssertionError(f"log-in answered {status}: {body[:300]}")
            start = urllib.parse.urlsplit(location).path
            until = time.monotonic() + DURATION
            served = 0
            while time.monotonic() < until:
                status, _, body = user.request(start)
                if status != 200 or 'id="environments"' not in body:
                    raise AssertionError(f"start page answered {status}: {body[:300]}")
                served += 1
            with lock:
                pages.append(served)
        except Exception as e:  # noqa: BLE001 (every failure is reported)
            with lock:
                failures.append(repr(e))
        finally:
            user.conn.close()

    threads = [threading.Thread(target=browse) for _ in range(CLIENTS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(DURATION + 120)
    print(f"{len(pages)} users, {sum(pages)} start pages served "
          f"(each user {min(pages, default=0)} to {max(pages, default=0)})")
    assert not failures, f"{len(failures)} users failed, e.g. {failures[:3]}"
    assert len(pages) == CLIENTS
    assert min(pages) >= 1
    log = r.daemon.log()
    assert "every worker is busy and the queue is full" not in log
