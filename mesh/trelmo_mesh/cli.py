"""The mesh lab: many trelmo systems on one machine, each on a real kernel
bridge running the kernel's spanning tree, linked by backhaul links whose rates
the lab chooses, and a report of the tree the kernels build.

    mesh [options] TOPOLOGY.json
    mesh [options] --random N --seed S
    mesh [options] --report FILE

Every node is a network namespace with a bridge br-lan (STP on, the gateway
with the lowest priority), a Wi-Fi radio port wl0 and one veth port per
backhaul link, named wds0.J for the link to node J so that trelmo takes it for
a WDS link. Each node runs its own broker (tovixd), store file, wireless-eventd
and trelmo, the routing back end on the kernel bridge and the wireless back end
simulated from the node's own state file. A run without trelmo gives the tree
of the kernel's default costs (100 for every Wi-Fi port). Everything the lab
starts it stops, and it removes every namespace it made, also when it is
interrupted (SIGINT, SIGTERM, SIGHUP).
"""

import argparse
import json
import os
import signal

from . import lab
from .benchmark import report, write_report
from .common import (Interrupted, LabError, RUN_DEFAULT, RUN_FOLLOW, RUN_ORDER, RUN_TITLES,
                     RUN_TRELMO, log, on_signal)
from .faults import add_fault_phases
from .lab import clean_stale, unavailable_reason, which
from .model import Rates
from .report import text_report, write_outputs
from .topology import load_topology, random_topology
from .watch import run_all


def parse_args(argv):
    p = argparse.ArgumentParser(prog="mesh", description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("topology", nargs="?", help="topology file (JSON)")
    p.add_argument("--random", type=int, metavar="N", help="a random connected mesh of N nodes")
    p.add_argument("--seed", type=int, default=1, help="seed of --random (default 1)")
    p.add_argument("--build", default=os.environ.get("TRELMO_BUILD", "build/release"),
                   help="the built tree (default build/release)")
    p.add_argument("--runs", default=None,
                   help="comma-separated: trelmo, follow, early, early-follow, default "
                        "(default: trelmo,default, and follow when the topology changes rates)")
    p.add_argument("--out", help="folder for the report, the SVGs, the JSON and the logs")
    p.add_argument("--json", help="write the results as JSON to this file")
    p.add_argument("--interval", type=int, default=100, help="trelmo's sampling interval, ms")
    p.add_argument("--size", type=int, default=5, help="samples kept per port")
    p.add_argument("--minimum", type=int, default=3, help="samples before a mean is formed")
    p.add_argument("--settle", type=float, default=3.0,
                   help="seconds without any change that count as stable (default 3)")
    p.add_argument("--timeout", type=float, default=120.0,
                   help="longest wait for each phase to settle, seconds (default 120)")
    p.add_argument("--poll", type=float, default=0.2, help="seconds between readings")
    p.add_argument("--max-age", type=int, metavar="S",
                   help="the bridges' max age, s (default: the number of nodes + 4, 6 to 40)")
    p.add_argument("--timers", choices=("lab", "device"), default="lab",
                   help="lab: forward delay 2 s, hello 1 s, --max-age; device: forward delay "
                        "15 s, hello 2 s, max age 20 s (default lab)")
    p.add_argument("--fail-node", metavar="NODE|auto",
                   help="after the start, the node fails (its links down) and then returns; "
                        "auto: the node of the best tree with the most nodes below it whose "
                        "failure leaves the others a way to the gateway")
    p.add_argument("--fail-link", metavar="A,B|auto",
                   help="then the backhaul A-B fails and returns; auto: the link of the best "
                        "tree with the most nodes below it that leaves every node a way")
    p.add_argument("--flap", metavar="A,B|auto",
                   help="then the link A-B flaps between its own rate and its table's lowest "
                        "every --flap-every s for --flap-for s; auto as --fail-link")
    p.add_argument("--traffic", type=int, metavar="S", default=0,
                   help="shape each backhaul veth to its link's UDP rate (tc tbf) and, at the "
                        "end, send a UDP flow of S seconds from each node to the gateway "
                        "(iperf3), one node at a time")
    p.add_argument("--flap-every", type=float, default=10.0, help="seconds (default 10)")
    p.add_argument("--flap-for", type=float, default=120.0, help="seconds (default 120)")
    p.add_argument("-v", "--verbose", action="store_true", help="log every change as it happens")
    p.add_argument("--write-topology", metavar="FILE", help="write the topology used as JSON")
    p.add_argument("--report", metavar="FILE",
                   help="benchmark: random meshes with trelmo and default costs; the figures go "
                        "into a section of FILE (- for standard output)")
    p.add_argument("--report-meshes", type=int, default=20)
    p.add_argument("--report-nodes", type=int, default=16)
    p.add_argument("--report-big", type=int, default=48)
    p.add_argument("--report-jobs", type=int, default=4, help="meshes run at the same time")
    p.add_argument("--report-runs", default="trelmo,early,default",
                   help="the runs of each mesh (default trelmo,early,default)")
    p.add_argument("--report-tag", default="",
                   help="names the section of FILE, so that one file holds several reports")
    p.add_argument("--report-keep", metavar="FILE",
                   help="appends each mesh's figures to FILE as a JSON line")
    p.add_argument("--report-from", metavar="FILE",
                   help="writes the report from the JSON lines of --report-keep, runs nothing")
    p.add_argument("--clean", action="store_true",
                   help="remove the namespaces of labs that no longer run, and nothing else")
    args = p.parse_args(argv)
    if args.clean:
        return args
    if args.report is None and (args.topology is None) == (args.random is None):
        p.error("give a topology file or --random N")
    if args.flap_every <= 0 or args.flap_for <= 0:
        p.error("--flap-every and --flap-for are above 0")
    if args.interval < 10 or args.size < 1 or args.minimum < 1:
        p.error("--interval is at least 10 ms, --size and --minimum at least 1")
    return args


def main(argv):
    args = parse_args(argv)
    why = unavailable_reason()
    if why:
        log(f"mesh: {why}")
        return 77
    # The lab's commands run these programs, found once here.
    lab.IP = which("ip")
    if args.traffic:
        lab.TC = which("tc")
        lab.IPERF3 = which("iperf3")
    if args.clean:
        return clean_stale()
    args.build = os.path.abspath(args.build)
    for prog in ("daemon/trelmo", "platform/tovix/tovixd", "platform/tovix/tovix",
                 "platform/eventd/wireless-eventd", "mesh/mesh_rates"):
        if not os.access(os.path.join(args.build, prog), os.X_OK):
            log(f"mesh: {args.build}/{prog} is missing; build first (./dev build)")
            return 1
    settings = {"interval": args.interval, "size": args.size, "minimum": args.minimum,
                "settle": args.settle, "timeout": args.timeout, "poll": args.poll,
                "verbose": args.verbose, "timers": args.timers, "traffic": args.traffic,
                "max_age": 100 * args.max_age if args.max_age else None}
    if args.report and args.report_from:
        with open(args.report_from) as f:
            figures = [json.loads(line) for line in f if line.strip()]
        return write_report(args.report, figures, settings, args.report_tag)
    rates_tables = Rates(args.build)
    if args.report:
        return report(args, rates_tables, settings)
    topo = load_topology(args.topology) if args.topology else \
        random_topology(args.random, args.seed, rates_tables)
    add_fault_phases(topo, args, rates_tables)
    if args.write_topology:
        with open(args.write_topology, "w") as f:
            json.dump(topo.to_json(), f, indent=1)
    if args.runs:
        kinds = [k.strip() for k in args.runs.split(",") if k.strip()]
        bad = [k for k in kinds if k not in RUN_TITLES]
        if bad:
            log(f"mesh: unknown run {bad[0]!r}: {', '.join(RUN_ORDER)}")
            return 2
    else:
        kinds = [RUN_TRELMO] + ([RUN_FOLLOW] if topo.changes else []) + [RUN_DEFAULT]
    results = run_all(topo, rates_tables, args.build, kinds, settings, args.out)
    text = text_report(topo, results, rates_tables.udp)
    print(text)
    doc = {"topology": topo.to_json(), "settings": settings, "runs": results}
    if args.json:
        with open(args.json, "w") as f:
            json.dump(doc, f, indent=1)
    if args.out:
        pictures = write_outputs(topo, results, rates_tables.udp, args.out)
        with open(os.path.join(args.out, "report.txt"), "w") as f:
            f.write(text + "\n")
        with open(os.path.join(args.out, "results.json"), "w") as f:
            json.dump(doc, f, indent=1)
        log(f"mesh: report, results.json and {len(pictures)} pictures in {args.out}")
    return 0


def command(argv):
    """The mesh command: main with the signals that stop a lab caught, and
    the lab's errors said in one line. Returns the exit status."""
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    try:
        return main(argv)
    except Interrupted as e:
        # The labs have been stopped and removed on the way out.
        log(f"mesh: stopped by {e}; everything it started is stopped and removed")
        return 130
    except LabError as e:
        log(f"mesh: {e}")
        return 1
