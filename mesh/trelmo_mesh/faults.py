"""The phases of faults the command line adds: a node or link failed and
returned, a link flapping; picked from the best tree when asked for "auto"."""

from .common import LabError
from .model import best_parents, least_cost_parents, model_rates, reachable


def tree_below(parents):
    """Per node, how many nodes reach the gateway through it."""
    below = {n: 0 for n in parents}
    for n in parents:
        seen = {n}
        m = parents[n]
        while m is not None and m not in seen:
            below[m] += 1
            seen.add(m)
            m = parents.get(m)
    return below


def pick_node(topo, best):
    below = tree_below(best)
    cands = sorted((n for n in topo.names if n != topo.gateway),
                   key=lambda n: (-below[n], topo.index(n)))
    for n in cands:
        rest = model_rates(topo, topo.initial_rates(),
                           {frozenset((n, m)) for m in topo.neighbours(n)})
        if len(reachable(topo, rest)) == len(topo.names) - 1:
            return n
    return cands[0]


def pick_link(topo, best):
    below = tree_below(best)
    cands = sorted(((n, p) for n, p in best.items() if p is not None),
                   key=lambda e: (-below[e[0]], topo.index(e[0])))
    for n, p in cands:
        rest = model_rates(topo, topo.initial_rates(), {frozenset((n, p))})
        if len(reachable(topo, rest)) == len(topo.names):
            return (p, n)
    return (cands[0][1], cands[0][0])


def named_link(topo, text, what):
    a, _, b = text.partition(",")
    if not topo.link_of(a, b):
        raise LabError(f"{what}: there is no link between {a!r} and {b!r}")
    return (a, b)


def add_fault_phases(topo, args, rates_tables):
    """Appends the phases of --fail-node, --fail-link and --flap to the
    topology's changes, each as soon as the tree has settled from the one
    before."""
    if not (args.fail_node or args.fail_link or args.flap):
        return
    best = best_parents(topo, topo.initial_rates(), rates_tables.udp)
    at = topo.changes[-1]["at"] if topo.changes else 0.0
    if args.fail_node:
        node = pick_node(topo, best) if args.fail_node == "auto" else args.fail_node
        if node not in topo.names or node == topo.gateway:
            raise LabError(f"--fail-node: {node!r} is not a node other than the gateway")
        topo.changes += [{"at": at, "kind": "node-down", "node": node},
                         {"at": at, "kind": "node-up", "node": node}]
    if args.fail_link:
        a, b = pick_link(topo, best) if args.fail_link == "auto" else \
            named_link(topo, args.fail_link, "--fail-link")
        topo.changes += [{"at": at, "kind": "link-down", "a": a, "b": b},
                         {"at": at, "kind": "link-up", "a": a, "b": b}]
    if args.flap:
        a, b = pick_flap(topo, best, rates_tables) if args.flap == "auto" else \
            named_link(topo, args.flap, "--flap")
        topo.changes.append(dict(flap_rates(topo, a, b, rates_tables), at=at, kind="flap",
                                 every=args.flap_every, **{"for": args.flap_for}))


def flap_rates(topo, a, b, rates_tables):
    """The link's slowest rates with a cost of their own (20 Mbit/s or more)."""
    link = topo.link_of(a, b)
    out = {"a": a, "b": b}
    for key, src, dst in (("ab", a, b), ("ba", b, a)):
        mode = topo.rate(link, src, dst)[1]
        rows = [r for r in rates_tables.usable_rows(mode) if r[1] >= 20]
        out[key] = (min(rows, key=lambda r: r[1])[0], mode)
    return out


def pick_flap(topo, best, rates_tables):
    """The link of the best tree whose slow rates move the tree of least
    cost (trelmo's costs) the most, then the one with the most nodes below
    it: a flap there is one that following updates would follow."""
    below = tree_below(best)

    before = least_cost_parents(topo, topo.initial_rates(), rates_tables.udp,
                                rates_tables.cost)

    def moved(edge):
        n, p = edge
        change = flap_rates(topo, p, n, rates_tables)
        rates = dict(topo.initial_rates())
        rates[(p, n)], rates[(n, p)] = change["ab"], change["ba"]
        after = least_cost_parents(topo, rates, rates_tables.udp, rates_tables.cost)
        return sum(1 for m in topo.names if after.get(m) != before.get(m))

    edges = [(n, p) for n, p in best.items() if p is not None]
    n, p = max(edges, key=lambda e: (moved(e), below[e[0]], -topo.index(e[0])))
    return (p, n)
