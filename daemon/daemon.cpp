#include "daemon/daemon.h"

#include <getopt.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

constinit std::atomic<int32_t> daemon_running{1};

namespace {

constexpr const log_site &LOG_SITE = DAEMON_LOG_SITE;

} // namespace

namespace {

constexpr int OPTION_DEBUG_LEVEL = 256;
constexpr int OPTION_DEBUG_FILE = 257;

constexpr std::array<option, 3> long_options{{
    {"debug-level", required_argument, nullptr, OPTION_DEBUG_LEVEL},
    {"debug-file", required_argument, nullptr, OPTION_DEBUG_FILE},
    {nullptr, 0, nullptr, 0},
}};

constexpr const char *BRIDGE_NAME_PATH =
    "Device/Bridging/Bridge[@index=0]/X_OSTRIVEL_InterfaceName";

constexpr const char USAGE[] =
    "Usage: trelmo [-h] [--debug-level LEVEL] [--debug-file PATH]\n"
    "Sets the STP path cost of each bridge port from its measured link rate.\n"
    "\n"
    "  -h                   show this help and exit\n"
    "  --debug-level LEVEL  most verbose log level written: 1 error, 2 notice\n"
    "                       (default), 3 info, 4 debug\n"
    "  --debug-file PATH    log to PATH (kept below 128 KiB, older lines in\n"
    "                       PATH.1) instead of standard error\n"
    "\n"
    "Environment:\n"
    "  TOVIX_SOCKET         message bus socket (default /run/tovix/tovix.sock)\n"
    "  PRAVIK_STORE         configuration store file (default /etc/pravik/store.json)\n"
    "  QUENSTAL_WIRELESS    wireless back end: sim (default) or linux (nl80211, sysfs)\n"
    "  QUENSTAL_ROUTING     path-cost back end: sim (default) or linux (kernel bridge)\n"
    "  QUENSTAL_SIM_STATE   wireless state file of the simulated back end\n"
    "  QUENSTAL_SIM_COSTS   file to which the simulated back end appends path costs\n"
    "  QUENSTAL_SYSFS       sysfs tree of the Linux back end, for tests (default /sys)\n";

// SIGINT and SIGTERM are held back everywhere but inside the loop's wait,
// so that one arriving between the check of `running` and the wait cannot
// be left waiting for a whole interval. Held before the handlers go in, so
// that none arriving meanwhile ends the process. *wait_mask receives the
// mask of the wait: the one given to the daemon, with these two let in.
void install_signal_handlers(sigset_t *previous, sigset_t *wait_mask) {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigprocmask(SIG_BLOCK, &held, previous);
    *wait_mask = *previous;
    sigdelset(wait_mask, SIGINT);
    sigdelset(wait_mask, SIGTERM);

    struct sigaction action {};
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    // Interrupted calls in the platform libraries start again; ppoll is
    // never restarted and returns EINTR all the same.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A log line to a pipe whose reader has gone (a supervisor restarting
    // its logger) is a failed write, not the end of the daemon.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

// ppoll runs a handler only when it returns because of the signal: one that
// came while the bus was readable stays pending, and under a stream of
// events it would stay so. It is let in here.
void take_pending_signals(const sigset_t &wait_mask) {
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return;
    if (!sigismember(&pending, SIGINT) && !sigismember(&pending, SIGTERM))
        return;
    sigset_t held;
    sigprocmask(SIG_SETMASK, &wait_mask, &held);
    sigprocmask(SIG_SETMASK, &held, nullptr);
}

timespec timespec_of_ms(int32_t ms) {
    return {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
}

// 1 when "-h" ends the process, else 0. Options act in command-line order.
int parse_command_line(int argc, char **argv) {
    int opt;
    while ((opt = getopt_long(argc, argv, "h", long_options.data(), nullptr)) != -1) {
        switch (opt) {
        case 'h':
            TRELMO_LOG(DEBUG_LEVEL_NOTICE, "main", "Help: ...");
            std::fputs(USAGE, stdout);
            std::fflush(stdout);
            return 1;
        case OPTION_DEBUG_LEVEL:
            // Logged under the level in force before the option.
            TRELMO_LOG(DEBUG_LEVEL_NOTICE, "main", "%s:%s", "debug-level", optarg);
            debug_set_level(daemon_read_int(optarg));
            break;
        case OPTION_DEBUG_FILE:
            TRELMO_LOG(DEBUG_LEVEL_NOTICE, "main", "%s:%s", "debug-file", optarg);
            debug_init(optarg, nullptr, -1);
            break;
        default:
            // Unknown options and missing arguments: the parser has said so.
            break;
        }
    }
    return 0;
}

} // namespace

namespace {

// The start-up steps after the bus connection. 0, or -1 for the failure exit.
int start_up(daemon_state &self) {
    TRELMO_LOG(DEBUG_LEVEL_INFO, "main", "creating pravik");
    pravik_client_options_default(&self.store_options);
    self.store_options.client_name = bus_contract::TRELMO;
    self.store.reset(pravik_client_create(&self.store_options));
    if (!self.store) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "main", "can not create pravik client");
        return -1;
    }

    TRELMO_LOG(DEBUG_LEVEL_INFO, "main", "loading params");
    self.settings = daemon_settings_from(load_params(self.store.get()));

    TRELMO_LOG(DEBUG_LEVEL_INFO, "main", "creating interfaces");
    self.registry = interfaces(self.settings.registry);

    if (tovix_client_subscribe(self.bus.get(), bus_contract::LINK_EVENT) != 0) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "main", "can't subscribe");
        return -1;
    }
    if (tovix_client_put_string_to(self.bus.get(), bus_contract::WIRELESS_EVENT,
                                   bus_contract::INTERFACE_QUERY, "{}") != 0) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "main", "can't send interface query");
        return -1;
    }

    self.bridge_name.reset(pravik_client_get(self.store.get(), BRIDGE_NAME_PATH));
    if (!self.bridge_name) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "main", "failed to get br name");
        return -1;
    }
    return 0;
}

// True once `running` has been cleared. The signal line is written here, by
// the loop, and once only: the handler itself must not enter the log sink,
// which may be in the middle of the line the signal interrupted.
bool signal_seen(bool *reported) {
    if (daemon_running.load() != 0)
        return false;
    if (!*reported) {
        *reported = true;
        TRELMO_LOG(DEBUG_LEVEL_INFO, "signal_handler", "cought signal, exiting");
    }
    return true;
}

// 0 when a signal ended it, -1 when poll failed. Sampling keeps its
// schedule: the wait ends at the next cycle's deadline whatever arrives
// before it, so bus events delay a cycle by one event's handling at most
// and never skip it. On a quiet bus each wait is the whole interval, and
// the deadline is set anew after each cycle.
int main_loop(daemon_state &self, int32_t interval_ms, const sigset_t &wait_mask) {
    bool reported = false;
    daemon_sink sink(self);
    // 0: none set; the next wait sets it. A plain number, as GCC 12 at -Os
    // takes an optional's value for uninitialised (-Wmaybe-uninitialized).
    uint64_t deadline = 0;
    for (;;) {
        if (signal_seen(&reported))
            return 0;

        // Asked anew each pass: the client may have reconnected.
        pollfd entry{tovix_client_fd(self.bus.get()), POLLIN, 0};
        daemon_query_interfaces_again(self);
        TRELMO_LOG(DEBUG_LEVEL_DEBUG, "main", "poll tovix");
        int32_t timeout_ms = interval_ms;
        uint64_t now = self.clock->now_ms();
        if (deadline == 0)
            deadline = now + static_cast<uint64_t>(interval_ms);
        else
            timeout_ms = deadline > now ? static_cast<int32_t>(std::min(
                                              deadline - now, static_cast<uint64_t>(interval_ms)))
                                        : 0;
        // The watchdog is pinged when due and the wait ends by the next
        // ping, without a cycle: a loop that hangs is restarted.
        int64_t ping = self.watchdog.tick(static_cast<int64_t>(now));
        bool ping_first = ping >= 0 && ping < timeout_ms;
        if (ping_first)
            timeout_ms = static_cast<int32_t>(ping);
        timespec timeout = timespec_of_ms(timeout_ms);
        int ready = self.wait(&entry, 1, &timeout, &wait_mask);
        int poll_errno = errno;
        if (ready >= 0)
            take_pending_signals(wait_mask);
        // Here too, so that the signal line comes before the poll's own line.
        bool stopping = signal_seen(&reported);

        if (ready < 0) {
            if (poll_errno != EINTR)
                return -1;
            TRELMO_LOG(DEBUG_LEVEL_INFO, "main", "poll returned because of signal");
            continue;
        }
        if (stopping)
            continue;
        if (ready > 0 && tovix_handle(self) == -1)
            TRELMO_LOG(DEBUG_LEVEL_ERROR, "main", "tovix handle error");
        if ((ready == 0 && !ping_first) || self.clock->now_ms() >= deadline) {
            daemon_note_cycle(self, self.clock->now_ms());
            daemon_retry_pending(self);
            self.registry.handle(sink, *self.clock);
            self.cycles++;
            deadline = 0;
        }
    }
}

// Shutdown and failure exit release in the same order.
void release_all(daemon_state &self) {
    self.bridge_name.reset();
    self.registry = interfaces{};
    self.store.reset();
    self.bus.reset();
}

} // namespace

void signal_handler(int) {
    daemon_running.store(0);
}

namespace {

int run(daemon_state &self, int argc, char **argv, const sigset_t &wait_mask) {
    debug_init(nullptr, nullptr, -1);
    self.settings = daemon_settings{};

    if (parse_command_line(argc, argv))
        return 0;

    TRELMO_LOG(DEBUG_LEVEL_INFO, "main", "creating bus");
    self.bus.reset(tovix_client_create(bus_contract::TRELMO));
    if (!self.bus) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "main", "can not create tovix client");
        return -1;
    }

    int status = start_up(self) == 0 ? main_loop(self, self.settings.interval_ms, wait_mask) : -1;
    release_all(self);
    return status;
}

} // namespace

int daemon_main(daemon_state &self, int argc, char **argv) {
    daemon_running.store(1);
    self.interface_query_due = false;
    self.interface_list.reset();
    self.heard_gap = false;
    self.list_after_gap = false;
    self.pending_ports.clear();
    sigset_t previous;
    sigset_t wait_mask;
    install_signal_handlers(&previous, &wait_mask);
    self.watchdog = service_watchdog::from_environment();
    int status = run(self, argc, argv, wait_mask);
    // For a caller that goes on (the tests): its own mask again.
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return status;
}
