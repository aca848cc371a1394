"""The benchmark: many random meshes, each with trelmo and with default costs."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from .common import COMMAND, LabError, RUN_COLUMNS, RUN_DEFAULT, RUN_ORDER, log, signals_held


def phase_figures(ph):
    s = ph["summary"]
    return {"kind": ph.get("kind", "start"),
            "stable_s": None if not ph["stable"] else ph["stable_at"] - ph["start"],
            "tree_changes": ph["tree_changes"], "share": s["share"],
            "near_share": s["near_share"], "ratio": s["ratio"],
            "least_cost_share": s["least_cost_share"], "cut_off_node_s": ph["cut_off_node_s"],
            "moving_port_s": ph["listening_learning_port_s"], "flap": ph.get("flap"),
            "affected": None if ph.get("affected") is None else len(ph["affected"])}


def mesh_figures(n, seed, links, results):
    """Per run: the figures of each phase, and the processes'."""
    runs = {}
    for kind, res in results.items():
        f = res["figures"]
        runs[kind] = {"phases": [phase_figures(ph) for ph in res["phases"]],
                      "cpu_share": f.get("trelmo_cpu_share"), "cpu_s": f.get("trelmo_cpu_s"),
                      "peak_kib": f.get("trelmo_peak_kib"), "run_s": f.get("run_s")}
    return {"nodes": n, "seed": seed, "links": links, "runs": runs}


def report_argv(args, settings, n, seed, out):
    argv = [sys.executable, COMMAND, "--build", args.build,
            "--random", str(n), "--seed", str(seed), "--runs", args.report_runs,
            "--json", out, "--interval", str(settings["interval"]),
            "--size", str(settings["size"]), "--minimum", str(settings["minimum"]),
            "--timeout", str(settings["timeout"]), "--timers", settings["timers"]]
    if settings.get("max_age"):
        argv += ["--max-age", str(settings["max_age"] // 100)]
    for opt in ("fail_node", "fail_link", "flap"):
        value = getattr(args, opt)
        if value:
            argv += [f"--{opt.replace('_', '-')}", value]
    if args.flap:
        argv += ["--flap-every", str(args.flap_every), "--flap-for", str(args.flap_for)]
    return argv


def report(args, rates_tables, settings):
    """Each mesh is a lab of its own in a child process, a few at a time:
    the kernels' timers, not the processor, set the pace."""
    jobs = [(args.report_nodes, seed) for seed in range(1, args.report_meshes + 1)]
    if args.report_big:
        jobs.append((args.report_big, 1))
    work = tempfile.mkdtemp(prefix="trelmo-mesh-report.")
    running, figures = [], []
    try:
        while jobs or running:
            while jobs and len(running) < args.report_jobs:
                n, seed = jobs.pop(0)
                out = os.path.join(work, f"{n}-{seed}.json")
                log(f"mesh: report: random-{n}-seed-{seed}")
                running.append((n, seed, out, subprocess.Popen(
                    report_argv(args, settings, n, seed, out),
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)))
            time.sleep(0.5)
            for job in [j for j in running if j[3].poll() is not None]:
                running.remove(job)
                n, seed, out, p = job
                if p.returncode != 0:
                    raise LabError(f"random-{n}-seed-{seed}: {p.stderr.read().strip()}")
                with open(out) as f:
                    doc = json.load(f)
                figures.append(mesh_figures(n, seed, len(doc["topology"]["links"]), doc["runs"]))
                log(f"mesh: report: {json.dumps(figures[-1])}")
                if args.report_keep:
                    with open(args.report_keep, "a") as f:
                        f.write(json.dumps(figures[-1]) + "\n")
    finally:
        with signals_held():
            # Each child stops its own lab and removes its namespaces.
            for *_, p in running:
                p.send_signal(signal.SIGTERM)
            for *_, p in running:
                p.wait()
            shutil.rmtree(work, ignore_errors=True)
    return write_report(args.report, figures, settings, args.report_tag)


def write_report(path, figures, settings, tag=""):
    figures.sort(key=lambda f: (f["nodes"], f["seed"]))
    text = report_markdown(figures, settings)
    if path == "-":
        print(text)
    else:
        put_section(path, text, tag)
        log(f"mesh: report written to {path}")
    return 0


def mean(values):
    values = [v for v in values if v is not None]
    return sum(values) / len(values) if values else float("nan")


PHASE_TITLES = {"start": "from the links coming up", "node-down": "a node failing",
                "node-up": "the node returning", "link-down": "a backhaul failing",
                "link-up": "the backhaul returning", "flap": "a link flapping",
                "rates": "a rate change"}


def timers_text(settings):
    if settings.get("timers") == "device":
        return "the device's timers: forward delay 15 s, hello 2 s, max age 20 s"
    return ("the lab's timers: forward delay 2 s, hello 1 s (the kernel's least), max age "
            + (f"{settings['max_age'] // 100} s" if settings.get("max_age") else
               "the number of nodes + 4 s (20 s for 16 nodes, 40 s for 48)"))


def report_markdown(figures, settings):
    """One table per phase kind: per group of meshes and run, the means."""
    lines = [f"Sampling every {settings['interval']} ms, ring {settings['size']}, minimum "
             f"{settings['minimum']}; {timers_text(settings)}. Stable: from the start of the "
             "phase to the last change of any root port, port state, path cost, root path cost, "
             "or root path cost that a bridge holds of a neighbour. \"× default\": the mean "
             "over the meshes against the mean of default costs in the same meshes. \"On a "
             "least-cost path\": of trelmo's costs (not measured for default costs).", ""]
    groups = []
    small = [f for f in figures if f["nodes"] != max(x["nodes"] for x in figures)] or figures
    big = [f for f in figures if f not in small]
    if small:
        groups.append((f"{len(small)} × {small[0]['nodes']}" if len(small) > 1
                       else f"{small[0]['nodes']} (seed {small[0]['seed']})", small))
    for f in big:
        groups.append((f"{f['nodes']} (seed {f['seed']})", [f]))
    kinds = [k for k in RUN_ORDER if any(k in f["runs"] for f in figures)]
    phase_kinds = []
    for f in figures:
        for run in f["runs"].values():
            for i, ph in enumerate(run["phases"]):
                if (i, ph["kind"]) not in phase_kinds:
                    phase_kinds.append((i, ph["kind"]))
    for i, pkind in sorted(phase_kinds):
        flap = pkind == "flap"
        failure = pkind in ("node-down", "link-down")
        lines.append(f"**Phase {i}: {PHASE_TITLES.get(pkind, pkind)}**")
        lines.append("")
        head = ("| nodes | run | stable (s) | × default | tree changes | × default | "
                "on a best path | within 1% of the best path | throughput ratio | "
                "on a least-cost path | cut off (node-s) | listening/learning (port-s) |")
        if flap:
            head += " tree changes per hour of flapping | cut off per hour of flapping (node-s) |"
        if failure:
            head += " nodes that lost their way | cut off per such node (node-s) |"
        if i == 0:
            head += " trelmo CPU per process (% of a core) | trelmo peak RSS (MiB, all) |"
        lines.append(head)
        lines.append("|" + "---|" * (head.count("|") - 1))
        for label, fs in groups:
            def phases(kind):
                return [f["runs"][kind]["phases"][i] for f in fs
                        if kind in f["runs"] and i < len(f["runs"][kind]["phases"])]

            base = phases(RUN_DEFAULT)
            for kind in kinds:
                ps = phases(kind)
                if not ps:
                    continue
                unstable = sum(1 for p in ps if p["stable_s"] is None)
                stable = mean(p["stable_s"] for p in ps)
                changes = mean(p["tree_changes"] for p in ps)
                vs = ""
                vc = ""
                if base and kind != RUN_DEFAULT:
                    bs, bc = mean(p["stable_s"] for p in base), mean(p["tree_changes"] for p in base)
                    vs = f"{stable / bs:.2f}" if bs else "-"
                    vc = f"{changes / bc:.1f}" if bc else "-"
                note = f" ({unstable} not stable)" if unstable else ""
                least = "-" if kind == RUN_DEFAULT else \
                    f"{100 * mean(p['least_cost_share'] for p in ps):.1f}%"
                row = (f"| {label} | {RUN_COLUMNS[kind]} | {stable:.1f}{note} | {vs} | "
                       f"{changes:.1f} | {vc} | {100 * mean(p['share'] for p in ps):.1f}% | "
                       f"{100 * mean(p['near_share'] for p in ps):.1f}% | "
                       f"{mean(p['ratio'] for p in ps):.4f} | "
                       f"{least} | "
                       f"{mean(p['cut_off_node_s'] for p in ps):.0f} | "
                       f"{mean(p['moving_port_s'] for p in ps):.0f} |")
                if flap:
                    fl = [p["flap"] for p in ps if p.get("flap")]
                    row += (f" {mean(x['tree_changes'] * 3600 / x['for_s'] for x in fl):.0f} | "
                            f"{mean(x['cut_off_node_s'] * 3600 / x['for_s'] for x in fl):.0f} |")
                if failure:
                    hit = [p for p in ps if p.get("affected") is not None]
                    lost = sum(p["affected"] for p in hit)
                    per = sum(p["cut_off_node_s"] for p in hit) / lost if lost else float("nan")
                    row += (f" {mean(p['affected'] for p in hit):.1f} | "
                            + (f"{per:.1f} |" if lost else "- |"))
                if i == 0:
                    runs = [f["runs"][kind] for f in fs if kind in f["runs"]]
                    if kind == RUN_DEFAULT:
                        row += " - | - |"
                    else:
                        row += (f" {100 * mean(r['cpu_share'] for r in runs):.2f} | "
                                f"{mean(r['peak_kib'] for r in runs) / 1024:.1f} |")
                lines.append(row)
        lines.append("")
    return "\n".join(lines)


def section_marks(tag=""):
    name = f"mesh report{' ' + tag if tag else ''}"
    return f"<!-- {name}: begin -->", f"<!-- {name}: end -->"


def put_section(path, text, tag=""):
    begin, end = section_marks(tag)
    try:
        with open(path) as f:
            doc = f.read()
    except FileNotFoundError:
        doc = ""
    block = f"{begin}\n{text}{end}"
    if begin in doc and end in doc:
        head, rest = doc.split(begin, 1)
        doc = head + block + rest.split(end, 1)[1]
    else:
        doc = doc.rstrip("\n") + "\n\n" + block + "\n"
    with open(path + ".tmp", "w") as f:
        f.write(doc)
    os.rename(path + ".tmp", path)
