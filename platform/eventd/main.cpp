// wireless-eventd: announces the ports of the device's bridge and their
// spanning-tree states on the bus, as the kernel reports them.
#include "platform/eventd/log.h"
#include "platform/eventd/ports.h"
#include "platform/eventd/rtnl.h"
#include "platform/bus_contract.h"
#include "platform/notify/notify.h"
#include "platform/pravik.h"
#include "platform/tovix.h"
#include "platform/c_ptr.h"

#include <getopt.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char *BUS_NAME = bus_contract::WIRELESS_EVENT;
constexpr const char *LINK_EVENT = bus_contract::LINK_EVENT;
constexpr const char *QUERY_EVENT = bus_contract::INTERFACE_QUERY;
constexpr const char *BRIDGE_PATH = "Device/Bridging/Bridge[@index=0]/X_OSTRIVEL_InterfaceName";
// Around an announcement of every port, so that a peer learns that the list
// is complete and what it tracks beyond it is gone. A peer that does not
// know them ignores them as link events of another name.
constexpr const char *LIST_BEGIN = R"({"ifname":"","name":"interface-list","state":"begin"})";
// The beginning of a list that follows a gap in what the service heard or
// told (its start, a lost bus, events not taken, kernel notifications
// dropped): what a peer holds for each port may be stale.
constexpr const char *LIST_BEGIN_AFTER_GAP =
    R"({"ifname":"","name":"interface-list","state":"begin","gap":"1"})";
constexpr const char *LIST_END = R"({"ifname":"","name":"interface-list","state":"end"})";

// Dumps repeated while notifications keep arriving during them; the last
// one is taken together with what arrived meanwhile.
constexpr int DUMP_ATTEMPTS = 4;
// How soon a resynchronisation that could not be completed is tried again.
constexpr int RESYNC_RETRY_MS = 100;
// How often a bus connection that failed is looked at again.
constexpr int BUS_RETRY_MS = 1000;

constexpr const char *USAGE =
    "usage: wireless-eventd [-h] [-v] [--bridge NAME] [--rcvbuf BYTES]\n"
    "Publishes \"com.ostrivel.wireless-event.link\" events for the ports of a\n"
    "Linux bridge as the kernel reports them, and answers\n"
    "\"com.ostrivel.wireless-eventquery.interfaces\" with all current ports.\n"
    "\n"
    "  -h              this help\n"
    "  -v              also log each event published\n"
    "  --bridge NAME   the bridge to watch (default: the store's\n"
    "                  Device/Bridging/Bridge[@index=0]/X_OSTRIVEL_InterfaceName)\n"
    "  --rcvbuf BYTES  receive buffer of the netlink socket (diagnostics)\n"
    "\n"
    "Environment:\n"
    "  TOVIX_SOCKET    message bus socket (default /run/tovix/tovix.sock)\n"
    "  PRAVIK_STORE    configuration store file (default /etc/pravik/store.json)\n";

enum option_id { OPTION_BRIDGE = 256, OPTION_RCVBUF };

constexpr std::array<option, 3> long_options{{
    {"bridge", required_argument, nullptr, OPTION_BRIDGE},
    {"rcvbuf", required_argument, nullptr, OPTION_RCVBUF},
    {nullptr, 0, nullptr, 0},
}};

volatile sig_atomic_t stop_requested = 0;

void on_signal(int) {
    stop_requested = 1;
}

struct options {
    std::string bridge;
    int rcvbuf = 0;
};

struct service {
    c_owner<tovix_client, tovix_client_destroy> bus;
    nl_socket sock;
    ports_table table;
    bool resync_pending = false;
    bool send_failing = false; // a failure has been logged and not yet ended
    bool bus_failing = false;
    // Every port is to be announced: asked for, or events were lost with
    // the bus connection. Done once the table is in step with the kernel.
    bool announce_due = false;
    service_watchdog watchdog; // the service manager's, when it keeps one
    // The next list follows a gap and says so.
    bool gap_due = false;
};

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// -1: go on; else the exit status.
int parse_options(int argc, char **argv, options &opts) {
    int opt;
    while ((opt = getopt_long(argc, argv, "hv", long_options.data(), nullptr)) != -1) {
        switch (opt) {
        case 'h':
            std::fputs(USAGE, stdout);
            return 0;
        case 'v':
            log_set_verbose(true);
            break;
        case OPTION_BRIDGE:
            opts.bridge = optarg;
            break;
        case OPTION_RCVBUF: {
            char *end = nullptr;
            errno = 0;
            long value = std::strtol(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || value <= 0 || value > INT_MAX) {
                std::fprintf(stderr, "wireless-eventd: --rcvbuf needs a positive number\n");
                std::fputs(USAGE, stderr);
                return 2;
            }
            opts.rcvbuf = static_cast<int>(value);
            break;
        }
        default:
            std::fputs(USAGE, stderr);
            return 2;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "wireless-eventd: unexpected argument %s\n", argv[optind]);
        std::fputs(USAGE, stderr);
        return 2;
    }
    return -1;
}

// The store's bridge name; "" when there is none, logged.
std::string bridge_from_store() {
    pravik_client_options store_options{};
    pravik_client_options_default(&store_options);
    store_options.client_name = BUS_NAME;
    c_owner<pravik_client, pravik_client_destroy> store(pravik_client_create(&store_options));
    if (!store) {
        log_line("can't read the configuration store: %s", std::strerror(errno));
        return {};
    }
    c_ptr<char> name(pravik_client_get(store.get(), "%s", BRIDGE_PATH));
    if (!name || name.get()[0] == '\0') {
        log_line("no bridge name: give --bridge or set %s in the store", BRIDGE_PATH);
        return {};
    }
    return name.get();
}

// Logged once per loss, whether a read or a send noticed it first.
void lost_bus(service &s, int error) {
    if (!s.bus_failing)
        log_line("lost the bus connection: %s", std::strerror(error));
    s.bus_failing = true;
    s.announce_due = true;
    s.gap_due = true;
}

// False when the bus did not take it.
bool publish_text(service &s, const char *payload) {
    if (tovix_client_put_string(s.bus.get(), LINK_EVENT, "%s", payload) != 0) {
        int error = errno;
        if (!s.send_failing)
            log_line("can't publish link events: %s", std::strerror(error));
        if (tovix_error_lost_connection(error))
            lost_bus(s, error);
        s.send_failing = true;
        // What could not be published is told by announcing every port
        // once the bus takes events again.
        s.announce_due = true;
        s.gap_due = true;
        return false;
    }
    if (s.send_failing)
        log_notice("publishing link events again");
    s.send_failing = false;
    log_detail("published %s", payload);
    return true;
}

// False at the first event the bus did not take; the rest would not fare
// better, and the announcement that follows tells them all.
bool publish(service &s, const std::vector<port_event> &events) {
    for (const port_event &event : events) {
        std::string payload = port_event_payload(event);
        if (payload.empty()) {
            log_line("can't make the event of %s", event.ifname.c_str());
            continue;
        }
        if (!publish_text(s, payload.c_str()))
            return false;
    }
    return true;
}

// Every port, between the list's markers. Only from a table in step with
// the kernel: a stale one would tell peers that ports are gone.
void announce(service &s) {
    if (s.resync_pending) {
        s.announce_due = true;
        return;
    }
    s.announce_due = false;
    std::vector<port_event> events;
    ports_announce(s.table, events);
    // A list cut short by a failed send is told again, after a gap.
    const char *begin = s.gap_due ? LIST_BEGIN_AFTER_GAP : LIST_BEGIN;
    s.gap_due = false;
    if (publish_text(s, begin) && publish(s, events))
        publish_text(s, LIST_END);
}

void apply_notes(service &s, const std::vector<rtnl_link> &notes, std::vector<port_event> &events) {
    for (const rtnl_link &link : notes)
        ports_apply(s.table, link, events);
}

// Brings the table in line with a fresh dump and publishes the differences
// (or keeps them when every port is to be announced anyway). -1 when no
// usable dump was had: the caller tries again later.
int resync(service &s, bool publish_changes = true) {
    std::vector<rtnl_link> dump;
    std::vector<rtnl_link> notes;
    for (int attempt = 1; attempt <= DUMP_ATTEMPTS; attempt++) {
        notes.clear();
        // Looked up before the dump: a bridge made or removed after this
        // shows in the notifications that come with the dump.
        auto bridge_ifindex = static_cast<int32_t>(if_nametoindex(s.table.bridge.c_str()));
        rtnl_result result = rtnl_dump_ports(s.sock.get(), dump, notes);
        if (result == rtnl_result::failed)
            return -1;
        bool clean = result == rtnl_result::ok && notes.empty();
        if (!clean && attempt < DUMP_ATTEMPTS)
            continue;
        if (result == rtnl_result::overrun) {
            log_detail("netlink overruns go on; resynchronising again");
            return -1;
        }
        // Each notification tells the whole state of its link at its time:
        // applied in order after the dump, they leave the latest state.
        std::vector<port_event> events;
        ports_resync(s.table, bridge_ifindex, dump, notes, events);
        if (publish_changes)
            publish(s, events);
        return 0;
    }
    return -1;
}

void handle_netlink(service &s) {
    std::vector<rtnl_link> notes;
    rtnl_result result = rtnl_read_notifications(s.sock.get(), notes);
    std::vector<port_event> events;
    apply_notes(s, notes, events);
    publish(s, events);
    if (result == rtnl_result::ok)
        return;
    if (result == rtnl_result::overrun)
        log_detail("netlink overrun: reading all ports again");
    // Notifications may be lost: only a new dump tells the truth. At once,
    // so that a query waiting beside them is answered from the new table.
    if (resync(s) != 0)
        s.resync_pending = true;
    // The difference to the dump misses what came and went again unseen: a
    // port that left the bridge and rejoined, a state that changed and came
    // back. Every port is announced once more, marked as after a gap, so
    // that a peer sets up anew what it holds for each.
    s.announce_due = true;
    s.gap_due = true;
}

void handle_bus(service &s) {
    for (;;) {
        tovix_event *event = nullptr;
        int n = tovix_client_wait_event(s.bus.get(), &event, 0);
        // Only an empty wait tells of a working connection: the client hands
        // over what it had queued even after the connection went.
        if (n == 0) {
            s.bus_failing = false;
            return;
        }
        if (n < 0) {
            // tovix_client_fd connects again before the next poll; events
            // sent meanwhile are lost, so every port is announced then.
            lost_bus(s, errno);
            return;
        }
        if (std::strcmp(event->event, QUERY_EVENT) != 0)
            continue;
        log_detail("interface query from %s", event->source);
        // Answered once the queries that wait are all read: one list
        // answers them all, however many came.
        s.announce_due = true;
    }
}

int poll_timeout(const service &s) {
    if (s.resync_pending)
        return RESYNC_RETRY_MS;
    return s.bus_failing || s.announce_due ? BUS_RETRY_MS : -1;
}

int run(service &s, const sigset_t &unblocked) {
    while (!stop_requested) {
        // Its changes are not published when the whole list follows anyway.
        if (s.resync_pending && resync(s, !s.announce_due) == 0)
            s.resync_pending = false;
        // Asked anew each pass: after a lost connection this reconnects.
        std::array<pollfd, 2> fds{
            {{rtnl_fd(s.sock.get()), POLLIN, 0}, {tovix_client_fd(s.bus.get()), POLLIN, 0}}};
        if (s.announce_due)
            announce(s);
        int timeout = poll_timeout(s);
        // The watchdog is pinged when due, and the wait ends by the next
        // ping: a loop that hangs is restarted.
        int64_t ping = s.watchdog.tick(monotonic_ms());
        if (ping >= 0 && (timeout < 0 || ping < timeout))
            timeout = static_cast<int>(ping);
        timespec ts{timeout / 1000, (timeout % 1000) * 1000000L};
        int ready = ppoll(fds.data(), fds.size(), timeout < 0 ? nullptr : &ts, &unblocked);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            log_line("poll failed: %s", std::strerror(errno));
            return 1;
        }
        if (fds[0].revents)
            handle_netlink(s);
        if (fds[1].revents || s.bus_failing)
            handle_bus(s);
    }
    return 0;
}

// The signals are held back except while waiting in ppoll, so that one
// arriving between a check and the wait is not missed.
void install_signals(sigset_t *unblocked) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, unblocked);
    sigdelset(unblocked, SIGINT);
    sigdelset(unblocked, SIGTERM);
}

} // namespace

int main(int argc, char **argv) {
    // Before the first line: a log line to a pipe whose reader has gone is
    // a failed write, not the end of the service.
    signal(SIGPIPE, SIG_IGN);
    options opts;
    int status = parse_options(argc, argv, opts);
    if (status >= 0)
        return status;
    if (opts.bridge.empty())
        opts.bridge = bridge_from_store();
    if (opts.bridge.empty())
        return 1;
    if (opts.bridge.size() >= IFNAMSIZ) {
        log_line("bridge name %s is longer than an interface name can be", opts.bridge.c_str());
        return 1;
    }

    sigset_t unblocked;
    install_signals(&unblocked);

    service s;
    s.table.bridge = opts.bridge;
    s.sock = rtnl_open(opts.rcvbuf);
    if (!s.sock)
        return 1;
    s.bus.reset(tovix_client_create(BUS_NAME));
    if (!s.bus) {
        log_line("can't register %s on the bus: %s", BUS_NAME, std::strerror(errno));
        return 1;
    }
    log_detail("watching bridge %s", opts.bridge.c_str());
    // The first ports go out as a whole list: a peer that tracked ports
    // before this service (re)started learns which of them are gone.
    if (resync(s, false) != 0)
        s.resync_pending = true;
    s.announce_due = true;
    s.gap_due = true;
    // Registered on the bus: queries sent from now on are answered.
    if (notify_ready() != 0)
        log_line("can't tell the service manager that the service is ready: %s",
                 std::strerror(errno));
    s.watchdog = service_watchdog::from_environment();
    return run(s, unblocked);
}
