// The daemon's state: its sessions, settings, registry and the records the
// status answer reads, with the bookkeeping that every handler shares (a
// lost bus, the port events, the cycle times).
#pragma once

#include <poll.h>
#include <signal.h>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/log_site.h"
#include "daemon/settings.h"
#include "interface/interface.h"
#include "platform/bus_contract.h"
#include "platform/c_ptr.h"
#include "platform/notify/notify.h"
#include "platform/pravik.h"
#include "platform/tovix.h"

// The wait of the main loop, as ppoll does it (descriptors, time-out, the
// signal mask inside the wait).
using daemon_wait_fn = int (*)(pollfd *fds, nfds_t count, const timespec *timeout,
                               const sigset_t *mask);

// The monotonic clock, the daemon's unless it is given another.
extern const monotonic_clock daemon_monotonic_clock;

// A change to the tracked ports as trelmo applied it, for a recording of
// what its decisions depend on (the status answer carries the newest).
struct daemon_port_event {
    // again: a tracked port announced again, which forgets its path cost.
    enum class kind { join, leave, stp, again };
    uint64_t seq = 0;   // counts from 1 over the daemon's life
    uint64_t cycle = 0; // cycles run before it: it holds from cycle `cycle` on (0-based)
    kind what = kind::join;
    std::string port;
    interface_type type = INTERFACE_TYPE_OTHER; // join
    int32_t stp_state = 0;                      // stp
    // A leave: the ring's count, offset and newest samples (newest first)
    // and the last report of the record that went, for its last cycles.
    uint32_t samples = 0;
    uint32_t offset = 0;
    std::vector<rate_sample> newest;
    rate_sample reported{0, 0};
};
// Port events kept; the status answer sends those of its newest cycles.
constexpr size_t DAEMON_PORT_EVENTS_KEPT = 64;
// Clock readings of the newest cycles kept, newest first.
constexpr size_t DAEMON_CYCLE_TIMES_KEPT = 8;

// A port announced that could not be tracked yet: the store did not confirm
// it (a radio's entry written after the port came, a store half written) or
// its record could not be made. It is tried again each cycle until it is
// tracked or leaves; the STP state told meanwhile is kept for it.
struct daemon_pending_port {
    std::string name;
    std::optional<int32_t> stp_state;
};

// The daemon: made by main and handed to the loop, the event handlers and
// the sink. It owns its sessions, its settings and the registry.
struct daemon_state {
    // Read from the store at start-up.
    daemon_settings settings;
    // Made anew with the settings at start-up.
    interfaces registry;
    c_ptr<char> bridge_name;
    c_owner<tovix_client, tovix_client_destroy> bus;
    c_owner<pravik_client, pravik_client_destroy> store;
    pravik_client_options store_options{};
    // The bus connection was lost: what the service announced meanwhile is
    // gone, so its interfaces are asked for again once the bus is back.
    bool interface_query_due = false;
    // The names announced since the service began a list of its interfaces;
    // none while no list is open.
    std::optional<std::vector<std::string>> interface_list;
    // Announced ports not tracked yet, in the order they came.
    std::vector<daemon_pending_port> pending_ports;
    // What the service said was lost with the bus: the next list follows a
    // gap, as one that the service marks so does.
    bool heard_gap = false;
    // The open list follows a gap: the path cost of every port it names
    // again is set again.
    bool list_after_gap = false;
    // For the status answer: the cycles run and the clock at the last one;
    // the metric updates sent, the path costs handed to the bridge, and the
    // times the bus came back after a loss (the interface query went out
    // again).
    uint64_t cycles = 0;
    uint64_t last_cycle_ms = 0;
    uint64_t updates_published = 0;
    uint64_t costs_set = 0;
    uint64_t bus_reconnects = 0;
    // The start of cycle number `cycles - 1 - i` in slot (cycles - 1 - i) % 8.
    std::array<uint64_t, DAEMON_CYCLE_TIMES_KEPT> cycle_times_ms{};
    // Joins, leaves and STP states, oldest first.
    std::deque<daemon_port_event> port_events;
    uint64_t port_events_seq = 0;
    // What the loop reads the time from and waits with; tests give their own.
    const clock_source *clock = &daemon_monotonic_clock;
    daemon_wait_fn wait = ppoll;
    // The service manager's watchdog, pinged from the loop; off unless one
    // asked (daemon_main reads the environment).
    service_watchdog watchdog;
};

// STP port state of a forwarding port.
constexpr int32_t DAEMON_STP_FORWARDING = 3;
// Longest metric-update text, without its NUL.
constexpr int DAEMON_METRIC_TEXT_MAX = 254;

// Notes that `record` leaves the registry, with what its last cycles added.
void daemon_note_leave(daemon_state &self, const interface_record &record);
// Notes a change to the tracked ports in `port_events`.
void daemon_note_port_event(daemon_state &self, daemon_port_event::kind what, std::string_view port,
                            interface_type type = INTERFACE_TYPE_OTHER, int32_t stp_state = 0);
// Notes that a sampling cycle begins now: its clock reading, kept with the
// newest cycles'.
void daemon_note_cycle(daemon_state &self, uint64_t now_ms);

// Takes note that the bus connection failed: a list in progress is
// dropped and the interface query is sent again once the bus is back.
void daemon_bus_lost(daemon_state &self);
// After a send that failed with `error`: a lost bus only when the client
// lost its connection (a full queue or an asker that left is none).
void daemon_send_failed(daemon_state &self, int error);
