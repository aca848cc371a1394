"""What every part of the lab shares: the store keys, the
runs and their settings, the lab's errors and its log."""

import os
import signal
import sys


# The mesh command (mesh/mesh), which the benchmark runs once per mesh.
COMMAND = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "mesh")

FOLLOW_KEY = ("stp", "follow_updates")
EARLY_KEY = ("stp", "early_cost")

# The cost the kernel gives a Wi-Fi port before anyone sets one; a veth would
# get 2 from its link speed, so the lab sets this on every backhaul port.
START_COST = 100
# What trelmo's early cost starts a new port at: the worst the bridge takes.
EARLY_START_COST = 65535
GATEWAY_PRIORITY = 4096
OTHER_PRIORITY = 32768
# The shortest timers the kernel's spanning tree accepts (centiseconds).
FORWARD_DELAY = 200
HELLO_TIME = 100
# The device's timers, 802.1D's defaults (centiseconds).
DEVICE_TIMERS = {"forward_delay": 1500, "hello_time": 200, "max_age": 2000}


def max_age(nodes):
    """The kernel's least is 6 s, but a BPDU's age grows on its way: a
    bridge relays it at once, unless the port sent one less than the hold
    time (1 s) before. While the tree moves, a deep node can so hear its root
    at an age near 6 s, lose it and take itself for the root, again and
    again. So up to 1 s per node, plus a margin, within the kernel's 6 to 40 s
    (centiseconds)."""
    return 100 * max(6, min(40, nodes + 4))

STATE_NUMBER = {"disabled": 0, "listening": 1, "learning": 2, "forwarding": 3, "blocking": 4}

RUN_TRELMO = "trelmo"
RUN_FOLLOW = "follow"
RUN_EARLY = "early"
RUN_EARLY_FOLLOW = "early-follow"
RUN_DEFAULT = "default"
RUN_ORDER = (RUN_TRELMO, RUN_FOLLOW, RUN_EARLY, RUN_EARLY_FOLLOW, RUN_DEFAULT)
RUN_COLUMNS = {RUN_TRELMO: "trelmo", RUN_FOLLOW: "trelmo, follow_updates",
               RUN_EARLY: "trelmo, early_cost", RUN_EARLY_FOLLOW: "early_cost, follow_updates",
               RUN_DEFAULT: "default costs"}
RUN_TITLES = {
    RUN_TRELMO: "trelmo's costs",
    RUN_FOLLOW: "trelmo's costs, following updates",
    RUN_EARLY: "trelmo's costs, early cost",
    RUN_EARLY_FOLLOW: "trelmo's costs, early cost, following updates",
    RUN_DEFAULT: "default costs",
}
# The store settings of each run with trelmo.
RUN_SETTINGS = {RUN_TRELMO: (), RUN_FOLLOW: (FOLLOW_KEY,), RUN_EARLY: (EARLY_KEY,),
                RUN_EARLY_FOLLOW: (EARLY_KEY, FOLLOW_KEY)}


def with_trelmo(kind):
    return kind != RUN_DEFAULT


def bridge_timers(settings, nodes):
    """Forward delay, hello time and max age of every bridge (centiseconds)."""
    if settings.get("timers") == "device":
        return dict(DEVICE_TIMERS)
    return {"forward_delay": FORWARD_DELAY, "hello_time": HELLO_TIME,
            "max_age": settings.get("max_age") or max_age(nodes)}


class LabError(Exception):
    pass


class Interrupted(Exception):
    pass


def emulated(argv):
    """A program of the built tree, under the emulator of a cross build
    ($TRELMO_EMULATOR, e.g. qemu-arm) when there is one."""
    return os.environ.get("TRELMO_EMULATOR", "").split() + argv


def log(text):
    print(text, file=sys.stderr, flush=True)


SIGNALS = {"held": 0, "pending": None}


class signals_held:
    """A signal that comes while everything is being stopped and removed is
    raised once that is done, so that nothing is left half removed."""

    def __enter__(self):
        SIGNALS["held"] += 1

    def __exit__(self, kind, value, trace):
        SIGNALS["held"] -= 1
        pending = SIGNALS["pending"]
        if SIGNALS["held"] == 0 and pending and kind is None:
            SIGNALS["pending"] = None
            raise Interrupted(pending)
        return False


def on_signal(signo, _frame):
    name = signal.Signals(signo).name
    if SIGNALS["held"]:
        SIGNALS["pending"] = name
        return
    raise Interrupted(name)
