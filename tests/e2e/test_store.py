"""The shared document store of a running daemon at cache levels 1 and 2:
its heap is mapped at the fixed address, its files and semaphores are
private to the daemon, a second daemon on the same files is refused while
the first keeps serving, SIGTERM leaves no segment, semaphore set or mapping
behind, the xslt operator's workers share stylesheets and documents, and
every worker reads stylesheets that lie in heaps added after it was
forked."""
from concurrent.futures import ThreadPoolExecutor
import base64
import os
import re
import shutil
import subprocess
import threading
import time
import uuid
from pathlib import Path

import pytest

from conftest import DaemonProcess, client_packet, daemon_binary, write_daemon_config

HEAP_BASE = 0x80000000


def ftok(path, proj=0):
    st = os.stat(path)
    return (st.st_ino & 0xFFFF) | ((st.st_dev & 0xFF) << 16) | ((proj & 0xFF) << 24)


def sysvipc(kind):
    """Rows of /proc/sysvipc/<kind> as dictionaries by column name."""
    lines = Path(f"/proc/sysvipc/{kind}").read_text().splitlines()
    names = lines[0].split()
    return [dict(zip(names, line.split())) for line in lines[1:]]


def store_config(directory, agent_address, service=None, level=1, workers=None):
    """A daemon configuration at a shared cache level whose store lies in
    directory/ipc; workers: the xslt pool's size, all started at once (None:
    no xslt worker is started). No webcp worker is started: these tests
    send nothing to webcp."""
    config, listener = write_daemon_config(directory, agent_address, service=service)
    text = config.read_text()
    text = text.replace("<cache><level>0</level></cache>",
                        f"<cache><level>{level}</level></cache>")
    xslt = (f"<max_instances>{workers}</max_instances><start_instances>{workers}"
            "</start_instances>" if workers is not None else "<start_instances>0</start_instances>")
    text = text.replace("</qorhb>", "<operators><webcp><start_instances>0</start_instances>"
                        f"</webcp><xslt>{xslt}</xslt></operators>\n</qorhb>")
    config.write_text(text)
    return config, listener


def heap_mapped(pid):
    """The heaps are mapped at the fixed address from memory, not from a
    file on disk."""
    for line in Path(f"/proc/{pid}/maps").read_text().splitlines():
        start = int(line.split("-", 1)[0], 16)
        if start == HEAP_BASE and "/memfd:qorhb-store" in line:
            return True
    return False


@pytest.fixture(params=[1, 2], ids=["level1", "level2"])
def store_daemon(request, tmp_path, agent):
    if not daemon_binary().exists():
        pytest.skip(f"{daemon_binary()} is not built")
    config, listener = store_config(tmp_path / "first", agent.address("unix"),
                                    level=request.param)
    daemon = DaemonProcess(config, listener)
    yield daemon, tmp_path
    daemon.stop()


def test_store_is_private_refuses_a_second_daemon_and_leaves_nothing(store_daemon, agent):
    daemon, tmp_path = store_daemon
    ipc = tmp_path / "first" / "ipc"
    pid = daemon.proc.pid
    assert heap_mapped(pid), daemon.log()
    for name in ("KXCPCON_XsltCache.shm", "KXCPCON_XsltCache.mutex"):
        assert (ipc / name).stat().st_mode & 0o777 == 0o600
    sem_key = ftok(ipc / "KXCPCON_XsltCache.mutex")
    sems = [row for row in sysvipc("sem") if int(row["key"]) == sem_key]
    assert len(sems) == 1 and int(sems[0]["perms"], 8) & 0o777 == 0o600
    segments = [row for row in sysvipc("shm") if row["cpid"] == str(pid)]
    assert len(segments) == 1 and int(segments[0]["perms"], 8) & 0o777 == 0o600

    # A second daemon on the same store files stops before touching them.
    config2, _ = store_config(tmp_path / "second", agent.address("unix"))
    text = config2.read_text().replace(str(tmp_path / "second" / "ipc"), str(ipc))
    config2.write_text(text)
    second = subprocess.run([str(daemon_binary()), "-F", "-f", str(config2)],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                            start_new_session=True)
    assert second.returncode != 0
    log = "".join(p.read_text(errors="replace")
                  for p in (tmp_path / "second" / "log").glob("*.log"))
    assert "is in use by another process" in log
    # The refusal names the process that holds the store, on standard error
    # too (where whoever started the daemon sees it).
    stderr = second.stderr.decode(errors="replace")
    held = re.search(r"is in use by another process \(pid ([0-9, ]+)\)", stderr)
    assert held, stderr
    assert str(pid) in held.group(1).split(", "), stderr
    assert heap_mapped(pid)
    assert daemon.proc.poll() is None and daemon._listening()  # the first one still serves
    assert len([row for row in sysvipc("sem") if int(row["key"]) == sem_key]) == 1

    assert daemon.stop() == 0, daemon.log()
    assert not [row for row in sysvipc("sem") if int(row["key"]) == sem_key]
    assert not [row for row in sysvipc("shm") if row["cpid"] == str(pid)]


MAIN_XSL = """<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:qy="{ns}" extension-element-prefixes="qy">
  <qy:include href="rows.xsl"/>
  <xsl:output method="xml" indent="no"/>
  <xsl:key name="by-kind" match="item" use="@kind"/>
  <xsl:template match="/list">
    <page><xsl:apply-templates select="key('by-kind', 'fruit')"/></page>
  </xsl:template>
</xsl:stylesheet>
"""

ROWS_XSL = """<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="item"><row><xsl:value-of select="."/></row></xsl:template>
</xsl:stylesheet>
"""

ITEMS = ("<list><item kind='fruit'>pear</item><item kind='nut'>hazel</item>"
         "<item kind='fruit'>fig</item></list>")


def panel_namespace():
    base = re.search(r'#define XSL_NS_BASE "([^"]+)"',
                     Path(__file__).parents[2].joinpath("src/transform/XSLNamespaces.h").read_text())
    assert base, "the panel's namespace"
    return base.group(1) + "/xsl/cp"


def process(daemon, stylesheet, document, timeout=60.0, raw=False):
    """The xslt operator's output of stylesheet (a path in the xsl
    directory) on document (text); bytes when raw."""
    msg_id = "x-" + uuid.uuid4().hex[:12]
    body = (f"<process><stylesheet><path>{stylesheet}</path></stylesheet>"
            f"<input>{base64.b64encode(document.encode()).decode()}</input></process>")
    with daemon.webclient(timeout) as client:
        client.send(client_packet(msg_id, body, target="xslt"))
        reply = client.recv_reply(msg_id, timeout)
    element = reply.root.find("data/output")
    assert element is not None, reply.to_text()
    output = base64.b64decode(element.text or "")
    return output if raw else output.decode()


def xsltproc(stylesheet, document):
    return subprocess.run(["xsltproc", str(stylesheet), str(document)], check=True,
                          capture_output=True, text=True).stdout


@pytest.fixture
def needs_xsltproc():
    if not daemon_binary().exists():
        pytest.skip(f"{daemon_binary()} is not built")
    if shutil.which("xsltproc") is None:
        pytest.skip("xsltproc is not installed")


@pytest.mark.parametrize("level", [1, 2])
def test_shared_levels_serve_the_xslt_operator_from_every_worker(tmp_path, agent, level,
                                                                  needs_xsltproc):
    """A stylesheet with a qy:include and a key, compiled once into the store,
    gives the workers the output of xsltproc on the same files (the include
    written as an import); at level 1 a changed file is compiled again, at
    level 2 the first version stays."""
    ns = panel_namespace()
    config, listener = store_config(tmp_path / "d", agent.address("unix"), level=level,
                                    workers=3)
    xsl = tmp_path / "d" / "xsl"
    xsl.mkdir(parents=True, exist_ok=True)
    (xsl / "main.xsl").write_text(MAIN_XSL.replace("{ns}", ns))
    (xsl / "rows.xsl").write_text(ROWS_XSL)
    plain = tmp_path / "plain.xsl"
    plain.write_text(MAIN_XSL.replace("{ns}", ns).replace(
        '<qy:include href="rows.xsl"/>', f'<xsl:import href="{xsl / "rows.xsl"}"/>'))
    (tmp_path / "in.xml").write_text(ITEMS)
    expected = xsltproc(plain, tmp_path / "in.xml")
    daemon = DaemonProcess(config, listener)
    try:
        # Six requests at once, served by whichever workers are idle (the
        # first to come compiles into the store, the others read it).
        with ThreadPoolExecutor(max_workers=6) as pool:
            outputs = list(pool.map(lambda _: process(daemon, "main.xsl", ITEMS), range(6)))
        assert outputs == [expected] * 6, daemon.log()
        # A changed included file: the store checks the stamp of the file it
        # was asked for, so the served stylesheet stays as it was compiled...
        (xsl / "rows.xsl").write_text(ROWS_XSL.replace("<row>", "<line>")
                                      .replace("</row>", "</line>"))
        assert process(daemon, "main.xsl", ITEMS) == expected, daemon.log()
        # ...until the including file changes: level 1 compiles it again,
        # with what its include holds now; level 2 keeps the first compile.
        (xsl / "main.xsl").write_text(MAIN_XSL.replace("{ns}", ns).replace(
            "'fruit'", "'nut'"))
        changed = process(daemon, "main.xsl", ITEMS)
        if level == 1:
            assert changed == expected.replace("pear", "hazel").replace(
                "<row>fig</row>", "").replace("row>", "line>"), changed
        else:
            assert changed == expected, changed
        assert daemon.stop() == 0, daemon.log()
    finally:
        daemon.stop()


# A stylesheet that imports another and carries its version in the page,
# replaced by rename again and again while several workers transform it:
# every page must be xsltproc's page of the version it carries. The import
# takes the first node of unions, which libxml2 optimises by swapping the
# union's operands in the compiled expression while it runs.
VERSIONED_XSL = """<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="{imported}"/>
  <xsl:template name="marker"><meta version="{version}"/></xsl:template>
</xsl:stylesheet>
"""

IMPORTED_XSL = """<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" indent="no"/>
  <xsl:template name="marker"/>
  <xsl:template match="/book">
    <page><xsl:call-template name="marker"/>
      <xsl:for-each select="//section">
        <a href="#{@id}"><xsl:value-of select="(info/title|title)[1]"/></a>
        <b><xsl:value-of select="(title|info/title|@id)[last()]"/></b>
      </xsl:for-each>
    </page>
  </xsl:template>
</xsl:stylesheet>
"""


def book():
    sections = "".join(
        f'<section id="s{i}-{j}">' + (f"<info><title>Info {i}.{j}</title></info>" if j % 2 else "")
        + f"<title>Part {i}.{j}</title></section>" for i in range(1, 6) for j in range(1, 5))
    return f"<book><section id='s0'>{sections}</section></book>"


def test_pages_of_a_renamed_stylesheet_match_their_version(tmp_path, agent, needs_xsltproc):
    config, listener = store_config(tmp_path / "d", agent.address("unix"), level=1, workers=4)
    xsl = tmp_path / "d" / "xsl"
    xsl.mkdir(parents=True, exist_ok=True)
    (xsl / "toc.xsl").write_text(IMPORTED_XSL)
    document = tmp_path / "book.xml"
    document.write_text(book())
    probe = tmp_path / "probe.xsl"
    probe.write_text(VERSIONED_XSL.format(imported=xsl / "toc.xsl", version="REF"))
    reference = xsltproc(probe, document)
    assert reference.count('version="REF"') == 1 and "Info 1.1" in reference

    def page_of(version):
        return reference.replace('version="REF"', f'version="{version}"')

    def publish(version):
        fresh = xsl / "page.xsl.new"
        fresh.write_text(VERSIONED_XSL.format(imported="toc.xsl", version=version))
        os.rename(fresh, xsl / "page.xsl")

    publish("v0")
    text = document.read_text()
    daemon = DaemonProcess(config, listener)
    try:
        assert process(daemon, "page.xsl", text) == page_of("v0"), daemon.log()
        # The clients ask for 4 s at least, and on until the stylesheet has
        # been replaced more than 20 times and more than 50 pages came
        # (however slow the machine is), or until a client fails.
        least = time.monotonic() + 4.0
        done = threading.Event()
        served = []  # one entry per page, from every client

        def client(_):
            pages = []
            try:
                while not done.is_set():
                    pages.append(process(daemon, "page.xsl", text))
                    served.append(1)
            finally:
                done.set()
            return pages

        with ThreadPoolExecutor(max_workers=8) as pool:
            futures = [pool.submit(client, i) for i in range(8)]
            version = 0
            while not done.is_set() and (time.monotonic() < least or version <= 20
                                         or len(served) <= 50):
                version += 1
                publish(f"v{version}")
                time.sleep(0.03 + 0.02 * (version % 3))
            done.set()
            pages = [page for future in futures for page in future.result()]
        assert version > 20 and len(pages) > 50, (version, len(pages))
        for page in pages:
            found = re.search(r'version="(v[0-9]+)"', page)
            assert found and page == page_of(found.group(1)), page
        assert "has died" not in daemon.log()
        assert daemon.stop() == 0, daemon.log()
    finally:
        daemon.stop()


# key() over a document the stylesheet reads with qy:document: at the shared
# levels the document lives in the store and every request of every worker
# reads the same tree, which must be registered with each transformation for
# the key to find its nodes.
KEYED_DOCUMENT_XSL = """<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:qy="{ns}" exclude-result-prefixes="qy">
  <xsl:output method="xml" indent="no"/>
  <xsl:key name="by-kind" match="item" use="@kind"/>
  <xsl:param name="kind" select="string(/want/@kind)"/>
  <xsl:template match="/">
    <page>
      <xsl:for-each select="{document}">
        <xsl:for-each select="key('by-kind', $kind)"><row><xsl:value-of select="."/></row></xsl:for-each>
        <count><xsl:value-of select="count(key('by-kind', 'nut'))"/></count>
      </xsl:for-each>
    </page>
  </xsl:template>
</xsl:stylesheet>
"""


@pytest.mark.parametrize("level", [1, 2])
def test_key_over_a_shared_document_of_the_documents_container(tmp_path, agent, level,
                                                               needs_xsltproc):
    config, listener = store_config(tmp_path / "d", agent.address("unix"), level=level,
                                    workers=2)
    xsl = tmp_path / "d" / "xsl"
    etc = tmp_path / "d" / "etc"
    xsl.mkdir(parents=True, exist_ok=True)
    etc.mkdir(parents=True, exist_ok=True)
    (etc / "items.xml").write_text(ITEMS)
    (xsl / "keyed.xsl").write_text(KEYED_DOCUMENT_XSL.replace("{ns}", panel_namespace())
                                   .replace("{document}", "qy:document('items.xml')"))
    plain = tmp_path / "plain.xsl"
    plain.write_text(KEYED_DOCUMENT_XSL.replace("{ns}", panel_namespace())
                     .replace("{document}", f"document('{etc / 'items.xml'}')"))
    daemon = DaemonProcess(config, listener)
    try:
        # Both workers, each several times over its cached copy, with keys of
        # different values (a key table built once must not stick to one).
        for kind in ("fruit", "nut", "fruit", "stone", "nut", "fruit"):
            want = tmp_path / "want.xml"
            want.write_text(f"<want kind='{kind}'/>")
            expected = xsltproc(plain, want)
            assert "<row>" in expected or kind == "stone"
            assert process(daemon, "keyed.xsl", want.read_text()) == expected, daemon.log()
        assert daemon.stop() == 0, daemon.log()
    finally:
        daemon.stop()


DOCBOOK_XSL = Path("/usr/share/xml/docbook/stylesheet/docbook-xsl")
ARTICLE = Path(__file__).parents[2] / "tests" / "data" / "docbook" / "article.xml"


def compile_stylesheet(daemon, stylesheet):
    msg_id = "c-" + uuid.uuid4().hex[:12]
    with daemon.webclient(120.0) as client:
        client.send(client_packet(msg_id, f"<compile><stylesheet><path>{stylesheet}</path></stylesheet></compile>",
                                  target="xslt"))
        reply = client.recv_reply(msg_id, 120.0)
    assert reply.root.find("data/ok") is not None, reply.to_text()


def test_every_worker_reads_stylesheets_in_heaps_added_after_it_was_forked(tmp_path, agent,
                                                                          needs_xsltproc):
    """DocBook's html, xhtml and fo stylesheets fill more than one heap; then
    many clients at once have the workers (all forked before those heaps
    came into use) compile and apply stylesheets not loaded before; each
    answer equals xsltproc's and no worker dies."""
    if not DOCBOOK_XSL.exists():
        pytest.skip("docbook-xsl is not installed")
    config, listener = store_config(tmp_path / "d", agent.address("unix"), level=2, workers=6)
    xsl = tmp_path / "d" / "xsl"
    shutil.rmtree(xsl, ignore_errors=True)
    shutil.copytree(DOCBOOK_XSL, xsl)
    article = ARTICLE.read_text()
    fresh = ["xhtml-1_1/docbook.xsl", "html/profile-docbook.xsl", "xhtml/profile-docbook.xsl"]
    expected = {}
    for name in fresh:
        expected[name] = subprocess.run(["xsltproc", "--xinclude", str(xsl / name), str(ARTICLE)],
                                        check=True, capture_output=True).stdout
    daemon = DaemonProcess(config, listener)
    try:
        for name in ("html/docbook.xsl", "xhtml/docbook.xsl", "fo/docbook.xsl"):
            compile_stylesheet(daemon, name)
        assert "the shared heap grows to 2 of" in daemon.log(), daemon.log()
        requests = [fresh[i % len(fresh)] for i in range(12)]
        with ThreadPoolExecutor(max_workers=12) as pool:
            outputs = list(pool.map(lambda name: process(daemon, name, article, 120.0, True),
                                    requests))
        for name, output in zip(requests, outputs):
            assert output == expected[name], name
        assert "has died" not in daemon.log(), daemon.log()
        assert daemon.stop() == 0, daemon.log()
    finally:
        daemon.stop()


@pytest.mark.parametrize("level", [1, 2])
def test_concurrent_first_requests_compile_a_stylesheet_once(tmp_path, agent, level,
                                                            needs_xsltproc):
    """Many clients at once ask the workers for one stylesheet none has: its
    file is read (compiled) once for all of them; at level 1 an edit of the
    file costs one compile more, again for all of them."""
    if not DOCBOOK_XSL.exists():
        pytest.skip("docbook-xsl is not installed")
    config, listener = store_config(tmp_path / "d", agent.address("unix"), level=level,
                                    workers=6)
    xsl = tmp_path / "d" / "xsl"
    shutil.rmtree(xsl, ignore_errors=True)
    shutil.copytree(DOCBOOK_XSL, xsl)
    main = xsl / "html" / "docbook.xsl"
    expected = subprocess.run(["xsltproc", "--xinclude", str(main), str(ARTICLE)], check=True,
                              capture_output=True).stdout
    article = ARTICLE.read_text()
    record = f"loading of XML document '{main}'"
    daemon = DaemonProcess(config, listener)
    try:
        edits = 2 if level == 1 else 1
        for edit in range(edits):
            if edit > 0:
                stamp = main.stat().st_mtime + 10
                os.utime(main, (stamp, stamp))
            with ThreadPoolExecutor(max_workers=12) as pool:
                outputs = list(pool.map(
                    lambda _: process(daemon, "html/docbook.xsl", article, 120.0, True),
                    range(12)))
            assert all(output == expected for output in outputs)
            # (the log may show a record in more than one file) A waiter whose
            # wait for the loader ran out loads the file for itself and says
            # so: on a crowded machine that is one load more, named.
            lines = set(daemon.log().splitlines())
            loads = {line for line in lines if record in line}
            alone = {line for line in lines if f"loading {main} " in line or
                     f"did not load {main} " in line}
            assert edit + 1 <= len(loads) <= edit + 1 + len(alone), (loads, alone)
        assert daemon.stop() == 0, daemon.log()
    finally:
        daemon.stop()
