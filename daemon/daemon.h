// The daemon: process entry, command line, settings, bus and store sessions,
// the poll loop, bus events, link and STP events, and the two registry
// callbacks that publish metrics and set path costs.
#pragma once

#include <poll.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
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
#include "platform/quenstal.h"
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

// 1 until SIGINT or SIGTERM; the loop ends when it reads 0. The only state
// of the process outside the daemon: the signal handler writes it.
extern std::atomic<int32_t> daemon_running;
static_assert(std::atomic<int32_t>::is_always_lock_free);

constexpr const char *DAEMON_BUS_NAME = bus_contract::TRELMO;
constexpr const char *DAEMON_EVENT_SOURCE = bus_contract::WIRELESS_EVENT;
constexpr const char *DAEMON_LINK_EVENT = bus_contract::LINK_EVENT;
constexpr const char *DAEMON_METRIC_EVENT = bus_contract::METRIC_UPDATE;
constexpr const char *DAEMON_INTERFACE_QUERY = bus_contract::INTERFACE_QUERY;
// STP port state of a forwarding port.
constexpr int32_t DAEMON_STP_FORWARDING = 3;
// Longest metric-update text, without its NUL.
constexpr int DAEMON_METRIC_TEXT_MAX = 254;

// Process entry: start-up, main loop, shutdown of `self`, which is left as
// it was made. Returns the exit status: 0 after "-h" or a signal, -1 after a
// failed start-up step or poll.
int daemon_main(daemon_state &self, int argc, char **argv);

// Handler of SIGINT and SIGTERM: clears `daemon_running`, nothing else.
void signal_handler(int signo);

// Reads one bus event, checks its size and dispatches link events.
// 0 when handled, ignored or none was ready; -1 on error.
int tovix_handle(daemon_state &self);

// A tracked port announced again after a gap: the path cost set before says
// nothing of the bridge now, so it counts as not set.
void daemon_forget_path_cost(interface_record &record);
// Notes that `record` leaves the registry, with what its last cycles added.
void daemon_note_leave(daemon_state &self, const interface_record &record);
// Notes a change to the tracked ports in `port_events`.
void daemon_note_port_event(daemon_state &self, daemon_port_event::kind what, std::string_view port,
                            interface_type type = INTERFACE_TYPE_OTHER, int32_t stp_state = 0);
// Notes that a sampling cycle begins now: its clock reading, kept with the
// newest cycles'.
void daemon_note_cycle(daemon_state &self, uint64_t now_ms);

// With follow_updates: a changed, valid cost published for a forwarding
// port whose cost was set is set on the bridge too (by `set_cost`).
void daemon_follow_published_cost(daemon_state &self, const interface_record &published,
                                  int32_t cost,
                                  int (*set_cost)(const char *bridge, const char *port,
                                                  int32_t cost));

// Takes note that the bus connection failed: a list in progress is
// dropped and the interface query is sent again once the bus is back.
void daemon_bus_lost(daemon_state &self);
// After a send that failed with `error`: a lost bus only when the client
// lost its connection (a full queue or an asker that left is none).
void daemon_send_failed(daemon_state &self, int error);

// Link events (daemon/link.cpp): 0 when applied or ignored, -1 on error.
int handle_link_event(daemon_state &self, const char *payload);
int callback_link_status(daemon_state &self, const char *name, const char *state);
int callback_stp_status(daemon_state &self, const char *name, const char *state);
// "interface-list" events: "begin" opens a list of every interface of the
// service, "end" closes it; the tracked interfaces it did not name are gone.
// Tries every pending port again, quietly (its failure was told when it
// came); a port tracked now leaves the pending ones.
void daemon_retry_pending(daemon_state &self);
// `after_gap`: the service marked the list as following a gap.
int callback_interface_list(daemon_state &self, const char *state, bool after_gap);

// What the sampling cycle hands to the daemon (daemon/callbacks.cpp): the
// metric update on the bus, and the path cost of a forwarding port that has
// none set.
class daemon_sink final : public cycle_sink {
  public:
    // The routing library's call that sets a cost on the bridge, or one in
    // its place (trelmo-replay records the costs of a trace).
    using path_cost_call = int (*)(const char *bridge, const char *port, int32_t cost);
    explicit daemon_sink(daemon_state &self, path_cost_call set_cost = routing_set_path_cost)
        : self_(self), set_cost_(set_cost) {}

    void set_path_cost(interface_record &record, int32_t cost) override;
    bool publish(const interface_record &record, int32_t cost) override;

  private:
    daemon_state &self_;
    path_cost_call set_cost_;
};
// A set path cost counts as valid when, read unsigned, it lies in 1..49999.
bool daemon_stp_cost_is_valid(const std::optional<int32_t> &cost);

// The cost an early-cost port starts at when it is added: the worst the
// bridge takes, above every cost trelmo sets, so that each one set later is
// a fall, which the bridges downstream take at once.
constexpr int32_t DAEMON_EARLY_START_COST = ROUTING_PATH_COST_MAX;
// With early cost on, gives a newly tracked wireless port its starting cost
// (stored, and invalid, so that its own is set once it holds its samples).
void daemon_start_path_cost(daemon_state &self, interface_record &record,
                            daemon_sink::path_cost_call set_cost = routing_set_path_cost);
