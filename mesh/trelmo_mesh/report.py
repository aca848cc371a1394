"""Reports of one run, and its pictures: one SVG per phase."""

import math
import os

from .common import (RUN_COLUMNS, RUN_DEFAULT, RUN_FOLLOW, RUN_ORDER, RUN_TITLES, RUN_TRELMO,
                     START_COST)
from .model import least_costs, path_from, path_throughput, reachable


def fmt_path(path):
    return ">".join(path)


def fmt_rate(x):
    if x == math.inf:
        return "-"
    return f"{x:.0f}"


# A node within this share of its best path's throughput counts as "within
# 1%": the cost's 20 Mbit/s steps and bridge-identifier ties can leave a
# node on a path a fraction of a per cent below the best.
NEAR_BEST = 0.99


def compare(topo, phase, udp_of, cost_of):
    """Per node that has a way to the gateway: the kernel's path, the best
    path; and the summary. Marks come from the exact ratio."""
    rows = []
    on_best, near, ratios = 0, 0, []
    reach = reachable(topo, phase.rates)
    for n in topo.names:
        if n == topo.gateway or n not in reach:
            continue
        got = path_from(phase.parents, topo, n)
        best = path_from(phase.best, topo, n)
        t_got = path_throughput(topo, phase.rates, udp_of, got)
        t_best = path_throughput(topo, phase.rates, udp_of, best)
        ratio = t_got / t_best if t_best > 0 else 0.0
        is_best = ratio >= 1 - 1e-9
        on_best += is_best
        near += ratio >= NEAR_BEST
        ratios.append(min(ratio, 1.0))
        rows.append({"node": n, "path": got, "throughput": t_got,
                     "best": best, "best_throughput": t_best, "ratio": ratio,
                     "on_best": is_best})
    count = len(rows)
    least = least_costs(topo, phase.rates, udp_of, cost_of)
    on_least = sum(1 for r in rows if phase.view[r["node"]]["root_cost"] == least[r["node"]])
    return rows, {"nodes": count, "on_best": on_best,
                  "share": on_best / count if count else 1.0,
                  "near": near, "near_share": near / count if count else 1.0,
                  "ratio": sum(ratios) / count if count else 1.0,
                  "unreachable": sorted(n for n in topo.names if n not in reach),
                  # Nodes whose root path cost is the least of trelmo's costs.
                  "least_cost_share": on_least / count if count else 1.0}


def phase_json(topo, phase, udp_of, cost_of):
    rows, summary = compare(topo, phase, udp_of, cost_of)
    return {
        "title": phase.title,
        "kind": phase.kind,
        "start": round(phase.start, 2),
        "end": round(phase.end or 0, 2),
        "stable_at": None if phase.stable_at is None else round(phase.stable_at, 2),
        "stable": phase.stable_at is not None,
        "tree_changes": phase.tree_changes,
        "root_port_changes": phase.root_port_changes,
        "cut_off_node_s": round(phase.cut_off, 2),
        "listening_learning_port_s": round(phase.moving, 2),
        "published_after_s": None if phase.published_wait is None else round(phase.published_wait, 2),
        "flap": phase.flap,
        "affected": phase.affected,
        "parents": phase.parents,
        "best_parents": phase.best,
        "root_ports": {n: v["root_port"] for n, v in phase.view.items()},
        "kernel_root_ports": {n: k["root_port"] for n, k in (phase.kernel or {}).items()},
        "kernel_root_costs": {n: k["root_cost"] for n, k in (phase.kernel or {}).items()},
        "root_costs": {n: v["root_cost"] for n, v in phase.view.items()},
        "port_costs": {n: {p: c for p, (s, c) in v["ports"].items()} for n, v in phase.view.items()},
        # Rounded for reading; the marks come from the exact ratios.
        "nodes": [{k: (round(v, 4) if isinstance(v, float) and v != math.inf else
                       (None if v == math.inf else v)) for k, v in r.items()} for r in rows],
        "summary": summary,
        "events": [[round(t, 2), e] for t, e in phase.events],
    }


WHY_CHANGES = (
    "trelmo sets a port's cost only while the port forwards; a blocked port keeps "
    f"the starting cost {START_COST}, below any cost trelmo sets (243 or more). So "
    "once the forwarding ports have their costs, a blocked port can look cheaper "
    "than the way in use: the kernel takes it, it passes through listening and "
    "learning, forwards, gets its own cost, and the tree may move again, until "
    "every port that would be chosen at its starting cost has been tried. Every "
    "cost set is a rise, and a bridge does not take a worse root path cost from "
    "the bridge it already hears: the bridges below keep the older, lower one until "
    "it ages out (max age), and then move once more.")


def text_report(topo, results, udp_of):
    out = []
    out.append(f"mesh {topo.name}: {len(topo.names)} nodes, {len(topo.links)} links, "
               f"gateway {topo.gateway}")
    runs = [k for k in RUN_ORDER if k in results]
    phase_count = max(len(results[k]["phases"]) for k in runs)
    for i in range(phase_count):
        cols = [(k, results[k]["phases"][i]) for k in runs if i < len(results[k]["phases"])]
        title = cols[0][1]["title"]
        out.append("")
        out.append(f"== {title}")
        head = f"{'node':<6} " + " ".join(f"{RUN_COLUMNS[k]:<30}" for k, _ in cols) + "  best"
        out.append(head)
        best_rows = {r["node"]: r for r in cols[0][1]["nodes"]}
        for n in topo.names:
            if n not in best_rows:
                continue
            line = f"{n:<6} "
            b = best_rows[n]
            for _, ph in cols:
                r = next(x for x in ph["nodes"] if x["node"] == n)
                mark = " " if r["on_best"] else "*"
                cell = f"{mark}{fmt_path(r['path'])} ({len(r['path']) - 1}, " \
                       f"{fmt_rate(r['throughput'] or 0)})"
                line += f"{cell:<30} "
            line += f" {fmt_path(b['best'])} ({len(b['best']) - 1}, {fmt_rate(b['best_throughput'] or 0)})"
            out.append(line)
        for k, ph in cols:
            s = ph["summary"]
            since = "the links came up" if i == 0 else "the change"
            stable = f"stable {ph['stable_at'] - ph['start']:.1f} s after {since}" if ph["stable"] \
                else f"not stable {ph['end'] - ph['start']:.1f} s after {since}"
            if k != RUN_DEFAULT:
                stable = f"{100 * s['least_cost_share']:.0f}% on a least-cost path of trelmo's " \
                         f"costs; " + stable
            if ph.get("published_after_s") is not None:
                stable += f" (trelmo published the new costs after {ph['published_after_s']:.1f} s)"
            out.append(f"  {RUN_TITLES[k]}: {s['on_best']}/{s['nodes']} on a best path "
                       f"({100 * s['share']:.0f}%), {s['near']}/{s['nodes']} within 1% of the "
                       f"best path ({100 * s['near_share']:.0f}%), throughput ratio "
                       f"{s['ratio']:.4f}; {stable}, "
                       f"{plural(ph['tree_changes'], 'tree change')}, nodes cut off "
                       f"{ph['cut_off_node_s']:.1f} node-s, ports in listening/learning "
                       f"{ph['listening_learning_port_s']:.1f} port-s")
            differs = [n for n in ph.get("kernel_root_ports") or {}
                       if ph["kernel_root_ports"][n] != ph["root_ports"].get(n)
                       or ph["kernel_root_costs"][n] != ph["root_costs"].get(n)]
            if differs:
                out.append(f"    the kernels' sysfs differs from this report at the end for: "
                           f"{', '.join(differs)}")
            if s["unreachable"]:
                out.append(f"    without a way to the gateway: {', '.join(s['unreachable'])}")
            f = ph.get("flap")
            if f:
                hours = f["for_s"] / 3600 if f["for_s"] else float("nan")
                out.append(f"    while the link flapped ({f['for_s']:.0f} s): "
                           f"{plural(f['tree_changes'], 'tree change')} "
                           f"({f['tree_changes'] / hours:.0f} per hour), "
                           f"{f['cut_off_node_s']:.1f} node-s cut off "
                           f"({f['cut_off_node_s'] / hours:.0f} per hour)")
    for k in runs:
        traffic = results[k]["figures"].get("traffic")
        if not traffic:
            continue
        out.append("")
        out.append(f"== measured UDP goodput to the gateway at the end, {RUN_TITLES[k]} "
                   "(Mbit/s; links shaped to their UDP rates with tc tbf)")
        out.append(f"{'node':<6} {'path':<20} {'measured':>9} {'bottleneck':>11} {'airtime':>8}")
        for n, t in traffic.items():
            m = "-" if t["measured"] is None else f"{t['measured']:.1f}"
            out.append(f"{n:<6} {fmt_path(t['path']):<20} {m:>9} {t['bottleneck']:>11.0f} "
                       f"{fmt_rate(t['airtime'] or 0):>8}")
    out.append("")
    out.append("(path (hops, Mbit/s in the airtime model); * not on a best path)")
    if any(results[k]["phases"][0]["tree_changes"] for k in runs if k in (RUN_TRELMO, RUN_FOLLOW)):
        out.append("Why the tree changes before it is stable: " + WHY_CHANGES)
    for i in range(phase_count):
        when = "" if phase_count == 1 else (" at the start" if i == 0 else
                                            f" after change {i}")
        parts = [f"{RUN_COLUMNS[k]} {ph['summary']['share'] * 100:.0f}% on a best path, "
                 f"{ph['summary']['near_share'] * 100:.0f}% within 1%, "
                 f"throughput ratio {ph['summary']['ratio']:.4f}"
                 for k in runs for ph in results[k]["phases"][i:i + 1]]
        out.append(f"summary{when}: " + "; ".join(parts))
    return "\n".join(out)


def plural(n, word):
    """'1 tree change', '3 tree changes'."""
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def esc(text):
    return (str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def svg(topo, phase, udp_of, title):
    # The nodes take the upper 700 pixels; the legends go below them.
    width, height, margin, drawing = 900, 760, 60, 700
    pos = {n: (margin + x * (width - 2 * margin), margin + 30 + y * (drawing - 2 * margin - 40))
           for n, (x, y) in topo.positions.items()}
    chosen = {frozenset((n, p)) for n, p in phase["parents"].items() if p}
    best = {frozenset((n, p)) for n, p in phase["best_parents"].items() if p}
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="sans-serif">',
           f'<rect width="{width}" height="{height}" fill="#ffffff"/>',
           f'<text x="20" y="28" font-size="18" fill="#222">{esc(title)}</text>']
    s = phase["summary"]
    out.append(f'<text x="20" y="50" font-size="13" fill="#444">{s["on_best"]}/{s["nodes"]} '
               f'nodes on a best path, throughput ratio {s["ratio"]:.3f}, '
               f'{plural(phase["tree_changes"], "tree change")}</text>')
    for link in topo.links:
        a, b = link["a"], link["b"]
        (x1, y1), (x2, y2) = pos[a], pos[b]
        key = frozenset((a, b))
        if key in chosen and key in best:
            style = 'stroke="#1f4e9c" stroke-width="6"'
        elif key in chosen:
            style = 'stroke="#e07000" stroke-width="6"'
        elif key in best:
            style = 'stroke="#2a9d3a" stroke-width="3" stroke-dasharray="10,6"'
        else:
            style = 'stroke="#b8b8b8" stroke-width="1.5"'
        out.append(f'<line x1="{x1:.1f}" y1="{y1:.1f}" x2="{x2:.1f}" y2="{y2:.1f}" {style}/>')
        for src, dst, (sx, sy), (dx, dy) in ((a, b, pos[a], pos[b]), (b, a, pos[b], pos[a])):
            lk = topo.link_of(src, dst)
            phy, mode = phase_rate(topo, phase, lk, src, dst)
            tx, ty = sx + (dx - sx) * 0.3, sy + (dy - sy) * 0.3
            out.append(f'<text x="{tx:.1f}" y="{ty:.1f}" font-size="11" fill="#333" '
                       f'text-anchor="middle" stroke="#fff" stroke-width="3" '
                       f'paint-order="stroke">{udp_of(phy, mode)}</text>')
    rows = {r["node"]: r for r in phase["nodes"]}
    for n in topo.names:
        x, y = pos[n]
        gw = n == topo.gateway
        r = rows.get(n)
        fill = "#ffd966" if gw else ("#ffffff" if r and r.get("on_best") else
                                     "#f6c4a0" if r else "#d0d0d0")
        out.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{18 if gw else 15}" fill="{fill}" '
                   f'stroke="#222" stroke-width="{3 if gw else 1.5}"/>')
        out.append(f'<text x="{x:.1f}" y="{y + 4:.1f}" font-size="11" text-anchor="middle" '
                   f'fill="#000">{esc(n)}</text>')
        if r:
            out.append(f'<text x="{x:.1f}" y="{y + 29:.1f}" font-size="10" text-anchor="middle" '
                       f'fill="#555">{fmt_rate(r["throughput"] or 0)}/{fmt_rate(r["best_throughput"] or 0)}</text>')
    ly = height - 22
    legend = [("#1f4e9c", "6", "", "tree = best"), ("#e07000", "6", "", "tree, not best"),
              ("#2a9d3a", "3", ' stroke-dasharray="10,6"', "best, not taken"),
              ("#b8b8b8", "1.5", "", "other link")]
    x = 20
    for color, w, dash, label in legend:
        out.append(f'<line x1="{x}" y1="{ly}" x2="{x + 34}" y2="{ly}" stroke="{color}" '
                   f'stroke-width="{w}"{dash}/>')
        out.append(f'<text x="{x + 40}" y="{ly + 4}" font-size="12" fill="#333">{esc(label)}</text>')
        x += 175
    # The nodes' fills, as drawn above.
    nodes = [("#ffd966", "gateway"), ("#ffffff", "on a best path"),
             ("#f6c4a0", "not on a best path"), ("#d0d0d0", "not measured")]
    x = 20
    for color, label in nodes:
        out.append(f'<circle cx="{x + 8}" cy="{ly - 24}" r="7" fill="{color}" stroke="#222" '
                   f'stroke-width="1.5"/>')
        out.append(f'<text x="{x + 22}" y="{ly - 20}" font-size="12" fill="#333">'
                   f'{esc(label)}</text>')
        x += 175
    out.append(f'<text x="20" y="{ly - 48}" font-size="11" fill="#555">on a link: the UDP rate '
               f'(Mbit/s) of the direction away from the nearer node; under a node: its '
               f'throughput to the gateway, got/best (Mbit/s, airtime model)</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def phase_rate(topo, phase, link, src, dst):
    return tuple(phase["rates"].get(f"{src}>{dst}", topo.rate(link, src, dst)))


def write_outputs(topo, results, udp_of, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    pictures = []
    for kind, res in results.items():
        for i, ph in enumerate(res["phases"]):
            name = f"{kind}-{i}.svg"
            with open(os.path.join(out_dir, name), "w") as f:
                f.write(svg(topo, ph, udp_of, f"{topo.name}: {RUN_TITLES[kind]}, {ph['title']}"))
            pictures.append(name)
    return pictures
