"""One lab: the namespaces of one run, their bridges, links and processes,
and the programs and commands that make them."""

import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from .common import (GATEWAY_PRIORITY, LabError, OTHER_PRIORITY, RUN_SETTINGS, START_COST,
                     STATE_NUMBER, bridge_timers, emulated, log)
from .model import hop_udp, path_from, path_throughput


def which(name):
    for d in ("/usr/sbin", "/sbin", "/usr/bin", "/bin"):
        p = os.path.join(d, name)
        if os.access(p, os.X_OK):
            return p
    raise LabError(f"no {name} program (iproute2)")


IP = None
TC = None
IPERF3 = None


def run(argv, input_text=None, timeout=20):
    try:
        p = subprocess.run(argv, input=input_text, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise LabError(f"{' '.join(argv)}: no answer in {timeout} s")
    return p.returncode, p.stdout, p.stderr


def check(argv, input_text=None):
    rc, out, err = run(argv, input_text)
    if rc != 0:
        raise LabError(f"{' '.join(argv[:6])}...: {err.strip() or f'exit status {rc}'}")
    return out


class Node:
    def __init__(self, lab, index, name):
        self.lab = lab
        self.index = index
        self.name = name
        self.ns = f"{lab.prefix}-{index}"
        self.dir = os.path.join(lab.dir, name)
        self.processes = {}  # role -> Popen
        self.ports = {}  # port name -> neighbour node name
        self.metrics_at = 0  # bytes of the metric listener's output read
        self.published = {}  # port -> last cost published on the bus

    def port_to(self, other):
        return f"wds0.{self.lab.topo.index(other)}"

    def env(self):
        env = dict(os.environ)
        env.pop("QUENSTAL_SYSFS", None)
        env.update({
            "TOVIX_SOCKET": os.path.join(self.dir, "tovix.sock"),
            "PRAVIK_STORE": os.path.join(self.dir, "store.json"),
            "QUENSTAL_SIM_STATE": os.path.join(self.dir, "state.json"),
            "QUENSTAL_ROUTING": "linux",
            "QUENSTAL_WIRELESS": "sim",
        })
        return env


class Lab:
    serial = 0

    def __init__(self, topo, build, rates_tables, run_kind, settings):
        Lab.serial += 1
        self.topo = topo
        self.build = build
        self.udp_of = rates_tables.udp
        self.cost_of = rates_tables.cost
        self.bus = rates_tables.bus
        self.kind = run_kind
        self.settings = settings
        self.prefix = f"trelmo-mesh-{os.getpid()}-{Lab.serial}"
        self.dir = tempfile.mkdtemp(prefix=f"{self.prefix}.")
        self.nodes = [Node(self, i, n) for i, n in enumerate(topo.names)]
        self.by_name = {n.name: n for n in self.nodes}
        self.made = []  # namespaces made, to be removed
        self.trelmo_started = None
        self.statuses = {}  # "node role" -> exit status at the stop
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=8)

    # -- building -----------------------------------------------------------

    def build_kernel_side(self, rates):
        for node in self.nodes:
            os.makedirs(node.dir)
            # Noted first: an interruption between the two still removes it.
            self.made.append(node.ns)
            check([IP, "netns", "add", node.ns])
        # One batch per namespace: the bridge, the radio port, the links' ends.
        links_of = {n.name: [] for n in self.nodes}
        for link in self.topo.links:
            a, b = self.by_name[link["a"]], self.by_name[link["b"]]
            pa, pb = a.port_to(b.name), b.port_to(a.name)
            a.ports[pa], b.ports[pb] = b.name, a.name
            links_of[a.name].append(f"link add {pa} type veth peer name {pb} netns {b.ns}")

        timers = bridge_timers(self.settings, len(self.nodes))

        def setup(node):
            prio = GATEWAY_PRIORITY if node.name == self.topo.gateway else OTHER_PRIORITY
            # A fixed bridge address: else the bridge takes the lowest of its
            # ports' and its identity moves as ports join.
            mac = f"02:4d:00:00:{node.index:02x}:00"
            lines = [
                "link set lo up",
                f"link add br-lan address {mac} type bridge stp_state 1 priority {prio} "
                f"forward_delay {timers['forward_delay']} hello_time {timers['hello_time']} "
                f"max_age {timers['max_age']}",
                # The radio: a port of the bridge with one station, so that
                # trelmo tracks a Wi-Fi port and can find its WDS links.
                "link add wl0 type veth peer name air0",
                "link set wl0 master br-lan",
                "link set air0 up",
            ]
            # No addresses, so that nothing but BPDUs crosses the links.
            lines += [f"link set dev {dev} addrgenmode none" for dev in ("br-lan", "wl0", "air0")]
            check([IP, "-n", node.ns, "-batch", "-"], "\n".join(lines) + "\n")

        list(self.pool.map(setup, self.nodes))
        for node in self.nodes:
            if links_of[node.name]:
                check([IP, "-n", node.ns, "-batch", "-"], "\n".join(links_of[node.name]) + "\n")

        def join(node):
            lines = []
            for port in sorted(node.ports):
                lines.append(f"link set dev {port} addrgenmode none")
                lines.append(f"link set {port} master br-lan")
                lines.append(f"link set dev {port} type bridge_slave cost {START_COST}")
            if lines:
                check([IP, "-n", node.ns, "-batch", "-"], "\n".join(lines) + "\n")

        list(self.pool.map(join, self.nodes))
        for node in self.nodes:
            self.write_state(node, rates)
            self.write_store(node)

    def write_store(self, node):
        samples = {k: str(self.settings[k]) for k in ("interval", "size", "minimum")}
        options = {"samples": samples}
        for group, key in RUN_SETTINGS.get(self.kind, ()):
            options.setdefault(group, {})[key] = "1"
        store = {"Device": {"Bridging": {"Bridge": [{"X_OSTRIVEL_InterfaceName": "br-lan"}]},
                            "WiFi": {"Radio": [{"Name": "wl0"}]}},
                 "trelmo": {"options": options}}
        with open(os.path.join(node.dir, "store.json"), "w") as f:
            json.dump(store, f)

    def write_state(self, node, rates):
        wds = []
        for port, peer in sorted(node.ports.items()):
            link = self.topo.link_of(node.name, peer)
            phy, mode = self.topo.rate(link, node.name, peer, rates)
            j = self.topo.index(peer)
            wds.append({"ifname": port, "mac": f"02:4d:00:{node.index:02x}:{j:02x}:01",
                        "link_up": 1, "rssi": -50, "phyrate": phy, "phymode": mode})
        state = {"radios": {"wl0": {"state": 1, "wds": wds}},
                 "stations": {"wl0": [{"mac": "02:00:00:00:00:01", "phyrate": 866000,
                                       "rssi": -45, "phymode": 7}]}}
        path = os.path.join(node.dir, "state.json")
        with open(path + ".tmp", "w") as f:
            json.dump(state, f)
        os.rename(path + ".tmp", path)

    def start(self, node, role, argv, out_name):
        out = open(os.path.join(node.dir, out_name + ".out"), "w")
        err = open(os.path.join(node.dir, out_name + ".err"), "w")
        with out, err:
            p = subprocess.Popen([IP, "netns", "exec", node.ns] + emulated(argv), env=node.env(),
                                 stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                 cwd=node.dir, start_new_session=True)
        node.processes[role] = p
        return p

    def bus_ok(self, node, args):
        env = node.env()
        try:
            p = subprocess.run(emulated([os.path.join(self.build, "platform/tovix/tovix")] + args),
                               env=env,
                               capture_output=True, timeout=10)
        except subprocess.TimeoutExpired:
            return False
        return p.returncode == 0

    def wait_all(self, what, ready, patience=30.0):
        pending = list(self.nodes)
        deadline = time.monotonic() + patience
        while pending:
            results = list(self.pool.map(ready, pending))
            pending = [n for n, ok in zip(pending, results) if not ok]
            for n in pending:
                for role, p in n.processes.items():
                    if p.poll() is not None:
                        raise LabError(f"{n.name}: {role} ended with status {p.returncode}: "
                                       f"{self.tail(n, role)}")
            if not pending:
                return
            if time.monotonic() > deadline:
                raise LabError(f"{what} not ready on {', '.join(n.name for n in pending)}")
            time.sleep(0.1)

    def tail(self, node, role):
        try:
            with open(os.path.join(node.dir, role + ".err")) as f:
                return " | ".join(f.read().strip().splitlines()[-3:])
        except OSError:
            return ""

    def start_processes(self):
        b = self.build
        for node in self.nodes:
            self.start(node, "tovixd", [f"{b}/platform/tovix/tovixd", "--socket",
                                        node.env()["TOVIX_SOCKET"]], "tovixd")
        self.wait_all("the broker", lambda n: self.bus_ok(n, ["send", "mesh.probe", "{}"]))
        for node in self.nodes:
            self.start(node, "wireless-eventd", [f"{b}/platform/eventd/wireless-eventd"],
                       "wireless-eventd")
        # trelmo's start-up query fails unless the service holds its name.
        self.wait_all("wireless-eventd",
                      lambda n: self.bus_ok(n, ["send-to", self.bus["wireless_event"], "mesh.probe", "{}"]))
        for node in self.nodes:
            self.start(node, "listener", [f"{b}/platform/tovix/tovix", "listen", self.bus["metric_update"]], "metrics")

        def subscribed(n):
            self.bus_ok(n, ["--name", "com.ostrivel.mesh", "send", self.bus["metric_update"], "probe"])
            return self.read_metrics(n, probe=True)

        self.wait_all("the metric listener", subscribed)
        self.trelmo_started = time.monotonic()
        for node in self.nodes:
            self.start(node, "trelmo", [f"{b}/daemon/trelmo", "--debug-file",
                                        os.path.join(node.dir, "trelmo.log")], "trelmo")
        self.wait_all("trelmo", lambda n: self.bus_ok(n, ["send-to", self.bus["trelmo"], "mesh.probe", "{}"]))

    def read_metrics(self, node, probe=False):
        """Takes the new lines of the node's metric listener; with `probe`,
        true once the lab's own probe came back."""
        path = os.path.join(node.dir, "metrics.out")
        try:
            with open(path) as f:
                f.seek(node.metrics_at)
                text = f.read()
        except OSError:
            return False
        end = text.rfind("\n") + 1
        node.metrics_at += len(text[:end].encode())
        seen_probe = False
        for line in text[:end].splitlines():
            words = line.split()
            if len(words) == 3 and words[2] == "probe":
                seen_probe = True
            elif len(words) == 5 and words[0] == self.bus["trelmo"] and words[3] == "(null)":
                try:
                    node.published[words[2]] = int(words[4])
                except ValueError:
                    pass
        return seen_probe

    def links_up(self):
        def up(node):
            lines = ["link set br-lan up", "link set wl0 up"] + \
                    [f"link set {p} up" for p in sorted(node.ports)]
            check([IP, "-n", node.ns, "-batch", "-"], "\n".join(lines) + "\n")

        list(self.pool.map(up, self.nodes))

    # -- measured traffic ---------------------------------------------------

    def shape(self, node, rates):
        """Each backhaul port sends at most its link's UDP rate in that
        direction (a token bucket; the kernel here has no netem)."""
        lines = []
        for port, peer in sorted(node.ports.items()):
            link = self.topo.link_of(node.name, peer)
            udp = self.udp_of(*self.topo.rate(link, node.name, peer, rates))
            # The bucket holds 10 ms of the rate, at least a few frames.
            burst = max(32, udp * 10)  # kbit
            lines.append(f"qdisc replace dev {port} root tbf rate {max(udp, 1)}mbit "
                         f"burst {burst}kbit latency 50ms")
        if lines:
            check([IP, "netns", "exec", node.ns, TC, "-batch", "-"], "\n".join(lines) + "\n")

    def address(self, node):
        return f"10.77.{node.index // 250}.{node.index % 250 + 1}"

    def measure_traffic(self, parents, rates, seconds):
        """A bounded UDP flow from each node to the gateway, one node at a
        time, on the namespaces' own addresses: the goodput the gateway
        received, beside the airtime model's and the shaped links' own
        bottleneck."""
        for node in self.nodes:
            check([IP, "-n", node.ns, "addr", "replace", f"{self.address(node)}/16", "dev", "br-lan"])
        gw = self.by_name[self.topo.gateway]
        out = {}
        for i, node in enumerate(n for n in self.nodes if n is not gw):
            path = path_from(parents, self.topo, node.name)
            hops = list(zip(path, path[1:]))
            if path[-1] != self.topo.gateway:
                out[node.name] = {"path": path, "measured": 0.0, "airtime": 0.0, "bottleneck": 0.0}
                continue
            rates_on = [hop_udp(self.topo, rates, self.udp_of, a, b) for a, b in hops]
            bottleneck = min(rates_on)
            port = 5201 + i
            server = subprocess.Popen([IP, "netns", "exec", gw.ns, IPERF3, "-s", "-1", "-p",
                                       str(port)], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, start_new_session=True)
            try:
                time.sleep(0.3)
                # A fifth above the bottleneck, so that the links, not the
                # sender, set the rate.
                rc, text, err = run([IP, "netns", "exec", node.ns, IPERF3, "-c", self.address(gw),
                                     "-p", str(port), "-u", "-b", f"{int(bottleneck * 1.2) + 1}M",
                                     "-l", "1400", "-t", str(seconds), "-J"],
                                    timeout=seconds + 20)
            finally:
                if server.poll() is None:
                    server.terminate()
                try:
                    server.wait(5)
                except subprocess.TimeoutExpired:
                    server.kill()
                    server.wait()
            measured = None
            try:
                total = json.loads(text)["end"]["sum"]
                measured = total["bits_per_second"] / 1e6 * (1 - total["lost_percent"] / 100)
            except (ValueError, KeyError, TypeError):
                log(f"mesh: traffic from {node.name}: iperf3 gave no result: {err.strip()[:200]}")
            out[node.name] = {"path": path, "measured": measured,
                              "airtime": path_throughput(self.topo, rates, self.udp_of, path),
                              "bottleneck": bottleneck}
        return out

    def set_ports(self, node, up, peers=None):
        """Sets the node's backhaul ports (those to `peers`, or all) up or
        down; the other end of each veth loses its carrier with it."""
        ports = [p for p, peer in sorted(node.ports.items()) if peers is None or peer in peers]
        lines = [f"link set {p} {'up' if up else 'down'}" for p in ports]
        if lines:
            check([IP, "-n", node.ns, "-batch", "-"], "\n".join(lines) + "\n")

    # -- reading the kernels ------------------------------------------------

    def read_node(self, node):
        rc, out, err = run([IP, "-n", node.ns, "-j", "-d", "link", "show"])
        if rc != 0:
            raise LabError(f"{node.name}: cannot read the bridge: {err.strip()}")
        view = {"root_port": None, "root_cost": None, "root_id": None, "ports": {}, "heard": {}}
        numbers, roots = {}, {}
        for link in json.loads(out):
            info = link.get("linkinfo", {})
            name = link.get("ifname")
            if name == "br-lan":
                data = info.get("info_data", {})
                view["root_cost"] = data.get("root_path_cost")
                view["root_number"] = data.get("root_port")
                view["bridge_id"] = data.get("bridge_id")
            elif name in node.ports and info.get("info_slave_kind") == "bridge":
                data = info.get("info_slave_data", {})
                view["ports"][name] = (STATE_NUMBER.get(data.get("state"), -1), data.get("cost"))
                numbers[int(str(data.get("no", "0")), 0)] = name
                roots[name] = data.get("root_id")
                # What the port holds of the designated bridge on its link.
                view["heard"][name] = (data.get("bridge_id"), data.get("designated_cost"))
        view["root_port"] = numbers.get(view.get("root_number"))
        # The root as the root port last heard it: the bridge's own root
        # identifier over netlink is not to be trusted on every kernel (some
        # give the bridge's own identifier there while sysfs is right).
        view["root_id"] = roots.get(view["root_port"]) if view["root_port"] else view.get("bridge_id")
        return view

    def read_sysfs(self, node):
        """The root port and root path cost as sysfs gives them (in full,
        32 bits), to check what the lab read over netlink against."""
        script = ("cd /sys/class/net/br-lan/bridge && cat root_port root_path_cost && "
                  "for p in /sys/class/net/br-lan/brif/*; do "
                  "echo \"${p##*/} $(cat $p/port_no) $(cat $p/designated_cost)\"; done")
        rc, out, err = run([IP, "netns", "exec", node.ns, "sh", "-c", script])
        if rc != 0:
            raise LabError(f"{node.name}: cannot read the bridge's sysfs: {err.strip()}")
        lines = out.split("\n")
        number, cost = int(lines[0], 0), int(lines[1])
        names, designated = {}, {}
        for line in lines[2:]:
            words = line.split()
            if len(words) == 3:
                names[int(words[1], 0)] = words[0]
                designated[words[0]] = int(words[2])
        return {"root_port": names.get(number), "root_cost": cost, "designated": designated}

    def read_all(self):
        return dict(zip((n.name for n in self.nodes), self.pool.map(self.read_node, self.nodes)))

    # -- stopping -----------------------------------------------------------

    def close(self):
        # The workers may still be making links in a namespace.
        self.pool.shutdown(wait=True, cancel_futures=True)
        order = ["trelmo", "listener", "wireless-eventd", "tovixd"]
        for role in order:
            procs = [(n, n.processes[role]) for n in self.nodes if role in n.processes]
            for _, p in procs:
                if p.poll() is None:
                    try:
                        p.send_signal(signal.SIGTERM)
                    except ProcessLookupError:
                        pass
            # Room for a sanitizer build's leak check at exit.
            deadline = time.monotonic() + 15
            for n, p in procs:
                try:
                    p.wait(max(0.1, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
                self.statuses[f"{n.name} {role}"] = p.returncode
        for ns in reversed(self.made):
            # Whatever still runs in a namespace would keep it alive.
            rc, out, _ = run([IP, "netns", "pids", ns])
            for pid in out.split() if rc == 0 else []:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ValueError, ProcessLookupError):
                    pass
            run([IP, "netns", "delete", ns])
        self.made = []

    def remove_files(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_gone(pids, seconds):
    """Waits, at most SECONDS, until each of PIDS has exited: a SIGKILL is
    delivered at once but a busy machine can take a while to tear the
    process down, and --clean promises nothing is left when it returns."""
    deadline = time.monotonic() + seconds
    for pid in pids:
        while time.monotonic() < deadline:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    # A zombie has let go of everything but its entry.
                    if f.read().rsplit(")", 1)[-1].split()[0] == "Z":
                        break
            except OSError:
                break
            time.sleep(0.02)


def clean_stale():
    """Removes the namespaces of labs whose process is gone (one that was
    killed with SIGKILL could not remove them); a running lab's stay."""
    removed = 0
    rc, out, _ = run([IP, "netns", "list"])
    for line in out.splitlines() if rc == 0 else []:
        name = line.split()[0] if line.split() else ""
        m = re.match(r"^trelmo-mesh-(\d+)-\d+-\d+$", name)
        if not m or os.path.exists(f"/proc/{m.group(1)}"):
            continue
        rc, pids, _ = run([IP, "netns", "pids", name])
        killed = []
        for pid in pids.split() if rc == 0 else []:
            try:
                os.kill(int(pid), signal.SIGKILL)
                killed.append(int(pid))
            except (ValueError, ProcessLookupError):
                pass
        wait_gone(killed, 10)
        run([IP, "netns", "delete", name])
        removed += 1
    folders = 0
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        m = re.match(r"^trelmo-mesh-(\d+)-\d+\.", name)
        if m and not os.path.exists(f"/proc/{m.group(1)}"):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)
            folders += 1
    log(f"mesh: removed {removed} namespaces and {folders} folders of labs that no longer run")
    return 0


def unavailable_reason():
    if os.geteuid() != 0:
        return "needs root and network namespaces (not running as root)"
    if not os.path.exists("/proc/self/ns/net"):
        return "needs network namespaces (the kernel has none)"
    try:
        which("ip")
    except LabError as e:
        return str(e)
    return ""
