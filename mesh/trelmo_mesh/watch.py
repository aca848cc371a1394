"""One run: the lab started, watched until its tree is stable, each timed
change applied and watched again."""

import os
import shutil
import time

from .common import (EARLY_START_COST, LabError, RUN_EARLY, RUN_EARLY_FOLLOW, RUN_FOLLOW,
                     RUN_TITLES, RUN_TRELMO, START_COST, log, signals_held, with_trelmo)
from .lab import Lab
from .model import best_parents, link_is_up, model_rates, path_from, reachable
from .report import phase_json


class Phase:
    def __init__(self, title, start, rates, kind="start"):
        self.title = title
        self.kind = kind  # "start" or the kind of the change that began it
        self.start = start  # seconds since the links came up
        self.rates = rates  # the model's: links that are down have rate 0
        self.end = None
        self.stable_at = None
        self.tree_changes = 0
        self.root_port_changes = 0
        self.cut_off = 0.0  # node-seconds without a forwarding path to the gateway
        self.moving = 0.0  # port-seconds in listening or learning
        self.events = []
        self.view = None
        self.parents = None
        self.published_wait = None
        # A flap: how long the link moved, and what the kernels did meanwhile.
        self.flap = None
        # Per node, the root port and root path cost that sysfs gives at the end.
        self.kernel = None
        # A failure: the nodes that still have a way but whose way to the
        # gateway, as the kernels had it, went through what failed.
        self.affected = None


def kernel_parents(topo, lab, view):
    parents = {topo.gateway: None}
    for node in lab.nodes:
        if node.name == topo.gateway:
            continue
        port = view[node.name]["root_port"]
        parents[node.name] = node.ports.get(port) if port else None
    return parents


def forwarding_path(topo, lab, view, node):
    """True when every root port on the node's way to the gateway forwards."""
    seen = set()
    while node != topo.gateway:
        if node in seen:
            return False
        seen.add(node)
        v = view[node]
        port = v["root_port"]
        if not port or v["ports"].get(port, (0, 0))[0] != 3:
            return False
        node = lab.by_name[node].ports[port]
    return True


# The kernel gives a port's designated cost over netlink in 16 bits
# (IFLA_BRPORT_DESIGNATED_COST), its root path cost in 32.
DESIGNATED_COST_MASK = 0xFFFF


def unsettled(lab, view, kind, gateway_id, rates):
    """Why the kernels are not settled yet; "" when they are. Nodes without
    a way to the gateway (a failed node, or one behind it) and ports whose
    link is down are left out."""
    topo = lab.topo
    reach = reachable(topo, rates)
    for name, v in view.items():
        if name not in reach:
            continue
        if v["root_id"] != gateway_id:
            return f"{name} has another root ({v['root_id']} not {gateway_id})"
        node = lab.by_name[name]
        # A bridge takes a BPDU that is worse than what it holds only from
        # a designated bridge it does not hear from yet: when a root path
        # cost upstream rises, the bridges below keep the old one until it
        # ages out.
        for port, (bridge, cost) in v["heard"].items():
            peer_name = node.ports[port]
            if peer_name not in reach or not link_is_up(topo, rates, name, peer_name):
                continue
            peer = view[peer_name]
            if bridge == peer["bridge_id"] and cost is not None and peer["root_cost"] is not None \
                    and cost != peer["root_cost"] & DESIGNATED_COST_MASK:
                return (f"{name} {port} holds root path cost {cost} of "
                        f"{peer_name}, which has {peer['root_cost']} now")
        for port, (state, cost) in v["ports"].items():
            if not link_is_up(topo, rates, name, node.ports[port]):
                continue
            if state not in (3, 4):
                return f"{name} {port} in state {state}"
            if kind in (RUN_TRELMO, RUN_FOLLOW) and state == 3 and cost == START_COST:
                # A forwarding port keeps the starting cost until trelmo sets its own.
                return f"{name} {port} forwards at the starting cost"
            if kind in (RUN_EARLY, RUN_EARLY_FOLLOW) and cost in (START_COST, EARLY_START_COST):
                # With early cost every port, blocked or not, gets its own.
                return f"{name} {port} has no cost of its own yet ({cost})"
    return ""


def signature(view):
    # What a bridge holds of its neighbours counts too: its last change is
    # part of the way to stable.
    return tuple(sorted((n, v["root_port"], v["root_cost"],
                         tuple(sorted(v["ports"].items())),
                         tuple(sorted(v["heard"].items()))) for n, v in view.items()))


def lost_ways(topo, parents, change, rates):
    """The nodes that keep a way to the gateway but whose way in `parents`
    crossed the failed node or link."""
    reach = reachable(topo, rates)
    out = []
    for n in topo.names:
        if n == topo.gateway or n not in reach:
            continue
        path = path_from(parents, topo, n)
        hops = {frozenset(h) for h in zip(path, path[1:])}
        if change["kind"] == "node-down" and change["node"] in path[1:] or \
                change["kind"] == "link-down" and frozenset((change["a"], change["b"])) in hops:
            out.append(n)
    return out


def change_links(topo, change):
    """The links (frozensets) that a node or link change takes down or up."""
    if change["kind"] in ("node-down", "node-up"):
        return {frozenset((change["node"], m)) for m in topo.neighbours(change["node"])}
    return {frozenset((change["a"], change["b"]))}


class Watch:
    """The readings of one run: the phases, what changed between two
    readings, and when the kernels have settled."""

    def __init__(self, topo, lab, kind, settings, quiet):
        self.topo, self.lab, self.settings, self.quiet = topo, lab, settings, quiet
        self.kind = kind
        self.with_trelmo = with_trelmo(kind)
        self.udp_of = lab.udp_of
        self.cost_of = lab.cost_of
        # The rates in the nodes' state files, and what is down.
        self.rates = topo.initial_rates()
        self.failed_nodes, self.failed_links = set(), set()
        self.phase = Phase("start", 0.0, self.model())
        self.phases = [self.phase]
        self.pending = list(topo.changes)
        self.applied = 0
        self.gateway_id = None
        self.prev_view, self.prev_t, self.prev_parents = None, 0.0, None
        self.last_sig, self.last_change = None, 0.0
        self.deadline = settings["timeout"]
        self.waiting_publish = []  # (node, port, cost) that trelmo is to publish
        self.flapping = None  # {"change", "next", "until", "moved"} while a link flaps
        self.shown, self.told = 0, -1

    def model(self):
        down = set(self.failed_links)
        for node in self.failed_nodes:
            down |= {frozenset((node, m)) for m in self.topo.neighbours(node)}
        return model_rates(self.topo, self.rates, down)

    def verbose(self, text):
        if self.settings.get("verbose"):
            log(text)

    def check_daemons(self):
        for node in self.lab.nodes:
            self.lab.read_metrics(node)
            p = node.processes.get("trelmo")
            if p and p.poll() is not None:
                raise LabError(f"{node.name}: trelmo ended with status {p.returncode}: "
                               f"{self.lab.tail(node, 'trelmo')}")

    def tally(self, view, now):
        """The price since the last reading, and the costs that changed."""
        phase, prev = self.phase, self.prev_view
        dt = now - self.prev_t
        reach = reachable(self.topo, phase.rates)
        for name, v in prev.items():
            if name != self.topo.gateway and name in reach and \
                    not forwarding_path(self.topo, self.lab, prev, name):
                phase.cut_off += dt
            phase.moving += dt * sum(1 for s, _ in v["ports"].values() if s in (1, 2))
        for name, v in view.items():
            for port, (state, cost) in v["ports"].items():
                old = prev[name]["ports"].get(port)
                if old and old[1] != cost:
                    phase.events.append((now, f"{name} {port} cost {old[1]} -> {cost}"))
                if old and old[0] != state:
                    self.verbose(f"  {now:6.2f} {name} {port} state {old[0]} -> {state}")

    def note_tree(self, parents, now):
        prev = self.prev_parents
        if prev is None or parents == prev:
            return
        moved = [f"{n} {prev[n]} -> {parents[n]}" for n in self.topo.names if parents[n] != prev[n]]
        self.phase.tree_changes += 1
        self.phase.root_port_changes += len(moved)
        self.phase.events.append((now, "tree: " + ", ".join(moved)))

    def settled(self, view, now):
        sig = signature(view)
        if sig != self.last_sig:
            self.last_sig, self.last_change = sig, now
        published = all(self.lab.by_name[n].published.get(p) == c
                        for n, p, c in self.waiting_publish)
        if published and self.waiting_publish and self.phase.published_wait is None:
            self.phase.published_wait = now - self.phase.start
            self.last_change = max(self.last_change, now)
        why = unsettled(self.lab, view, self.kind, self.gateway_id, self.phase.rates)
        if self.flapping:
            why = "the link flaps"
        settled = not why and published and now - self.last_change >= self.settings["settle"]
        if int(now) != self.told:
            self.told = int(now)
            self.verbose(f"  {now:6.2f} waiting: "
                         f"{why or ('publication' if not published else 'quiet')}")
        if settled and self.phase.stable_at is None:
            self.phase.stable_at = self.last_change
        return settled

    def write_rates(self, nodes):
        for name in nodes:
            self.lab.write_state(self.lab.by_name[name], self.rates)
            if self.settings.get("traffic"):
                self.lab.shape(self.lab.by_name[name], self.rates)

    def wait_for_publication(self, a, b):
        """The phase waits until trelmo has published each cost of the link
        that differs from what it published last."""
        self.waiting_publish = []
        if not self.with_trelmo:
            return
        link = self.topo.link_of(a, b)
        for src, dst in ((a, b), (b, a)):
            node = self.lab.by_name[src]
            cost = self.cost_of(self.udp_of(*self.topo.rate(link, src, dst, self.rates)))
            if node.published.get(node.port_to(dst)) != cost:
                self.waiting_publish.append((src, node.port_to(dst), cost))

    def apply_change(self, now):
        change = self.pending.pop(0)
        self.applied += 1
        kind = change.get("kind", "rates")
        self.waiting_publish = []
        if kind == "rates":
            self.rates = self.topo.rates_after(self.applied)
            self.write_rates((change["a"], change["b"]))
            self.wait_for_publication(change["a"], change["b"])
        elif kind == "node-down":
            self.failed_nodes.add(change["node"])
            self.lab.set_ports(self.lab.by_name[change["node"]], False)
        elif kind == "node-up":
            self.failed_nodes.discard(change["node"])
            self.lab.set_ports(self.lab.by_name[change["node"]], True)
        elif kind in ("link-down", "link-up"):
            key = frozenset((change["a"], change["b"]))
            up = kind == "link-up"
            if up:
                self.failed_links.discard(key)
            else:
                self.failed_links.add(key)
            self.lab.set_ports(self.lab.by_name[change["a"]], up, {change["b"]})
            self.lab.set_ports(self.lab.by_name[change["b"]], up, {change["a"]})
        elif kind == "flap":
            self.flapping = {"change": change, "next": now, "until": now + change["for"],
                             "moved": False, "tree_changes": 0, "cut_off": 0.0}
        title = describe_change(self.topo, change, self.udp_of, now)
        before = self.prev_parents
        self.phase = Phase(f"after {title}", now, self.model(), kind)
        if kind in ("node-down", "link-down") and before:
            self.phase.affected = lost_ways(self.topo, before, change, self.phase.rates)
        self.phases.append(self.phase)
        self.shown = 0
        self.last_change = now
        self.deadline = now + self.settings["timeout"] + (change["for"] if kind == "flap" else 0)
        self.phase.events.append((now, f"change: {title}"))
        if not self.quiet:
            log(f"mesh: {RUN_TITLES[self.kind]}: {now:.1f} s: {title}")

    def flap_step(self, now):
        """Moves a flapping link to its other rates when due; at the end
        of the flap puts its own back and waits for the tree again."""
        f = self.flapping
        change = f["change"]
        a, b = change["a"], change["b"]
        if now >= f["until"]:
            self.rates = self.topo.rates_after(self.applied)
            self.write_rates((a, b))
            self.phase.flap = {"every_s": change["every"], "for_s": round(now - self.phase.start, 2),
                               "tree_changes": self.phase.tree_changes,
                               "cut_off_node_s": round(self.phase.cut_off, 2),
                               "listening_learning_port_s": round(self.phase.moving, 2)}
            self.flapping = None
            self.last_change = now
            self.wait_for_publication(a, b)
            self.phase.events.append((now, "flap over, own rates back"))
            return
        if now < f["next"]:
            return
        f["moved"] = not f["moved"]
        f["next"] += change["every"]
        if f["moved"]:
            rates = dict(self.topo.rates_after(self.applied))
            for key, src, dst in (("ab", a, b), ("ba", b, a)):
                if key in change:
                    rates[(src, dst)] = change[key]
            self.rates = rates
        else:
            self.rates = self.topo.rates_after(self.applied)
        self.write_rates((a, b))

    def step(self, now):
        """One reading; False once the run is over."""
        if self.flapping:
            self.flap_step(now)
        view = self.lab.read_all()
        if self.gateway_id is None:
            self.gateway_id = view[self.topo.gateway]["bridge_id"]
        if self.with_trelmo:
            self.check_daemons()
        if self.prev_view is not None:
            self.tally(view, now)
        parents = kernel_parents(self.topo, self.lab, view)
        self.note_tree(parents, now)
        for t, e in self.phase.events[self.shown:]:
            self.verbose(f"  {t:6.2f} {e}")
        self.shown = len(self.phase.events)
        self.prev_view, self.prev_t, self.prev_parents = view, now, parents

        settled = self.settled(view, now)
        timed_out = now > self.deadline
        due = self.pending[0]["at"] if self.pending else None
        if due is None and (settled or timed_out):
            self.end_phase(now, view, parents)
            return False
        # A change waits for the tree to settle from the one before.
        if due is not None and now >= due and (settled or timed_out):
            self.end_phase(now, view, parents)
            self.apply_change(now)
        return True

    def end_phase(self, now, view, parents):
        self.phase.end, self.phase.view, self.phase.parents = now, view, parents
        # The kernels once more, through sysfs: the report must say what
        # they hold. Read right after the last reading; a difference is
        # kept in the results, not hidden.
        self.phase.kernel = dict(zip((n.name for n in self.lab.nodes),
                                     self.lab.pool.map(self.lab.read_sysfs, self.lab.nodes)))


def run_lab(topo, rates_tables, build, kind, settings, out_dir, quiet=False):
    """Builds and runs one lab; returns the phases and the process figures."""
    udp_of = rates_tables.udp
    lab = Lab(topo, build, rates_tables, kind, settings)
    trelmo_runs = with_trelmo(kind)
    figures = {}
    try:
        setup_started = time.monotonic()
        lab.build_kernel_side(topo.initial_rates())
        if settings.get("traffic"):
            for node in lab.nodes:
                lab.shape(node, topo.initial_rates())
        if trelmo_runs:
            lab.start_processes()
        figures["setup_s"] = time.monotonic() - setup_started
        watch = Watch(topo, lab, kind, settings, quiet)
        lab.links_up()
        t0 = time.monotonic()
        while watch.step(time.monotonic() - t0):
            time.sleep(settings["poll"])
        figures.update(process_figures(lab) if trelmo_runs else {})
        if settings.get("traffic"):
            last = watch.phases[-1]
            figures["traffic"] = lab.measure_traffic(last.parents, last.rates, settings["traffic"])
    finally:
        with signals_held():
            lab.close()
            if out_dir and trelmo_runs:
                keep_logs(lab, out_dir, kind)
            lab.remove_files()
    figures["statuses"] = lab.statuses
    for phase in watch.phases:
        phase.best = best_parents(topo, phase.rates, udp_of)
    return watch.phases, figures


def keep_logs(lab, out_dir, kind):
    dest = os.path.join(out_dir, f"logs-{kind}")
    shutil.rmtree(dest, ignore_errors=True)
    for node in lab.nodes:
        d = os.path.join(dest, node.name)
        os.makedirs(d, exist_ok=True)
        for name in os.listdir(node.dir):
            if name.endswith((".err", ".out", ".log", ".json")):
                shutil.copy(os.path.join(node.dir, name), d)


def process_figures(lab):
    """CPU seconds and peak memory of all trelmo processes together."""
    tick = os.sysconf("SC_CLK_TCK")
    cpu, rss, peak, count = 0.0, 0, 0, 0
    for node in lab.nodes:
        p = node.processes.get("trelmo")
        if not p:
            continue
        try:
            with open(f"/proc/{p.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu += (int(fields[11]) + int(fields[12])) / tick
            count += 1
            with open(f"/proc/{p.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak += int(line.split()[1])
                    elif line.startswith("VmRSS:"):
                        rss += int(line.split()[1])
        except (OSError, IndexError, ValueError):
            pass
    life = time.monotonic() - lab.trelmo_started if lab.trelmo_started else 0.0
    return {"trelmo_cpu_s": cpu, "trelmo_rss_kib": rss, "trelmo_peak_kib": peak,
            "trelmo_processes": count, "trelmo_life_s": life,
            # The share of one core that one trelmo used over its life.
            "trelmo_cpu_share": cpu / (count * life) if count and life > 0 else None}


def describe_change(topo, change, udp_of, now):
    kind = change.get("kind", "rates")
    if kind == "node-down":
        return f"{change['node']} failing at {now:.1f} s"
    if kind == "node-up":
        return f"{change['node']} returning at {now:.1f} s"
    if kind == "link-down":
        return f"the link {change['a']}-{change['b']} failing at {now:.1f} s"
    if kind == "link-up":
        return f"the link {change['a']}-{change['b']} returning at {now:.1f} s"
    parts = []
    for key, src, dst in (("ab", change["a"], change["b"]), ("ba", change["b"], change["a"])):
        if key in change:
            parts.append(f"{src}>{dst} {udp_of(*change[key])} Mbit/s")
    if kind == "flap":
        return (f"the link {change['a']}-{change['b']} flapping to " + ", ".join(parts) +
                f" and back every {change['every']:g} s for {change['for']:g} s from {now:.1f} s")
    return f"the change at {now:.1f} s: " + ", ".join(parts)


def run_all(topo, rates_tables, build, kinds, settings, out_dir, quiet=False):
    results = {}
    for kind in kinds:
        if not quiet:
            log(f"mesh: {RUN_TITLES[kind]}: building {len(topo.names)} nodes")
        started = time.monotonic()
        phases, figures = run_lab(topo, rates_tables, build, kind, settings, out_dir, quiet)
        figures["run_s"] = time.monotonic() - started
        results[kind] = {
            "phases": [dict(phase_json(topo, p, rates_tables.udp, rates_tables.cost),
                            rates={f"{s}>{d}": list(r) for (s, d), r in p.rates.items()})
                       for p in phases],
            "figures": figures,
        }
        if not quiet:
            last = results[kind]["phases"][-1]
            log(f"mesh: {RUN_TITLES[kind]}: done in {figures['run_s']:.1f} s; "
                f"{last['summary']['on_best']}/{last['summary']['nodes']} on a best path")
    return results
