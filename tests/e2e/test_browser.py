"""The panel in a real browser: headless Chromium (Debian's chromium and
chromium-driver, driven by python3-selenium) opens the front end, logs in
through the form, sees the list of environments, follows a link and stays
logged in, and logs out. A screenshot of the list page is saved in the
build tree (web_list.png). The toolbar page shows the infrastructure in its
navigation bar and disables the buttons the agent's grant table denies
(web_toolbar.png)."""

import shutil
import tempfile

import pytest

from conftest import BUILD_DIR, SOURCE_DIR
from test_web_road import BUNDLED, PASSWORD, USER, road  # noqa: F401  (road is a fixture)

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

webdriver = pytest.importorskip("selenium.webdriver")


def chromium_flags(profile):
    return ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--window-size=1200,900", f"--user-data-dir={profile}"]


@pytest.fixture
def browser():
    if not (shutil.which(CHROMIUM) and shutil.which(CHROMEDRIVER)):
        pytest.skip("chromium or chromedriver is not installed")
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    profile = tempfile.mkdtemp(prefix="qorhb-chromium-")
    options = Options()
    options.binary_location = CHROMIUM
    for flag in chromium_flags(profile):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(60)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def log_in(browser, url):
    """Logs in through the form at url and waits for the page behind it (a
    click may return before the browser has followed the answer)."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    browser.get(url)
    browser.find_element(By.NAME, "LoginUser").send_keys(USER)
    browser.find_element(By.NAME, "LoginPass").send_keys(PASSWORD)
    browser.find_element(By.ID, "login-submit").click()
    WebDriverWait(browser, 60).until(lambda d: "/wnd," in d.current_url)


def test_log_in_browse_and_log_out(road, browser):  # noqa: F811
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    r = road()
    log_in(browser, r.frontend.url + "/")

    table = browser.find_element(By.ID, "environments")
    for env in BUNDLED["environments"]:
        assert env["name"] in table.text
    assert "/wnd," in browser.current_url
    BUILD_DIR.mkdir(parents=True, exist_ok=True)
    assert browser.save_screenshot(str(BUILD_DIR / "web_list.png"))

    # a link of the list keeps the window key, so the session holds (the
    # click may return before the browser has loaded the page it leads to)
    link = table.find_element(By.TAG_NAME, "a")
    eid = link.get_attribute("href").split("eid=")[1]
    link.click()
    WebDriverWait(browser, 60).until(
        lambda d: d.find_elements(By.ID, "eid") or d.find_elements(By.ID, "login"))
    assert "/wnd," in browser.current_url
    assert browser.find_elements(By.ID, "login") == []
    assert browser.find_element(By.ID, "eid").text == eid
    assert browser.find_element(By.ID, "user").text == USER

    # logging out ends the agent's session: the page asked for before, with
    # its window key and the old ticket still in the cookie, asks for a log-in
    page_with_key = browser.current_url
    browser.find_element(By.ID, "logout").click()
    WebDriverWait(browser, 60).until(lambda d: d.find_elements(By.ID, "login"),
                                     "no log-in form after the log-out")
    browser.get(page_with_key)
    assert browser.find_elements(By.ID, "login"), browser.page_source


def test_toolbar_buttons_the_grant_table_denies_are_disabled(road, browser):  # noqa: F811
    from selenium.webdriver.common.by import By
    r = road()
    etc = r.daemon.config.parent / "etc"
    shutil.copy(SOURCE_DIR / "standins" / "etc" / "credentials.xml", etc / "credentials.xml")
    node = "8c3e7755-d5d1-2b4f-ba73-e73f13c140d6"
    # administrators may read and write on the node, but not "admin"
    r.agent.control("scenario", key="rights", value=[
        {"sid": "S-1-5-32-10", "scope": node, "names": ["Log in to RL Hubward", "read", "write"]}])
    log_in(browser, r.frontend.url + "/")
    base = browser.current_url.split("/wnd,")[0] + "/wnd," + \
        browser.current_url.split("/wnd,")[1].split("/")[0]
    browser.get(base + "/toolbar")

    assert browser.find_element(By.ID, "node").text == node
    navbar = browser.find_element(By.ID, "navbar")
    assert node in [a.text for a in navbar.find_elements(By.TAG_NAME, "a")]
    enabled = {b.get_attribute("id"): b.is_enabled()
               for b in browser.find_element(By.ID, "toolbar").find_elements(By.TAG_NAME, "button")}
    assert enabled == {"tb-view": True, "tb-start": True, "tb-stop": True,
                       "tb-destroy": False, "tb-backup": False}, browser.page_source
    BUILD_DIR.mkdir(parents=True, exist_ok=True)
    assert browser.save_screenshot(str(BUILD_DIR / "web_toolbar.png"))
