#!/usr/bin/python3
"""Stand-in for the management agent kxagent.

Serves the agent's side of the daemon's agent link on a local socket, TCP,
TLS or standard input and output, from a scenario file, with fault switches
that tests set through a control socket. See docs/standins.md.

    agent.py --listen unix:/run/kxagent.sock [--listen tcp:127.0.0.1:0]
             [--listen tls:127.0.0.1:0 --cert c.pem --key k.pem]
             [--stdio] [--scenario file.json] [--elements elements.tsv]
             [--control unix:/path] [--ready-file path] [-v]
"""

import argparse
import asyncio
import json
import logging
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kxstandin import elements, scenario as scenario_mod  # noqa: E402
from kxstandin.control import Control  # noqa: E402
from kxstandin.faults import FaultError  # noqa: E402
from kxstandin.server import Agent, AgentSetupError, listen, serve_stdio  # noqa: E402

log = logging.getLogger("kxagent-standin")


def parse_args(argv):
    p = argparse.ArgumentParser(prog="agent.py", description="Stand-in management agent.")
    p.add_argument("--listen", action="append", default=[], metavar="ADDRESS",
                   help="unix:PATH, tcp:HOST:PORT or tls:HOST:PORT (repeatable; port 0 picks one)")
    p.add_argument("--stdio", action="store_true",
                   help="serve one link on standard input and output, then exit")
    p.add_argument("--cert", help="certificate (PEM) for tls: listeners")
    p.add_argument("--key", help="private key (PEM) for tls: listeners")
    p.add_argument("--scenario", help="scenario file (JSON); default: an empty scenario")
    p.add_argument("--elements", default=elements.default_table_path(),
                   help="element-ID table (default: src/KXL/elements.tsv of this tree)")
    p.add_argument("--control", metavar="unix:PATH", help="control socket")
    p.add_argument("--ready-file", metavar="PATH",
                   help="write the listening addresses here (JSON) once ready")
    p.add_argument("-v", "--verbose", action="count", default=0)
    args = p.parse_args(argv)
    if not args.listen and not args.stdio:
        p.error("give at least one --listen or --stdio")
    if args.control and not args.control.startswith("unix:"):
        p.error("--control takes unix:PATH")
    return args


def write_ready_file(path, listeners, control):
    info = {"pid": os.getpid(), "listen": [l.description for l in listeners],
            "control": control}
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(info, f)
    os.replace(tmp, path)


async def run(args, agent):
    loop = asyncio.get_running_loop()
    stopped = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stopped.set)

    listeners = []
    control = None
    try:
        for address in args.listen:
            listener = await listen(agent, address, args.cert, args.key)
            listeners.append(listener)
            print(f"kxagent-standin: listening on {listener.description}", file=sys.stderr)
        if args.control:
            control = Control(agent, stopped.set)
            await control.start(args.control[len("unix:"):])
        if args.ready_file:
            write_ready_file(args.ready_file, listeners, args.control)
        if args.stdio:
            stdio = loop.create_task(serve_stdio(agent))
            waiter = loop.create_task(stopped.wait())
            await asyncio.wait({stdio, waiter}, return_when=asyncio.FIRST_COMPLETED)
            waiter.cancel()
            if stdio.done() and stdio.exception() is not None:
                raise stdio.exception()
        else:
            await stopped.wait()
    finally:
        for listener in listeners:
            listener.close()
        if control is not None:
            control.close()
        agent.drop_links()
        agent.service_thread.stop()
    return 0


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    level = logging.WARNING - 10 * args.verbose
    logging.basicConfig(stream=sys.stderr, level=max(level, logging.DEBUG),
                        format="kxagent-standin[%(process)d]: %(message)s")
    try:
        table = elements.ElementTable.load(args.elements)
        scenario = scenario_mod.load(args.scenario) if args.scenario else scenario_mod.empty()
        agent = Agent(table, scenario)
        return asyncio.run(run(args, agent))
    except (elements.TableError, scenario_mod.ScenarioError, AgentSetupError, FaultError,
            ValueError) as e:
        print(f"agent.py: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        print(f"agent.py: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
