"""The live-events page in headless Chromium: the page's script polls the
event watcher through the panel, and a container state change that the
stand-in publishes shows in the page without a reload."""

import urllib.parse

import pytest

from test_browser import browser, log_in  # noqa: F401  (browser is a fixture)
from test_watcher import CT, Panel, status_record

pytest.importorskip("selenium.webdriver")


@pytest.fixture
def panel(tmp_path, start_agent, start_frontend):
    p = Panel(tmp_path / "panel", start_agent, start_frontend)
    yield p
    p.stop()


def test_state_change_shows_in_the_page(panel, browser):  # noqa: F811
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    panel.wait_subscribed()
    log_in(browser, panel.frontend.url + "/")
    base = urllib.parse.urlsplit(browser.current_url)
    page = f"{base.scheme}://{base.netloc}{base.path.rstrip('/')}/watch?eid={CT}"

    # The page shows the state the shared cache holds when it is made: it
    # is loaded again until the replication has filled the cache.
    def shows_the_cached_state(d):
        d.get(page)
        return d.find_element(By.ID, f"state-{CT}").text == "6"

    WebDriverWait(browser, 60, poll_frequency=0.5).until(shows_the_cached_state)
    state = browser.find_element(By.ID, f"state-{CT}")
    # The first poll has opened the session's place in the queue.
    polls = browser.find_element(By.ID, "polls")
    WebDriverWait(browser, 60).until(lambda d: int(polls.text) >= 1)

    panel.publish(status_record(CT, 3))
    WebDriverWait(browser, 60).until(lambda d: state.text == "3")
    log = browser.find_element(By.ID, "log").text
    assert f"state,{CT},3,0" in log, log
