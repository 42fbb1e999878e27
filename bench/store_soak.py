#!/usr/bin/python3
"""Soak of the shared store at cache level 1, run by hand (not in CTest).

A daemon with the xslt operator (8 workers by default) serves a stylesheet
that imports DocBook's html/docbook.xsl and writes a version marker into
<head>; the stylesheet is replaced by rename again and again, 0.05-0.4 s
apart, while many client processes ask for pages. Further clients ask for
a second stylesheet that is never edited. Every answer is compared byte for
byte with xsltproc's output for the version it carries:

  wrong  the page differs from xsltproc's for its version (or carries none)
  stale  the page is right but older than the version renamed in before the
         request was sent
  lost   no page: an error answer, a broken link or a time-out

    bench/store_soak.py [--renames 300] [--clients 40] [--others 8]
                        [--workers 8] [--level 1] [--gap 0.05 0.4]
                        [--edits-in-place] [--keep DIR]

QORHB_BUILD_DIR / QORHB_SOURCE_DIR as for the end-to-end tests. Ends with
one line of counts; exit status 1 when an answer was wrong or lost.
"""

import argparse
import base64
import multiprocessing
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

SOURCE = Path(os.environ.get("QORHB_SOURCE_DIR") or Path(__file__).resolve().parents[1])
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))

from conftest import AgentProcess, DaemonProcess, client_packet, write_daemon_config  # noqa: E402

DOCBOOK = Path("/usr/share/xml/docbook/stylesheet/docbook-xsl")
MARKER = re.compile(rb'<meta name="soak-version" content="([^"]*)"')

PAGE_XSL = """<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="{docbook}"/>
  <xsl:template name="user.head.content">
    <meta name="soak-version" content="{version}"/>
  </xsl:template>
</xsl:stylesheet>
"""


# --synthetic: a much smaller imported stylesheet (compiles in milliseconds),
# so a quick cadence turns versions over hundreds of times a minute.
SYNTHETIC_XSL = """<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html"/>
  <xsl:key name="by-id" match="section" use="@id"/>
  <xsl:template match="/article">
    <html><head><title><xsl:value-of select="articleinfo/title"/></title>
    <xsl:call-template name="user.head.content"/></head>
    <body><div class="toc"><xsl:apply-templates select="section" mode="toc"/></div>
    <xsl:apply-templates select="section"/></body></html>
  </xsl:template>
  <xsl:template name="user.head.content"/>
  <xsl:template match="section" mode="toc">
    <xsl:variable name="title"><xsl:apply-templates select="title" mode="title.markup"/></xsl:variable>
    <dt><xsl:number level="multiple" count="section" format="1.1 "/>
    <a href="#{@id}"><xsl:copy-of select="$title"/></a></dt>
    <xsl:if test="section"><dd><dl><xsl:apply-templates select="section" mode="toc"/></dl></dd></xsl:if>
  </xsl:template>
  <xsl:template match="title" mode="title.markup"><xsl:apply-templates/></xsl:template>
  <xsl:template match="section">
    <div id="{@id}"><h2><xsl:value-of select="key('by-id', @id)/title"/></h2>
    <xsl:apply-templates select="para|section"/></div>
  </xsl:template>
  <xsl:template match="para"><p><xsl:apply-templates/></p></xsl:template>
{extra}
</xsl:stylesheet>
"""


def synthetic(templates=400):
    extra = "".join(f'  <xsl:template match="para[@role=\'r{i}\']" priority="{i % 7}">'
                    f'<p class="r{i}"><xsl:apply-templates/></p></xsl:template>\n'
                    for i in range(templates))
    return SYNTHETIC_XSL.replace("{extra}", extra)


def article(parts=6, sections=4):
    """A DocBook article whose table of contents has a title per section."""
    body = []
    for part in range(1, parts + 1):
        subs = "".join(f'<section id="s{part}-{sub}"><title>Part {part}.{sub}</title>'
                       f"<para>Text of {part}.{sub}.</para></section>"
                       for sub in range(1, sections + 1))
        body.append(f'<section id="s{part}"><title>Part {part}</title>{subs}</section>')
    return ('<?xml version="1.0"?><article><articleinfo><title>Soak</title></articleinfo>'
            + "".join(body) + "</article>")


def page_text(docbook, version):
    return PAGE_XSL.format(docbook=docbook, version=version)


def xsltproc(stylesheet, document):
    return subprocess.run(["xsltproc", str(stylesheet), str(document)], check=True,
                          capture_output=True).stdout


def references(root, document, imported):
    """xsltproc's page for any version: the page of one version with its
    marker replaced (checked against a second version run for real)."""
    probe = root / "probe.xsl"
    outputs = {}
    for version in ("R1", "R22"):
        probe.write_text(page_text(imported, version))
        outputs[version] = xsltproc(probe, document)
    template = outputs["R1"]
    assert template.count(b'content="R1"') == 1, "one marker per page"
    assert template.replace(b'content="R1"', b'content="R22"') == outputs["R22"]
    return lambda version: template.replace(b'content="R1"',
                                            b'content="' + version.encode() + b'"')


def ask(listener, stylesheet, text, timeout):
    from webclient import WebClient
    msg_id = "s-" + uuid.uuid4().hex[:12]
    body = (f"<process><stylesheet><path>{stylesheet}</path></stylesheet>"
            f"<input>{base64.b64encode(text.encode()).decode()}</input></process>")
    with WebClient(str(listener), timeout) as client:
        client.send(client_packet(msg_id, body, target="xslt"))
        reply = client.recv_reply(msg_id, timeout)
    element = reply.root.find("data/output")
    if element is None:
        return None
    return base64.b64decode(element.text or "")


def client(listener, stylesheet, text, stop_at, results):
    """Asks until stop_at; one (sent, received, page or None) per answer."""
    rows = []
    while time.monotonic() < stop_at:
        sent = time.monotonic()
        try:
            page = ask(listener, stylesheet, text, 120.0)
        except Exception:  # a broken link or a time-out: a lost answer
            page = None
        rows.append((sent, time.monotonic(), page))
    results.put((stylesheet, rows))


def renamer(xsl, count, gap, in_place, timeline, imported):
    """Writes versions 1..count of page.xsl (rename, or every fifth in place)
    and records (moment the version is in place, version)."""
    target = xsl / "page.xsl"
    for version in range(1, count + 1):
        time.sleep(random.uniform(*gap))
        text = page_text(imported, f"v{version}")
        if in_place and version % 5 == 0:
            with open(target, "w") as out:
                out.write(text)
        else:
            temporary = xsl / "page.xsl.new"
            temporary.write_text(text)
            os.rename(temporary, target)
        timeline.append((time.monotonic(), version))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--renames", type=int, default=300)
    parser.add_argument("--clients", type=int, default=40)
    parser.add_argument("--others", type=int, default=8)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--level", type=int, default=1)
    parser.add_argument("--gap", type=float, nargs=2, default=(0.05, 0.4))
    parser.add_argument("--edits-in-place", action="store_true")
    parser.add_argument("--synthetic", action="store_true",
                        help="import a small generated stylesheet instead of DocBook's")
    parser.add_argument("--keep", help="work in this directory and keep it")
    args = parser.parse_args()

    root = Path(args.keep or tempfile.mkdtemp(prefix="store-soak-"))
    root.mkdir(parents=True, exist_ok=True)
    document = root / "article.xml"
    text = article()
    document.write_text(text)
    if args.synthetic:
        (root / "toc.xsl").write_text(synthetic())
    expected = references(root, document,
                          root / "toc.xsl" if args.synthetic else DOCBOOK / "html" / "docbook.xsl")
    imported = "toc.xsl" if args.synthetic else "html/docbook.xsl"

    agent = AgentProcess(root / "agent")
    config, listener = write_daemon_config(root / "d", agent.address("unix"), log_level=1)
    xsl = root / "d" / "xsl"
    shutil.rmtree(xsl, ignore_errors=True)
    shutil.copytree(DOCBOOK, xsl)
    if args.synthetic:
        shutil.copy(root / "toc.xsl", xsl / "toc.xsl")
    (xsl / "page.xsl").write_text(page_text(imported, "v0"))
    (xsl / "static.xsl").write_text(page_text(imported, "static"))
    config.write_text(config.read_text()
                      .replace("<cache><level>0</level></cache>",
                               f"<cache><level>{args.level}</level></cache>")
                      .replace("<paths>", f"<paths>\n    <ipc>{root / 'd' / 'ipc'}</ipc>", 1)
                      .replace("</qorhb>", f"<operators><xslt><max_instances>{args.workers}"
                               f"</max_instances><start_instances>{args.workers}"
                               "</start_instances></xslt></operators>\n</qorhb>"))
    daemon = DaemonProcess(config, listener)
    timeline = [(0.0, 0)]
    try:
        for name in ("page.xsl", "static.xsl"):  # both compiled before the clock runs
            ask(listener, name, text, 120.0)
        started = time.monotonic()
        # The clients stop a little after the last rename.
        stop_at = started + args.renames * sum(args.gap) / 2 + 2.0
        results = multiprocessing.Queue()
        processes = [multiprocessing.Process(
            target=client, args=(listener, "page.xsl" if i < args.clients else "static.xsl",
                                 text, stop_at, results))
            for i in range(args.clients + args.others)]
        for process in processes:
            process.start()
        renamer(xsl, args.renames, tuple(args.gap), args.edits_in_place, timeline, imported)
        rows = [results.get() for _ in processes]
        for process in processes:
            process.join()
        elapsed = time.monotonic() - started
        log = daemon.log()
        status = daemon.stop()
    finally:
        daemon.stop()
        agent.stop()

    counts = {"answers": 0, "wrong": 0, "stale": 0, "lost": 0}
    others = {"answers": 0, "wrong": 0, "lost": 0}
    wrong_samples = []
    for stylesheet, client_rows in rows:
        edited = stylesheet == "page.xsl"
        tally = counts if edited else others
        for sent, received, page in client_rows:
            tally["answers"] += 1
            if page is None:
                tally["lost"] += 1
                continue
            found = MARKER.search(page)
            version = found.group(1).decode() if found else None
            if version is None or page != expected(version):
                tally["wrong"] += 1
                if len(wrong_samples) < 5:
                    wrong_samples.append((version, sent, received, len(page)))
                continue
            if edited:
                current = max(v for moment, v in timeline if moment <= sent)
                if version != "v0" and int(version[1:]) < current or \
                        version == "v0" and current > 0:
                    counts["stale"] += 1
    for version, sent, received, length in wrong_samples:
        print(f"wrong: version {version} sent {sent - started:.3f} s, received "
              f"{received - started:.3f} s, {length} bytes", file=sys.stderr)
    died = log.count("has died")
    print(f"level {args.level}, {args.workers} workers, {args.clients}+{args.others} clients, "
          f"{args.renames} renames {args.gap[0]}-{args.gap[1]} s apart, {elapsed:.0f} s: "
          f"edited {counts['answers']} answers, {counts['wrong']} wrong, {counts['stale']} stale, "
          f"{counts['lost']} lost; unedited {others['answers']} answers, {others['wrong']} wrong, "
          f"{others['lost']} lost; {died} worker deaths; daemon exit {status}")
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if counts["wrong"] or counts["lost"] or others["wrong"] or others["lost"] else 0


if __name__ == "__main__":
    sys.exit(main())
