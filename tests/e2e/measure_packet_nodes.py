"""A measuring run for the node bounds (not a test): each packet sent to
the daemon's socket as the front end would, the time to its answer, the
director's and the workers' peak growth, and other users' log-in latency
meanwhile. Run with pytest -s; QORHB_BUILD_DIR picks the build."""

import base64
import json
import os
import threading
import time
import uuid

from conftest import client_packet
from test_web_road import road, status_of, Road  # noqa: F401
from webclient import LinkClosed, WebClient, build_http_request

MARK = "MARK-OF-THE-NODES"


def kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    out.append(int(entry))
            except OSError:
                pass
    return out


def reset_peaks(pids):
    before = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
            before[pid] = kib(pid, "VmRSS")
        except OSError:
            pass
    return before


def growth(before):
    best = 0
    for pid, rss in before.items():
        try:
            best = max(best, kib(pid, "VmHWM") - rss)
        except OSError:
            pass
    return best // 1024


def web_packet(r, head="", inside="", before_data="", get_items=""):
    packet = build_http_request("/cp/", env={"SCRIPT_NAME": "/cp", "HTTP_USER_AGENT": MARK},
                                get={"a": "b"}, access=["clusteruser"],
                                paths={"xsl": str(r.xsl)})
    text = packet.to_text().replace(MARK, inside).replace("<get>", "<get>" + get_items)
    text = text.replace("<data>", before_data + "<data>", 1)
    return packet.msg_id, (head + text).encode()


def xslt_packet(body):
    msg_id = "x-" + uuid.uuid4().hex[:12]
    sheet = base64.b64encode(b'<xsl:stylesheet version="1.0" '
                             b'xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
                             b'<xsl:output method="text"/><xsl:template match="/">'
                             b'<xsl:value-of select="count(//*)"/></xsl:template>'
                             b'</xsl:stylesheet>').decode()
    return msg_id, client_packet(msg_id, f"<process><stylesheet><source>{sheet}</source>"
                                         f"</stylesheet>{body}</process>",
                                 target="xslt").encode()


def cases(r):
    attrs = " ".join(f"a{i}='v'" for i in range(64))
    docbook = ("<!DOCTYPE r [<!ENTITY e '<x/><x/><x/>'>]><r>" + "&e;" * 3_000_000 + "</r>")
    return {
        "3.7M <e/> directly in <get>": web_packet(r, get_items="<e/>" * 3_700_000),
        "2.2M <!----> in a value": web_packet(r, inside="<!---->" * 2_200_000),
        "3M <?a?> in a value": web_packet(r, inside="<?a?>" * 3_000_000),
        "a DTD declaring e, 5M &e;": web_packet(
            r, head="<!DOCTYPE packet [<!ENTITY e '<x/>'>]>", inside="&e;" * 5_000_000),
        "30k elements of 64 attributes": web_packet(r, inside=f"<e {attrs}/>" * 30_000),
        "decoy comment, 3.7M <e/>": web_packet(r, before_data="<!--<data>x</data>-->",
                                               inside="<e/>" * 3_700_000),
        "decoy <x><data/></x>, 3.7M <e/>": web_packet(r, before_data="<x><data/></x>",
                                                      inside="<e/>" * 3_700_000),
        "xslt: 2.2M <!----> in the data part": xslt_packet("<!---->" * 2_200_000),
        "xslt: 3M <?a?> in the data part": xslt_packet("<?a?>" * 3_000_000),
        "xslt: decoy comment, 3.7M <e/>": (lambda m, t: (
            m, t.replace(b"<data>", b"<!--<data>x</data>--><data>", 1)))(
                *xslt_packet("<x>" + "<e/>" * 3_700_000 + "</x>")),
        "xslt: input, DTD and 3M &e;": xslt_packet(
            "<input>" + base64.b64encode(docbook.encode()).decode() + "</input>"),
        "UTF-8 byte-order mark": (lambda m, t: (m, b"\xef\xbb\xbf" + t))(*web_packet(r)),
        "UTF-16": (lambda m, t: (m, t.decode().encode("utf-16")))(*web_packet(r)),
        "EBCDIC declared": (lambda m, t: (
            m, b'<?xml version="1.0" encoding="EBCDIC-US"?>' + t))(*web_packet(r)),
        "DOCTYPE with a non-ASCII letter": (lambda m, t: (
            m, '<!DOCTYPE packet [<!ENTITY e "\u00e9">]>'.encode() + t))(*web_packet(r)),
        "DOCTYPE with a Latin-1 byte": (lambda m, t: (
            m, b'<!DOCTYPE packet [<!ENTITY e "\xe9">]>' + t))(*web_packet(r)),
    }


def answer_of(reply):
    try:
        return str(status_of(reply)[0])
    except AssertionError:
        error = reply.root.find("data/error")
        if error is not None:
            return "error " + (error.findtext("code") or "")
        return "output" if reply.root.find("data/output") is not None else "?"


def test_measure(road):
    r = road()
    r.log_in()  # warm
    director = r.daemon.proc.pid
    results = {}
    for name, (msg_id, text) in cases(r).items():
        pids = children(director)
        workers = reset_peaks(pids)
        lead = reset_peaks([director])
        logins, stop = [], threading.Event()

        def log_ins():
            while not stop.is_set():
                t0 = time.monotonic()
                try:
                    Road.log_in(r)
                except AssertionError:
                    pass
                logins.append(time.monotonic() - t0)

        thread = threading.Thread(target=log_ins)
        thread.start()
        time.sleep(0.3)
        started = time.monotonic()
        with WebClient(str(r.daemon.listener), timeout=60) as client:
            client.send_raw(text + b"\0")
            try:
                reply = client.recv(timeout=60) if name == "UTF-16" else \
                    client.recv_reply(msg_id, timeout=60)
                got = answer_of(reply) + (" (no ID)" if reply.msg_id != msg_id else "")
            except LinkClosed:
                got = "link closed, no answer"
            except TimeoutError:
                got = "no answer in 60 s"
        took = time.monotonic() - started
        time.sleep(0.3)
        stop.set()
        thread.join()
        logins.sort()
        p99 = logins[min(len(logins) - 1, int(len(logins) * 0.99))] if logins else 0
        results[name] = {"answer": got, "seconds": round(took, 2),
                         "worker_MiB": growth(workers), "director_MiB": growth(lead),
                         "login_p99_ms": round(p99 * 1000), "logins": len(logins)}
        print(name, results[name], flush=True)
        time.sleep(1.5)  # the worker's idle turn gives memory back
    out = os.environ.get("MEASURE_OUT")
    if out:
        with open(out, "w") as f:
            json.dump(results, f, indent=1)
