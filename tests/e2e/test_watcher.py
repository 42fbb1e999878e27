"""The event watcher and the shared environment cache end to end: HTTP
front end -> qorhbd (webcp workers, kxcpwatcher, kxcpenvcache) -> stand-in
agent, with the demonstration stylesheets and the watcher's stylesheets.

A container's state change that the stand-in publishes reaches a web
session's queue (the live-events page's poll, through the web road) and the
shared environment cache, which a webcp worker process (another process
than the maintainer's) reads when it renders the page."""

import copy
import json
import re
import shutil
import time
import urllib.parse

import pytest

from conftest import SOURCE_DIR, DaemonProcess, write_daemon_config
from test_web_road import Road

DEMO = SOURCE_DIR / "standins" / "stylesheets"
BUNDLED = json.loads((SOURCE_DIR / "standins" / "agent" / "scenario.json").read_text())
NODE = "8c3e7755-d5d1-2b4f-ba73-e73f13c140d6"
CT = "2f6c0b1e-6d7a-4c55-9b1e-0a8f5c3d2e11"


def scenario():
    s = copy.deepcopy(BUNDLED)
    # Everybody may see the container's events (operation 23).
    s.setdefault("rights", []).append({"sid": "*", "scope": CT, "operations": [23]})
    return s


def status_record(eid, state, parent=NODE):
    return {"category": "env_status", "eid": eid, "parent": parent,
            "status": {"state": state, "transition": 0},
            "previous_status": {"state": 6, "transition": 0}}


class Panel(Road):
    """Agent, daemon (with the watcher configured) and front end; the web
    road's HTTP client that keeps cookies."""

    def __init__(self, tmp_path, start_agent, start_frontend, period=60):
        self.xsl = tmp_path / "stylesheets"
        shutil.copytree(DEMO, self.xsl)
        self.agent = start_agent(scenario=scenario())
        config, listener = write_daemon_config(tmp_path / "daemon", self.agent.address("unix"),
                                               log_level=7)
        text = config.read_text().replace(f"<xsl>{tmp_path / 'daemon' / 'xsl'}</xsl>",
                                          f"<xsl>{self.xsl}</xsl>")
        text = text.replace("</qorhb>", f"""
  <xsl>
    <login>login.xsl</login><postlogin>req/postlogin.xsl</postlogin>
    <layouter>layouter.xsl</layouter><http400>status/400.xsl</http400>
    <http403>status/403.xsl</http403><http404>status/404.xsl</http404>
    <http500>status/500.xsl</http500><http504>status/504.xsl</http504>
  </xsl>
  <access><auth><type>clusteruser</type></auth></access>
  <operators><webcp><start_instances>0</start_instances></webcp>
             <xslt><start_instances>0</start_instances></xslt></operators>
  <watcher>
    <transformers>
      <events>watcher/events.xsl</events>
      <request_progress>watcher/progress.xsl</request_progress>
    </transformers>
    <period>{period}</period>
  </watcher>
</qorhb>""")
        config.write_text(text)
        self.daemon = DaemonProcess(config, listener)
        self.frontend = start_frontend(listener, xsl_dir=self.xsl, methods=("clusteruser",))
        parts = urllib.parse.urlsplit(self.frontend.url)
        self.host, self.port, self.location = parts.hostname, parts.port, parts.path
        self.cookies = {}

    def log_in(self):
        """The panel's base path with the window key."""
        return super().log_in().rstrip("/")

    def poll(self, base):
        """The lines of one poll of the watcher through the web road, as
        (text, eid, type)."""
        status, _, body = self.request(base + "/watchpoll")
        assert status == 200, (body, self.daemon.log()[-3000:])
        return re.findall(r'<li data-eid="([^"]*)" data-type="([^"]*)">([^<]*)</li>', body)

    def publish(self, *records, names=("events", "env_status_events")):
        for name in names:
            self.agent.control("event", name=name, records=list(records))

    def wait_subscribed(self, names=("events", "env_status_events", "request_progress"),
                        timeout=60.0):
        deadline = time.monotonic() + timeout
        while True:
            subscribed = set()
            for link in self.agent.links():
                subscribed.update(link.get("subscriptions", []))
            if all(n in subscribed for n in names):
                return
            assert time.monotonic() < deadline, (subscribed, self.daemon.log()[-3000:])
            time.sleep(0.1)

    def page_state(self, base, eid):
        """The state the live-events page shows for eid, read by a webcp
        worker from the shared environment cache."""
        status, _, body = self.request(f"{base}/watch?eid={eid}")
        assert status == 200, body
        found = re.search(rf'id="state-{eid}">([^<]*)<', body)
        assert found, body
        return found.group(1)


def until(what, probe, timeout=60.0):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.1)


@pytest.fixture
def panel(tmp_path, start_agent, start_frontend):
    made = []

    def make(**kwargs):
        made.append(Panel(tmp_path / f"panel{len(made) + 1}", start_agent, start_frontend,
                          **kwargs))
        return made[-1]

    yield make
    for p in made:
        p.stop()


def test_state_change_reaches_the_session_queue_and_the_shared_cache(panel):
    p = panel()
    base = p.log_in()
    p.wait_subscribed()
    # The replication has filled the shared cache from the agent's list.
    until("the container in the cache", lambda: p.page_state(base, CT) == "6")
    assert p.poll(base) == [], "the first poll opens the session's place and brings nothing"

    p.publish(status_record(CT, 3))
    lines = []
    until("the state line", lambda: lines.extend(p.poll(base)) or lines)
    assert lines == [(CT, "container", f"state,{CT},3,0")], lines
    assert p.poll(base) == [], "a line is handed out once"
    until("the cached state", lambda: p.page_state(base, CT) == "3")


def test_lines_are_only_for_the_sessions_user_may_see(panel):
    p = panel()
    base = p.log_in()
    p.wait_subscribed()
    p.poll(base)
    other = "99999999-0000-0000-0000-000000000001"
    p.publish(status_record(other, 3), status_record(CT, 5))
    lines = []
    until("the line", lambda: lines.extend(p.poll(base)) or lines)
    assert [text for _, _, text in lines] == [f"state,{CT},5,0"], lines


def test_event_during_the_environment_list_query_gets_a_second_pass(panel):
    p = panel()
    base = p.log_in()
    p.wait_subscribed()
    until("the first replication", lambda: p.page_state(base, CT) == "6")
    p.agent.control("journal", clear=True)
    # The next list query is held until the test releases it; a state
    # change comes meanwhile (the agent's own record changes with it).
    release = p.daemon.config.parent / "release-list-query"
    p.agent.fault("hold", file=str(release), count=1,
                  match={"service": "servergroup", "command": "get_info"})
    p.agent.control("configuration.notify", empty=True)
    p.agent.control("configuration.notify")
    p.agent.wait_journal(lambda e: e.get("command") == "get_info" and e["dir"] == "in",
                         timeout=60)
    changed = scenario()
    for env in changed["environments"]:
        if env["eid"] == CT:
            env["status"] = {"state": 4, "transition": 0}
    p.agent.control("scenario", key="environments", value=changed["environments"])
    p.publish(status_record(CT, 4), names=("env_status_events",))
    # The cache shows the change once the maintainer has taken the event:
    # only then does the held answer go.
    until("the event in the cache", lambda: p.page_state(base, CT) == "4")
    release.touch()

    def queries():
        return [e for e in p.agent.journal(direction="in") if e.get("command") == "get_info"]

    # The replication records each pass; after one that saw no event it
    # asks no more.
    last_pass = re.compile(r": pass 2 stored \d+ environment\(s\), 0 touched meanwhile\.")
    until("the second pass's end", lambda: last_pass.search(p.daemon.log()))
    asked = queries()
    assert len(asked) == 2, ("the second pass saw no event: the replication ends", asked)
    first, second = asked
    assert CT not in first["text"], "the first pass asks for every environment"
    assert CT in second["text"] and NODE not in second["text"], \
        "the second pass asks for the touched environment only"
    until("the cached state", lambda: p.page_state(base, CT) == "4")
