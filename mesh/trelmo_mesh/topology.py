"""Topology: nodes (one the gateway), links with the rate of each direction,
timed rate changes."""

import json
import math
import os
import random
import re

from .common import LabError


class Topology:
    def __init__(self, names, gateway, positions, links, changes, name):
        self.names = names  # in order; the index names the ports
        self.gateway = gateway
        self.positions = positions  # name -> (x, y) in [0, 1]
        # Each link: {"a", "b", "ab": (phyrate, phymode), "ba": (...)}; "ab"
        # is what a's radio reports for its link to b.
        self.links = links
        # [{"at", "kind", ...}], sorted by "at". Kinds: "rates" ("a", "b",
        # "ab"?, "ba"?), "node-down" and "node-up" ("node"), "link-down" and
        # "link-up" ("a", "b"), "flap" ("a", "b", "ab"?, "ba"?, "every",
        # "for": the link moves to the given rates and back every "every"
        # seconds for "for" seconds, and ends at its own).
        self.changes = changes
        self.name = name

    def index(self, node):
        return self.names.index(node)

    def link_of(self, a, b):
        for link in self.links:
            if {link["a"], link["b"]} == {a, b}:
                return link
        return None

    def rate(self, link, src, dst, rates=None):
        """(phyrate, phymode) of the direction src -> dst in `rates`
        (a {(src, dst): (phy, mode)} map), defaulting to the link's own."""
        if rates and (src, dst) in rates:
            return rates[(src, dst)]
        return link["ab"] if link["a"] == src else link["ba"]

    def initial_rates(self):
        rates = {}
        for link in self.links:
            rates[(link["a"], link["b"])] = link["ab"]
            rates[(link["b"], link["a"])] = link["ba"]
        return rates

    def rates_after(self, count):
        """The direction rates after the first `count` changes."""
        rates = self.initial_rates()
        for change in self.changes[:count]:
            if change.get("kind", "rates") != "rates":
                continue
            for key, src, dst in (("ab", change["a"], change["b"]), ("ba", change["b"], change["a"])):
                if key in change:
                    rates[(src, dst)] = change[key]
        return rates

    def neighbours(self, node):
        out = []
        for link in self.links:
            if link["a"] == node:
                out.append(link["b"])
            elif link["b"] == node:
                out.append(link["a"])
        return out

    def to_json(self):
        return {
            "name": self.name,
            "gateway": self.gateway,
            "nodes": [{"name": n, "x": round(self.positions[n][0], 4),
                       "y": round(self.positions[n][1], 4)} for n in self.names],
            "links": [{"a": l["a"], "b": l["b"],
                       "ab": {"phyrate": l["ab"][0], "phymode": l["ab"][1]},
                       "ba": {"phyrate": l["ba"][0], "phymode": l["ba"][1]}} for l in self.links],
            "changes": [change_json(c) for c in self.changes],
        }


def change_json(c):
    kind = c.get("kind", "rates")
    out = {"at": c["at"]}
    if kind == "node-down":
        out["fail"] = c["node"]
        return out
    if kind == "node-up":
        out["return"] = c["node"]
        return out
    out.update({"a": c["a"], "b": c["b"]})
    if kind in ("link-down", "link-up"):
        out["link"] = "fail" if kind == "link-down" else "return"
        return out
    out.update({k: {"phyrate": c[k][0], "phymode": c[k][1]} for k in ("ab", "ba") if k in c})
    if kind == "flap":
        out["flap"] = {"every": c["every"], "for": c["for"]}
    return out


NODE_NAME = re.compile(r"^[A-Za-z0-9_-]{1,16}$")
MAX_NODES = 100  # wds0.J stays within an interface name's 15 bytes


def read_direction(value, where):
    if not isinstance(value, dict):
        raise LabError(f"{where}: a direction is an object with phyrate and phymode")
    phy, mode = value.get("phyrate"), value.get("phymode", 7)
    if not isinstance(phy, int) or not 1 <= phy <= 9999999:
        raise LabError(f"{where}: phyrate must be an integer in kbit/s (1 to 9999999)")
    if not isinstance(mode, int) or not 0 <= mode <= 255:
        raise LabError(f"{where}: phymode must be an integer 0 to 255")
    return (phy, mode)


def circle_positions(names):
    n = len(names)
    return {name: (0.5 + 0.42 * math.cos(2 * math.pi * i / n - math.pi / 2),
                   0.5 + 0.42 * math.sin(2 * math.pi * i / n - math.pi / 2))
            for i, name in enumerate(names)}


def load_topology(path):
    try:
        with open(path) as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        raise LabError(f"{path}: {e}")
    if not isinstance(doc, dict):
        raise LabError(f"{path}: the topology is a JSON object")
    nodes = doc.get("nodes")
    if not isinstance(nodes, list) or len(nodes) < 2:
        raise LabError(f"{path}: \"nodes\" lists at least two nodes")
    names, positions = [], {}
    for entry in nodes:
        entry = {"name": entry} if isinstance(entry, str) else entry
        name = entry.get("name") if isinstance(entry, dict) else None
        if not isinstance(name, str) or not NODE_NAME.match(name) or name in names:
            raise LabError(f"{path}: node names are unique words of up to 16 letters, digits, _ or -")
        names.append(name)
        if isinstance(entry.get("x"), (int, float)) and isinstance(entry.get("y"), (int, float)):
            positions[name] = (float(entry["x"]), float(entry["y"]))
    if len(names) > MAX_NODES:
        raise LabError(f"{path}: at most {MAX_NODES} nodes")
    if len(positions) != len(names):
        positions = circle_positions(names)
    gateway = doc.get("gateway", names[0])
    if gateway not in names:
        raise LabError(f"{path}: the gateway {gateway!r} is not a node")

    links = []
    for i, entry in enumerate(doc.get("links") or []):
        where = f"{path}: link {i + 1}"
        if not isinstance(entry, dict) or entry.get("a") not in names or entry.get("b") not in names \
                or entry["a"] == entry["b"]:
            raise LabError(f"{where}: \"a\" and \"b\" name two different nodes")
        if any({l["a"], l["b"]} == {entry["a"], entry["b"]} for l in links):
            raise LabError(f"{where}: {entry['a']} and {entry['b']} are linked twice")
        ab = read_direction(entry.get("ab"), where)
        ba = read_direction(entry["ba"], where) if "ba" in entry else ab
        links.append({"a": entry["a"], "b": entry["b"], "ab": ab, "ba": ba})

    changes = []
    for i, entry in enumerate(doc.get("changes") or []):
        where = f"{path}: change {i + 1}"
        if not isinstance(entry, dict) or not isinstance(entry.get("at"), (int, float)) \
                or entry["at"] < 0:
            raise LabError(f"{where}: \"at\" gives the seconds after the start")
        at = float(entry["at"])
        node = entry.get("fail", entry.get("return"))
        if node is not None:
            if node not in names or node == gateway:
                raise LabError(f"{where}: \"fail\" and \"return\" name a node, not the gateway")
            changes.append({"at": at, "kind": "node-down" if "fail" in entry else "node-up",
                            "node": node})
            continue
        link = next((l for l in links if {l["a"], l["b"]} == {entry.get("a"), entry.get("b")}), None)
        if link is None:
            raise LabError(f"{where}: there is no link between {entry.get('a')} and {entry.get('b')}")
        change = {"at": at, "kind": "rates", "a": entry["a"], "b": entry["b"]}
        if "link" in entry:
            if entry["link"] not in ("fail", "return"):
                raise LabError(f"{where}: \"link\" is \"fail\" or \"return\"")
            change["kind"] = "link-down" if entry["link"] == "fail" else "link-up"
            changes.append(change)
            continue
        for key in ("ab", "ba"):
            if key in entry:
                change[key] = read_direction(entry[key], where)
        if "ab" not in change and "ba" not in change:
            raise LabError(f"{where}: a change gives \"ab\", \"ba\" or both")
        if "flap" in entry:
            flap = entry["flap"]
            if not isinstance(flap, dict) or not all(
                    isinstance(flap.get(k), (int, float)) and flap[k] > 0 for k in ("every", "for")):
                raise LabError(f"{where}: \"flap\" gives \"every\" and \"for\" in seconds")
            change.update(kind="flap", every=float(flap["every"]), **{"for": float(flap["for"])})
        changes.append(change)
    changes.sort(key=lambda c: c["at"])

    topo = Topology(names, gateway, positions, links, changes,
                    os.path.splitext(os.path.basename(path))[0])
    if len(connected(topo, topo.gateway)) != len(names):
        raise LabError(f"{path}: not every node is linked to the gateway")
    return topo


def connected(topo, start):
    seen, todo = {start}, [start]
    while todo:
        for m in topo.neighbours(todo.pop()):
            if m not in seen:
                seen.add(m)
                todo.append(m)
    return seen


def random_topology(n, seed, rates):
    """A connected random mesh: nodes strewn over a square, linked to the
    ones within reach, the nearer the faster; the node nearest the middle is
    the gateway. PHY rates are rows of the tables, from the lowest to the
    highest, with a small difference between the two directions."""
    if not 2 <= n <= MAX_NODES:
        raise LabError(f"--random takes 2 to {MAX_NODES} nodes")
    rng = random.Random(seed)
    names = [f"n{i}" for i in range(n)]
    # Kept apart a little, so that the picture can show every node and label.
    apart = 0.55 / math.sqrt(n)
    pos = {}
    for name in names:
        for _ in range(200):
            p = (rng.uniform(0.03, 0.97), rng.uniform(0.03, 0.97))
            if all(math.dist(p, q) >= apart for q in pos.values()):
                break
        pos[name] = p
    reach = math.sqrt(3.5 / (math.pi * n)) * 1.15

    def dist(a, b):
        return math.dist(pos[a], pos[b])

    pairs = [(dist(a, b), a, b) for i, a in enumerate(names) for b in names[i + 1:]]
    chosen = [(d, a, b) for d, a, b in pairs if d <= reach]
    # Join the parts that reach alone leaves apart, by their shortest gaps.
    parent = {name: name for name in names}

    def root(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for _, a, b in chosen:
        parent[root(a)] = root(b)
    for d, a, b in sorted(pairs):
        if root(a) != root(b):
            parent[root(a)] = root(b)
            chosen.append((d, a, b))

    links = []
    for d, a, b in chosen:
        mode = rng.choice([3, 7, 7, 8, 8])
        rows = rates.usable_rows(mode)
        # Nearer links are faster; the spread covers the whole table.
        closeness = max(0.0, 1.0 - d / (reach * 1.6))
        base = closeness * (len(rows) - 1) + rng.uniform(-0.2, 0.2) * len(rows)

        def pick(offset):
            i = int(round(base + offset))
            return (rows[max(0, min(len(rows) - 1, i))][0], mode)

        links.append({"a": a, "b": b, "ab": pick(0), "ba": pick(rng.uniform(-0.06, 0.06) * len(rows))})

    centre = min(names, key=lambda x: math.dist(pos[x], (0.5, 0.5)))
    return Topology(names, centre, pos, links, [], f"random-{n}-seed-{seed}")
