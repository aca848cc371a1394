"""The mesh lab on real kernel bridges: a five-node mesh whose best tree is
not the tree of fewest hops; trelmo's costs make the kernels build the best
one, the default costs do not; a degraded link moves the tree only with the
store setting that makes trelmo follow its own updates.

Each case runs mesh/mesh as a child, in namespaces that the lab makes and
removes itself (named after the lab's pid, so cases and other tests can run
side by side). Run as root; elsewhere every case is skipped with the reason.
In a cross build the lab starts the built programs under $TRELMO_EMULATOR.

    python3 mesh_test.py [CASE...]      (exit status 77: everything skipped)
"""

import copy
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
MESH = os.path.join(os.path.dirname(HERE), "mesh")
FIVE = os.path.join(os.path.dirname(HERE), "topologies", "five.json")
BUILD = os.environ.get("TRELMO_BUILD", "")

# Bounds each run of the lab only; a run of the five nodes takes about 25 s.
PATIENCE = 240


sys.path.insert(0, os.path.dirname(HERE))
from trelmo_mesh import cli, common, faults, model, report, topology, watch  # noqa: E402
from trelmo_mesh import lab as nslab  # noqa: E402


def lab_unavailable():
    if not BUILD:
        return "TRELMO_BUILD does not name the built tree"
    return nslab.unavailable_reason()


def fewest_hops_parents(topo):
    """The tree of the kernel's default costs: every hop costs the same; a
    tie goes to the lower bridge identifier (the lower node index here)."""
    depth = {topo.gateway: 0}
    order = [topo.gateway]
    for node in order:
        for m in topo.neighbours(node):
            if m not in depth:
                depth[m] = depth[node] + 1
                order.append(m)
    parents = {topo.gateway: None}
    for n in topo.names:
        if n != topo.gateway:
            up = [m for m in topo.neighbours(n) if depth[m] == depth[n] - 1]
            parents[n] = min(up, key=topo.index)
    return parents


def lab_processes(pid):
    """Processes whose command line or environment names one of the lab's
    folders or namespaces."""
    mark = f"trelmo-mesh-{pid}-".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == pid:
            continue
        for part in ("cmdline", "environ"):
            try:
                with open(f"/proc/{entry}/{part}", "rb") as f:
                    if mark in f.read():
                        found.append(int(entry))
                        break
            except OSError:
                pass
    return found


def runs_trelmo(pid):
    for q in lab_processes(pid):
        try:
            with open(f"/proc/{q}/cmdline", "rb") as f:
                if b"daemon/trelmo" in f.read():
                    return True
        except OSError:
            pass
    return False


def lab_namespaces(pid):
    try:
        return [n for n in os.listdir("/run/netns") if n.startswith(f"trelmo-mesh-{pid}-")]
    except FileNotFoundError:
        return []


class Topologies(unittest.TestCase):
    """What needs no root: the topology file, the generator, the model."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="trelmo-mesh-test.")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def tables(self):
        rates = os.path.join(BUILD, "mesh", "mesh_rates")
        if not BUILD or not os.access(rates, os.X_OK):
            self.skipTest("TRELMO_BUILD does not hold mesh/mesh_rates")
        return model.Rates(BUILD)

    def test_topology_and_generator(self):
        rates = self.tables()
        topo = topology.load_topology(FIVE)
        best = model.best_parents(topo, topo.initial_rates(), rates.udp)
        hops = fewest_hops_parents(topo)
        # The fixture's point: the fastest tree is not the one of fewest hops.
        self.assertEqual(best, {"gw": None, "a": "gw", "b": "a", "c": "a", "d": "b"})
        self.assertEqual(hops, {"gw": None, "a": "gw", "b": "gw", "c": "gw", "d": "b"})
        # b over a: 1 / (1/543 + 1/633) beats b's own 56 Mbit/s to the gateway.
        self.assertAlmostEqual(model.path_throughput(topo, topo.initial_rates(), rates.udp,
                                                   ["b", "a", "gw"]), 292.3, places=1)
        # After the change a-b carries 25 Mbit/s, and b's best way is over d.
        after = model.best_parents(topo, topo.rates_after(1), rates.udp)
        self.assertEqual(after, {"gw": None, "a": "gw", "b": "d", "c": "a", "d": "c"})
        # trelmo's cost of a UDP rate, read from its own rule: the edges of
        # its steps and both ends.
        for udp, cost in ((0, 50000), (19, 50000), (20, 25000), (99, 10000), (100, 8333),
                          (4079, 245), (4080, 243), (100000, 243)):
            self.assertEqual(rates.cost(udp), cost, udp)

        # The generator: connected, the same mesh for the same seed, every
        # rate a row of its table that yields a UDP rate.
        for n, seed in ((16, 1), (16, 2), (48, 1)):
            one = topology.random_topology(n, seed, rates)
            self.assertEqual(one.to_json(), topology.random_topology(n, seed, rates).to_json())
            self.assertEqual(len(topology.connected(one, one.gateway)), n)
            for link in one.links:
                for phy, mode in (link["ab"], link["ba"]):
                    self.assertGreater(rates.udp(phy, mode), 0, (phy, mode))
            # A written topology reads back as the same mesh.
            path = os.path.join(self.tmp, f"random-{n}-{seed}.json")
            with open(path, "w") as f:
                json.dump(one.to_json(), f)
            again = topology.load_topology(path)
            self.assertEqual(again.to_json()["links"], one.to_json()["links"])
        self.assertNotEqual(topology.random_topology(16, 1, rates).to_json(),
                            topology.random_topology(16, 2, rates).to_json())

        # The fault phases: on the five nodes the node and the link that
        # carry most of the best tree, each failing and returning, and a
        # flap of the link whose slowest rate with a cost of its own moves
        # the best tree most (a's own way up); a written
        # topology keeps them.
        args = cli.parse_args(["--fail-node", "auto", "--fail-link", "auto", "--flap", "auto",
                               "--flap-every", "5", "--flap-for", "30", FIVE])
        faults.add_fault_phases(topo, args, rates)
        kinds = [(c["kind"], c.get("node") or (c["a"], c["b"])) for c in topo.changes]
        self.assertEqual(kinds, [("rates", ("a", "b")), ("node-down", "a"), ("node-up", "a"),
                                 ("link-down", ("gw", "a")), ("link-up", ("gw", "a")),
                                 ("flap", ("gw", "a"))])
        flap = topo.changes[-1]
        self.assertEqual(rates.udp(*flap["ab"]), min(r[1] for r in rates.usable_rows(7) if r[1] >= 20))
        path = os.path.join(self.tmp, "faults.json")
        with open(path, "w") as f:
            json.dump(topo.to_json(), f)
        self.assertEqual(topology.load_topology(path).changes, topo.changes)
        # Down links leave the model: without a, b's best is its own link.
        down = model.model_rates(topo, topo.initial_rates(),
                               {frozenset(("a", m)) for m in topo.neighbours("a")})
        self.assertEqual(model.reachable(topo, down), {"gw", "b", "c", "d"})
        self.assertEqual(model.best_parents(topo, down, rates.udp)["b"], "gw")

    def test_bad_topologies_are_refused(self):
        with open(FIVE) as f:
            good = json.load(f)

        def broken(change):
            doc = copy.deepcopy(good)
            change(doc)
            return doc

        cases = [
            ("not linked", broken(lambda d: d["links"].pop(1) and d["links"].pop(1) and
                                  d["links"].pop(3) and d["links"].pop(3)), "not every node"),
            ("unknown gateway", broken(lambda d: d.update(gateway="zz")), "gateway"),
            ("link to nowhere", broken(lambda d: d["links"].append(
                {"a": "a", "b": "zz", "ab": {"phyrate": 6000}})), "two different nodes"),
            ("twice", broken(lambda d: d["links"].append(
                {"a": "a", "b": "gw", "ab": {"phyrate": 6000}})), "linked twice"),
            ("no rate", broken(lambda d: d["links"][0].update(ab={"phymode": 7})), "phyrate"),
            ("name with a blank", broken(lambda d: d["nodes"].append({"name": "a b"})),
             "node names"),
            ("change without a link", broken(lambda d: d["changes"].append(
                {"at": 1, "a": "b", "b": "c", "ab": {"phyrate": 6000}})), "no link"),
            ("change without rates", broken(lambda d: d["changes"].append(
                {"at": 1, "a": "a", "b": "b"})), "gives"),
            ("the gateway failing", broken(lambda d: d["changes"].append(
                {"at": 1, "fail": "gw"})), "not the gateway"),
            ("a link neither failing nor returning", broken(lambda d: d["changes"].append(
                {"at": 1, "a": "a", "b": "b", "link": "gone"})), "\"link\" is"),
            ("a flap without its period", broken(lambda d: d["changes"].append(
                {"at": 1, "a": "a", "b": "b", "ab": {"phyrate": 6000}, "flap": {"for": 60}})),
             "\"flap\" gives"),
        ]
        for name, doc, words in cases:
            with self.subTest(name):
                path = os.path.join(self.tmp, "t.json")
                with open(path, "w") as f:
                    json.dump(doc, f)
                with self.assertRaises(common.LabError) as caught:
                    topology.load_topology(path)
                self.assertIn(words, str(caught.exception))

    def test_report_faults_mended(self):
        rates = self.tables()
        topo = topology.load_topology(FIVE)
        initial = topo.initial_rates()

        class FakeNode:
            def __init__(self, name):
                self.name = name
                self.ports = {f"wds0.{topo.index(m)}": m for m in topo.neighbours(name)}

        class FakeLab:
            pass

        fake = FakeLab()
        fake.topo = topo
        fake.by_name = {n: FakeNode(n) for n in topo.names}
        best = model.best_parents(topo, initial, rates.udp)

        def view(root_costs, heard_cost):
            out = {}
            for n in topo.names:
                node = fake.by_name[n]
                port = None if best[n] is None else f"wds0.{topo.index(best[n])}"
                out[n] = {"root_port": port, "root_cost": root_costs[n], "bridge_id": n,
                          "root_id": "gw",
                          "ports": {p: (3 if p == port else 4, 5000) for p in node.ports},
                          "heard": {p: (m, heard_cost(m, root_costs[m]))
                                    for p, m in node.ports.items()}}
            return out

        big = {n: (0 if n == "gw" else 70000 + topo.index(n)) for n in topo.names}
        # The kernel gives a designated cost in 16 bits: 70001 comes as 4465.
        held_as_kernel = view(big, lambda m, c: c & 0xFFFF)
        self.assertEqual(watch.unsettled(fake, held_as_kernel, "trelmo", "gw", initial), "")
        stale = view(big, lambda m, c: (c + 1) & 0xFFFF if m == "a" else c & 0xFFFF)
        self.assertIn("holds root path cost", watch.unsettled(fake, stale, "trelmo", "gw", initial))
        # A change of a held cost alone is a change on the way to stable.
        self.assertNotEqual(watch.signature(held_as_kernel), watch.signature(stale))
        # With early cost a blocked port at a starting cost is not settled.
        early = view(big, lambda m, c: c & 0xFFFF)
        early["b"]["ports"]["wds0.0"] = (4, common.EARLY_START_COST)
        self.assertIn("no cost of its own", watch.unsettled(fake, early, "early", "gw", initial))
        self.assertEqual(watch.unsettled(fake, early, "trelmo", "gw", initial), "")

        # Marks and shares from exact ratios: a node 0.01% below its best is
        # marked, and within 1%; one 2% below is neither.
        phase = watch.Phase("start", 0.0, initial)
        phase.best = best
        phase.parents = dict(best, b="gw", d="c")
        phase.view = {n: {"root_port": None, "root_cost": 0, "ports": {}} for n in topo.names}
        # b's way is 0.01% below its best, d's 2%: rounded to two decimals
        # b would look as good as its best.
        got = {("b", "gw"): 99.99, ("d", "c", "a", "gw"): 98.0}
        real = report.path_throughput
        report.path_throughput = lambda t, r, u, path: got.get(tuple(path), 100.0)
        try:
            rows, summary = report.compare(topo, phase, rates.udp, rates.cost)
            result = {"phases": [dict(report.phase_json(topo, phase, rates.udp, rates.cost), rates={})],
                      "figures": {}}
        finally:
            report.path_throughput = real
        marks = {r["node"]: r["on_best"] for r in rows}
        self.assertEqual(marks, {"a": True, "b": False, "c": True, "d": False})
        self.assertEqual((summary["on_best"], summary["near"]), (2, 3))
        text = report.text_report(topo, {"trelmo": result}, rates.udp)
        b_line = next(line for line in text.splitlines() if line.startswith("b "))
        self.assertIn("*b>gw", b_line)
        self.assertIn("3/4 within 1% of the best path", text)

    def test_pictures_are_well_formed_svg(self):
        rates = self.tables()
        if not shutil.which("rsvg-convert"):
            self.skipTest("rsvg-convert (librsvg2-bin) is not installed")
        topo = topology.load_topology(FIVE)
        best = model.best_parents(topo, topo.initial_rates(), rates.udp)
        phase = {
            "title": "start", "tree_changes": 2,
            # One node off its best path, so every kind of line is drawn.
            "parents": dict(best, b="gw"), "best_parents": best,
            "summary": {"on_best": 3, "nodes": 4, "ratio": 0.8},
            "nodes": [{"node": n, "throughput": 100.0, "best_throughput": 120.0, "ratio": 0.8}
                      for n in topo.names if n != topo.gateway],
            "rates": {f"{s}>{d}": list(r) for (s, d), r in topo.initial_rates().items()},
        }
        text = report.svg(topo, phase, rates.udp, "five <&> \"nodes\"")
        path = os.path.join(self.tmp, "five.svg")
        with open(path, "w") as f:
            f.write(text)
        png = os.path.join(self.tmp, "five.png")
        done = subprocess.run(["rsvg-convert", "-o", png, path], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        for label in ("633", "56", "five &lt;&amp;&gt; &quot;nodes&quot;"):
            self.assertIn(label, text)


class MeshLab(unittest.TestCase):
    """The five nodes on kernel bridges."""

    def setUp(self):
        why = lab_unavailable()
        if why:
            self.skipTest(why)
        self.tmp = tempfile.mkdtemp(prefix="trelmo-mesh-test.")
        self.rates = model.Rates(BUILD)
        self.topo = topology.load_topology(FIVE)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def topology(self, with_changes):
        with open(FIVE) as f:
            doc = json.load(f)
        if not with_changes:
            doc["changes"] = []
        path = os.path.join(self.tmp, "topology.json")
        with open(path, "w") as f:
            json.dump(doc, f)
        return path

    def run_lab(self, runs, with_changes, extra=()):
        """The phases of the one run, or of each run by name when there are
        several."""
        out = os.path.join(self.tmp, "out")
        argv = [sys.executable, MESH, "--build", BUILD, "--runs", runs, "--out", out,
                "--json", os.path.join(self.tmp, "results.json"), *extra,
                self.topology(with_changes)]
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            stdout, stderr = p.communicate(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGTERM)
            stdout, stderr = p.communicate(timeout=60)
            self.fail(f"the lab did not end in {PATIENCE} s: {stderr}")
        self.assertEqual(p.returncode, 0, stderr)
        self.assertEqual(lab_namespaces(p.pid), [])
        self.assertEqual(lab_processes(p.pid), [])
        with open(os.path.join(self.tmp, "results.json")) as f:
            results = json.load(f)
        self.report = stdout + stderr
        self.out = out
        for name, run in results["runs"].items():
            # The daemons end on SIGTERM with status 0; the lab's own listener
            # (tovix listen) is simply ended by it.
            for who, status in run["figures"]["statuses"].items():
                if not who.endswith(" listener"):
                    self.assertEqual(status, 0, f"{who}\n{stderr}")
            # In every run and phase, what the report says is what the
            # kernels hold (read once more through sysfs at the phase's end).
            for ph in run["phases"]:
                if ph["stable"]:
                    self.assertEqual(ph["root_ports"], ph["kernel_root_ports"], (name, ph["title"]))
                    self.assertEqual(ph["root_costs"], ph["kernel_root_costs"], (name, ph["title"]))
                    for n, p in ph["parents"].items():
                        self.assertEqual(p, None if n == self.topo.gateway or not ph["root_ports"][n]
                                         else self.port_peer(n, ph["root_ports"][n]), n)
        if "," in runs:
            return {name: run["phases"] for name, run in results["runs"].items()}
        return results["runs"][runs]["phases"]

    def port_peer(self, node, port):
        return self.topo.names[int(port.split(".")[1])]

    def root_ports(self, parents):
        """The port of each node's link to its parent, as the lab names it."""
        return {n: (f"wds0.{self.topo.index(p)}" if p else None)
                for n, p in parents.items() if n != self.topo.gateway}

    def test_trelmo_builds_the_best_tree(self):
        phases = self.run_lab("trelmo", with_changes=False)
        self.assertEqual(len(phases), 1)
        start = phases[0]
        self.assertTrue(start["stable"], self.report)
        self.assertEqual(start["parents"], start["best_parents"], self.report)
        kernel = {n: p for n, p in start["root_ports"].items() if n != self.topo.gateway}
        self.assertEqual(kernel, self.root_ports(start["best_parents"]))
        self.assertEqual(start["summary"]["share"], 1.0)
        # Every root path cost is the sum of trelmo's costs along the path.
        for n, path in ((r["node"], r["path"]) for r in start["nodes"]):
            costs = [start["port_costs"][a][f"wds0.{self.topo.index(b)}"]
                     for a, b in zip(path, path[1:])]
            self.assertEqual(start["root_costs"][n], sum(costs), n)
            for a, b in zip(path, path[1:]):
                link = self.topo.link_of(a, b)
                self.assertEqual(start["port_costs"][a][f"wds0.{self.topo.index(b)}"],
                                 self.rates.cost(self.rates.udp(*self.topo.rate(link, a, b))))
        # The starting costs are why the tree moved on its way there.
        self.assertGreater(start["tree_changes"], 0)
        self.assertIn("Why the tree changes", self.report)
        for name in ("trelmo-0.svg", "report.txt", "results.json"):
            self.assertTrue(os.path.exists(os.path.join(self.out, name)), name)

    def test_default_costs_build_the_fewest_hops_tree(self):
        phases = self.run_lab("default", with_changes=False)
        start = phases[0]
        self.assertTrue(start["stable"], self.report)
        self.assertEqual(start["parents"], fewest_hops_parents(self.topo))
        self.assertNotEqual(start["parents"], start["best_parents"])
        self.assertLess(start["summary"]["share"], 1.0)
        for n, costs in start["port_costs"].items():
            self.assertEqual(set(costs.values()), {common.START_COST}, n)

    def test_degraded_link_keeps_the_tree_without_the_setting(self):
        phases = self.run_lab("trelmo", with_changes=True)
        self.assertEqual(len(phases), 2)
        before, after = phases
        self.assertEqual(before["parents"], before["best_parents"], self.report)
        # trelmo published the degraded link's cost, and the kernel kept the old one.
        self.assertIsNotNone(after["published_after_s"], self.report)
        self.assertEqual(after["parents"], before["parents"], self.report)
        self.assertEqual(after["port_costs"]["b"]["wds0.1"], before["port_costs"]["b"]["wds0.1"])
        self.assertEqual(after["tree_changes"], 0)
        self.assertNotEqual(after["parents"], after["best_parents"])

    def test_degraded_link_moves_the_tree_with_the_setting(self):
        phases = self.run_lab("follow", with_changes=True)
        self.assertEqual(len(phases), 2)
        before, after = phases
        self.assertEqual(before["parents"], before["best_parents"], self.report)
        self.assertTrue(after["stable"], self.report)
        self.assertEqual(after["parents"], after["best_parents"], self.report)
        self.assertNotEqual(after["parents"], before["parents"])
        self.assertEqual(after["port_costs"]["b"]["wds0.1"],
                         self.rates.cost(self.rates.udp(26000, 7)))
        # The price is read from the kernels.
        self.assertGreater(after["tree_changes"], 0)
        self.assertGreater(after["listening_learning_port_s"], 0)

    def test_early_cost_builds_the_least_cost_tree(self):
        runs = self.run_lab("early,default", with_changes=False)
        start, default = runs["early"][0], runs["default"][0]
        self.assertTrue(start["stable"], self.report)
        self.assertEqual(start["parents"], start["best_parents"], self.report)
        self.assertEqual(start["summary"]["least_cost_share"], 1.0, self.report)
        # Every port, blocked or not, carries trelmo's cost of its link.
        changed = 0
        for n, costs in start["port_costs"].items():
            for port, cost in costs.items():
                peer = self.port_peer(n, port)
                link = self.topo.link_of(n, peer)
                self.assertEqual(cost, self.rates.cost(self.rates.udp(*self.topo.rate(link, n, peer))),
                                 (n, port))
                changed += cost != common.START_COST
        # Each port set from its starting cost may move the tree once at most.
        self.assertLessEqual(start["tree_changes"], default["tree_changes"] + changed, self.report)

    def test_failed_node_and_backhaul_return_to_the_best_tree(self):
        phases = self.run_lab("early", with_changes=False,
                              extra=("--fail-node", "auto", "--fail-link", "auto"))
        kinds = [ph["kind"] for ph in phases]
        self.assertEqual(kinds, ["start", "node-down", "node-up", "link-down", "link-up"])
        start, down, up, cut, mended = phases
        for ph in phases:
            self.assertTrue(ph["stable"], (ph["title"], self.report))
            # Under what is up, every node that has a way is on a least-cost
            # path of trelmo's costs; the failed node has none.
            self.assertEqual(ph["summary"]["least_cost_share"], 1.0, (ph["title"], self.report))
            for n in ph["summary"]["unreachable"]:
                self.assertIsNone(ph["parents"][n], n)
        # Back on the best tree once the node and the backhaul have returned.
        for ph in (start, up, mended):
            self.assertEqual(ph["parents"], ph["best_parents"], (ph["title"], self.report))
        # a carries most of the best tree; without it b and c take their own
        # links, and d one of theirs.
        self.assertEqual(down["summary"]["unreachable"], ["a"])
        # Every other node's way went through a; the backhaul gw-a carried
        # them all too.
        self.assertEqual(down["affected"], ["b", "c", "d"])
        self.assertEqual(cut["affected"], ["a", "b", "c", "d"])
        self.assertEqual(down["parents"]["b"], "gw")
        self.assertEqual(up["parents"], start["parents"])
        self.assertEqual(mended["parents"], start["parents"])
        self.assertNotEqual(cut["parents"]["a"], "gw")
        # The failure cuts nodes off until their other ways forward.
        self.assertGreater(down["cut_off_node_s"], 0)

    def test_measured_traffic_follows_the_tree(self):
        if not shutil.which("iperf3"):
            self.skipTest("iperf3 is not installed (./dev installs it)")
        runs = self.run_lab("early,default", with_changes=False, extra=("--traffic", "1"))
        with open(os.path.join(self.tmp, "results.json")) as f:
            results = json.load(f)
        early = results["runs"]["early"]["figures"]["traffic"]
        default = results["runs"]["default"]["figures"]["traffic"]
        self.assertEqual(early["b"]["path"], ["b", "a", "gw"])
        self.assertEqual(default["b"]["path"], ["b", "gw"])
        # Over a, b gets far more than its own link carries; on its own
        # link, shaped to 56 Mbit/s, no more than that.
        own = default["b"]["bottleneck"]
        self.assertGreater(early["b"]["measured"], 2 * own, self.report)
        self.assertLessEqual(default["b"]["measured"], own * 1.05, self.report)
        self.assertGreater(default["b"]["measured"], own * 0.5, self.report)
        self.assertIn("measured UDP goodput", self.report)
        self.assertEqual(runs["early"][0]["parents"], runs["early"][0]["best_parents"])

    def test_interrupted_run_leaves_nothing(self):
        # Once while the lab is being built, once while trelmo runs.
        for signo, when in ((signal.SIGINT, "namespaces"), (signal.SIGTERM, "trelmo")):
            with self.subTest(signal=signo.name, when=when):
                argv = [sys.executable, MESH, "--build", BUILD, "--runs", "trelmo",
                        self.topology(with_changes=False)]
                p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True)
                deadline = time.monotonic() + 60
                try:
                    while time.monotonic() < deadline and p.poll() is None:
                        if when == "namespaces" and lab_namespaces(p.pid):
                            break
                        if when == "trelmo" and runs_trelmo(p.pid):
                            break
                        time.sleep(0.05)
                    self.assertIsNone(p.poll(), "the lab ended before it was stopped")
                    p.send_signal(signo)
                    _, stderr = p.communicate(timeout=60)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                self.assertEqual(p.returncode, 130, stderr)
                self.assertIn(f"stopped by {signo.name}", stderr)
                self.assertEqual(lab_namespaces(p.pid), [])
                self.assertEqual(lab_processes(p.pid), [])

        # SIGKILL leaves the namespaces; --clean removes those of labs gone.
        p = subprocess.Popen([sys.executable, MESH, "--build", BUILD, "--runs", "trelmo",
                              self.topology(with_changes=False)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and p.poll() is None and not runs_trelmo(p.pid):
            time.sleep(0.05)
        p.kill()
        p.wait()
        self.assertNotEqual(lab_namespaces(p.pid), [])
        done = subprocess.run([sys.executable, MESH, "--clean"], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(lab_namespaces(p.pid), [])
        self.assertEqual(lab_processes(p.pid), [])


def main(argv):
    suite = unittest.defaultTestLoader.loadTestsFromNames(argv or ["__main__"],
                                                          sys.modules["__main__"])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    return 77 if result.testsRun and len(result.skipped) == result.testsRun else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
