"""The airtime model: a path's throughput is one over the sum of one over each
hop's UDP rate, each hop in the direction towards the gateway. The rate
tables, trelmo's cost of a UDP rate and the bus names come from trelmo's own
code, printed by the mesh_rates helper."""

import bisect
import json
import math
import os
import subprocess

from .common import LabError, emulated


class Rates:
    def __init__(self, build):
        helper = os.path.join(build, "mesh", "mesh_rates")
        try:
            out = subprocess.run(emulated([helper]), check=True, capture_output=True, text=True).stdout
        except (OSError, subprocess.CalledProcessError) as e:
            raise LabError(f"cannot read the rate tables from {helper}: {e}")
        doc = json.loads(out)
        self.tables = {name: doc[name] for name in ("11n", "11ac", "11ax")}
        # trelmo's cost rule as steps: [[UDP, cost], ...], each cost holding
        # from its rate up to the next row's.
        self.cost_steps = doc["costs"]
        self.cost_rates = [rate for rate, _ in self.cost_steps]
        # The bus names: "trelmo", "wireless_event", "metric_update".
        self.bus = doc["bus"]

    @staticmethod
    def table_of(phymode):
        # The WDS reader's choice: 0 to 6 read 802.11n, 7 802.11ac, above 802.11ax.
        if phymode <= 6:
            return "11n"
        return "11ac" if phymode == 7 else "11ax"

    def udp(self, phyrate, phymode):
        """The UDP rate (Mbit/s) of a PHY rate (kbit/s); 0 when there is none."""
        if phyrate <= 0:
            return 0
        rows = self.tables[self.table_of(phymode)]
        for i in range(len(rows) - 1):
            if rows[i][0] == phyrate or rows[i][0] < phyrate < rows[i + 1][0]:
                return rows[i][1]
        return 0

    def usable_rows(self, phymode):
        rows = self.tables[self.table_of(phymode)][:-1]
        return [r for r in rows if r[1] > 0]

    def cost(self, udp):
        """trelmo's cost of a UDP rate (Mbit/s)."""
        return self.cost_steps[max(bisect.bisect_right(self.cost_rates, udp) - 1, 0)][1]


def hop_udp(topo, rates, udp_of, src, dst):
    link = topo.link_of(src, dst)
    phy, mode = topo.rate(link, src, dst, rates)
    return udp_of(phy, mode)


def path_throughput(topo, rates, udp_of, path):
    if not path or path[-1] != topo.gateway:
        return 0.0
    if len(path) == 1:
        return math.inf
    total = 0.0
    for src, dst in zip(path, path[1:]):
        udp = hop_udp(topo, rates, udp_of, src, dst)
        if udp <= 0:
            return 0.0
        total += 1.0 / udp
    return 1.0 / total


def best_parents(topo, rates, udp_of):
    """The best path of every node under the airtime model: the least sum of
    1/udp towards the gateway (Dijkstra from the gateway over the hops'
    directions towards it). Ties go to fewer hops, then to the lower index."""
    inf = (math.inf, math.inf, math.inf)
    best = {n: inf for n in topo.names}
    parent = {topo.gateway: None}
    best[topo.gateway] = (0.0, 0, 0)
    done = set()
    while len(done) < len(topo.names):
        m = min((n for n in topo.names if n not in done), key=lambda n: best[n])
        if best[m] == inf:
            break
        done.add(m)
        for n in topo.neighbours(m):
            if n in done:
                continue
            udp = hop_udp(topo, rates, udp_of, n, m)
            if udp <= 0:
                continue
            cand = (best[m][0] + 1.0 / udp, best[m][1] + 1, topo.index(m))
            # Sums equal up to rounding count as equal.
            if cand[0] < best[n][0] - 1e-12 or (abs(cand[0] - best[n][0]) <= 1e-12 and cand < best[n]):
                best[n] = cand
                parent[n] = m
    return parent


def least_costs(topo, rates, udp_of, cost_of):
    """Every node's least sum of trelmo's costs to the gateway, each hop's
    cost that of its UDP rate towards the gateway: what the kernels' root
    path costs come to when every port carries trelmo's cost."""
    best = {n: math.inf for n in topo.names}
    best[topo.gateway] = 0
    done = set()
    while len(done) < len(topo.names):
        m = min((n for n in topo.names if n not in done), key=lambda n: best[n])
        if best[m] == math.inf:
            break
        done.add(m)
        for n in topo.neighbours(m):
            if not link_is_up(topo, rates, n, m):
                continue
            cost = cost_of(hop_udp(topo, rates, udp_of, n, m))
            best[n] = min(best[n], best[m] + cost)
    return best


def least_cost_parents(topo, rates, udp_of, cost_of):
    """The tree of least_costs: each node's neighbour on a least-cost way,
    the lower index on a tie."""
    least = least_costs(topo, rates, udp_of, cost_of)
    parents = {topo.gateway: None}
    for n in topo.names:
        if n == topo.gateway or least[n] == math.inf:
            continue
        ways = [(least[m] + cost_of(hop_udp(topo, rates, udp_of, n, m)), topo.index(m), m)
                for m in topo.neighbours(n) if link_is_up(topo, rates, n, m)]
        parents[n] = min(ways)[2] if ways else None
    return parents


# A link that is down (a failed node's, or a failed backhaul) has PHY rate 0
# in both directions in the model's rates; no topology file can give 0.


def link_is_up(topo, rates, a, b):
    return topo.rate(topo.link_of(a, b), a, b, rates)[0] > 0


def model_rates(topo, rates, down_links):
    """`rates` with every link of `down_links` (frozensets of two nodes) down."""
    out = dict(rates)
    for key in down_links:
        a, b = sorted(key)
        link = topo.link_of(a, b)
        for src, dst in ((a, b), (b, a)):
            out[(src, dst)] = (0, topo.rate(link, src, dst, rates)[1])
    return out


def reachable(topo, rates):
    """The nodes that have a way to the gateway over links that are up."""
    seen, todo = {topo.gateway}, [topo.gateway]
    while todo:
        m = todo.pop()
        for n in topo.neighbours(m):
            if n not in seen and link_is_up(topo, rates, n, m):
                seen.add(n)
                todo.append(n)
    return seen


def path_from(parents, topo, node):
    path, seen = [node], {node}
    while path[-1] != topo.gateway:
        nxt = parents.get(path[-1])
        if nxt is None or nxt in seen:
            return path + ["?"]
        path.append(nxt)
        seen.add(nxt)
    return path
