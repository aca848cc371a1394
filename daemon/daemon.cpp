#include "daemon/daemon.h"

#include <getopt.h>
#include <poll.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

constinit daemon_state daemon_self;

namespace {

constexpr int OPTION_DEBUG_LEVEL = 256;
constexpr int OPTION_DEBUG_FILE = 257;

constexpr std::array<option, 3> long_options{{
    {"debug-level", required_argument, nullptr, OPTION_DEBUG_LEVEL},
    {"debug-file", required_argument, nullptr, OPTION_DEBUG_FILE},
    {nullptr, 0, nullptr, 0},
}};

constexpr const char *INTERFACE_QUERY = "com.ostrivel.wireless-eventquery.interfaces";
constexpr const char *BRIDGE_NAME_PATH =
    "Device/Bridging/Bridge[@index=0]/X_OSTRIVEL_InterfaceName";

struct param_key {
    const char *key;
    const char *group;
    const char *label;
    c_ptr<char> daemon_state::*text;
};

constexpr std::array<param_key, 4> param_keys{{
    {"/trelmo/options/samples/interval", "samples", "interval", &daemon_state::interval_text},
    {"/trelmo/options/samples/size", "samples", "size", &daemon_state::size_text},
    {"/trelmo/options/samples/minimum", "samples", "minimum", &daemon_state::minimum_text},
    {"/trelmo/options/stp/follow_updates", "stp", "follow_updates", &daemon_state::follow_text},
}};

struct pravik_batch_deleter {
    void operator()(pravik_batch *batch) const noexcept { pravik_batch_destroy(batch); }
};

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
    "  TOVIX_SOCKET         message bus socket (default /run/tovix.sock)\n"
    "  PRAVIK_STORE         configuration store file (default /etc/pravik/store.json)\n"
    "  QUENSTAL_WIRELESS    wireless back end: sim (default) or linux (nl80211, sysfs)\n"
    "  QUENSTAL_ROUTING     path-cost back end: sim (default) or linux (kernel bridge)\n"
    "  QUENSTAL_SIM_STATE   wireless state file of the simulated back end\n"
    "  QUENSTAL_SIM_COSTS   file to which the simulated back end appends path costs\n"
    "  QUENSTAL_SYSFS       sysfs tree of the Linux back end, for tests (default /sys)\n";

bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

void install_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    // Other interrupted calls start again, in our code and in the platform
    // libraries; poll is never restarted and returns EINTR all the same.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// 1 when "-h" ends the process, else 0. Options act in command-line order.
int parse_command_line(int argc, char **argv) {
    int opt;
    while ((opt = getopt_long(argc, argv, "h", long_options.data(), nullptr)) != -1) {
        switch (opt) {
        case 'h':
            DAEMON_LOG(DEBUG_LEVEL_NOTICE, "main", "Help: ...");
            std::fputs(USAGE, stdout);
            std::fflush(stdout);
            return 1;
        case OPTION_DEBUG_LEVEL:
            // Logged under the level in force before the option.
            DAEMON_LOG(DEBUG_LEVEL_NOTICE, "main", "%s:%s", "debug-level", optarg);
            debug_set_level(daemon_read_int(optarg));
            break;
        case OPTION_DEBUG_FILE:
            DAEMON_LOG(DEBUG_LEVEL_NOTICE, "main", "%s:%s", "debug-file", optarg);
            debug_init(optarg, nullptr, -1);
            break;
        default:
            // Unknown options and missing arguments: the parser has said so.
            break;
        }
    }
    return 0;
}

int32_t poll_timeout_from(const char *interval_text) {
    if (!interval_text)
        return DAEMON_DEFAULT_POLL_TIMEOUT_MS;
    int32_t value = daemon_read_int(interval_text);
    return value >= 1 ? value : DAEMON_DEFAULT_POLL_TIMEOUT_MS;
}

void apply_registry_settings(interfaces_options *options) {
    interfaces_options_default(options);
    // Not bounded here: the registry decides what it makes of them.
    if (daemon_self.size_text)
        options->samples_size = static_cast<uint32_t>(daemon_read_int(daemon_self.size_text.get()));
    if (daemon_self.minimum_text)
        options->samples_minimum =
            static_cast<uint32_t>(daemon_read_int(daemon_self.minimum_text.get()));
    options->update_callback = interfaces_callback_update;
    options->update_user_data = nullptr;
    options->stp_callback = interfaces_callback_stp_update;
    options->stp_user_data = nullptr;
}

// The start-up steps after the bus connection. 0, or -1 for the failure exit.
int start_up(int32_t *poll_timeout_ms) {
    DAEMON_LOG(DEBUG_LEVEL_INFO, "main", "creating pravik");
    pravik_client_options_default(&daemon_self.store_options);
    daemon_self.store_options.client_name = DAEMON_BUS_NAME;
    daemon_self.store.reset(pravik_client_create(&daemon_self.store_options));
    if (!daemon_self.store) {
        DAEMON_LOG(DEBUG_LEVEL_ERROR, "main", "can not create pravik client");
        return -1;
    }

    DAEMON_LOG(DEBUG_LEVEL_INFO, "main", "loading params");
    load_params();
    *poll_timeout_ms = poll_timeout_from(daemon_self.interval_text.get());

    DAEMON_LOG(DEBUG_LEVEL_INFO, "main", "creating interfaces");
    apply_registry_settings(&daemon_self.registry_options);
    daemon_self.registry.reset(interfaces_create(&daemon_self.registry_options));
    if (!daemon_self.registry)
        return -1;

    if (tovix_client_subscribe(daemon_self.bus.get(), DAEMON_LINK_EVENT) != 0) {
        DAEMON_LOG(DEBUG_LEVEL_ERROR, "main", "can't subscribe");
        return -1;
    }
    if (tovix_client_put_string_to(daemon_self.bus.get(), DAEMON_EVENT_SOURCE, INTERFACE_QUERY,
                                   "{}") != 0) {
        DAEMON_LOG(DEBUG_LEVEL_ERROR, "main", "can't send interface query");
        return -1;
    }

    daemon_self.bridge_name.reset(pravik_client_get(daemon_self.store.get(), BRIDGE_NAME_PATH));
    if (!daemon_self.bridge_name) {
        DAEMON_LOG(DEBUG_LEVEL_ERROR, "main", "failed to get br name");
        return -1;
    }
    return 0;
}

// True once `running` has been cleared. The signal line is written here, by
// the loop, and once only: the handler itself must not enter the log sink,
// which may be in the middle of the line the signal interrupted.
bool signal_seen(bool *reported) {
    if (daemon_self.running.load() != 0)
        return false;
    if (!*reported) {
        *reported = true;
        DAEMON_LOG(DEBUG_LEVEL_INFO, "signal_handler", "cought signal, exiting");
    }
    return true;
}

// 0 when a signal ended it, -1 when poll failed.
int main_loop(int32_t poll_timeout_ms) {
    bool reported = false;
    for (;;) {
        if (signal_seen(&reported))
            return 0;

        // Asked anew each pass: the client may have reconnected.
        pollfd entry{tovix_client_fd(daemon_self.bus.get()), POLLIN, 0};
        DAEMON_LOG(DEBUG_LEVEL_DEBUG, "main", "poll tovix");
        int ready = poll(&entry, 1, poll_timeout_ms);
        int poll_errno = errno;
        // Here too, so that the signal line comes before the poll's own line.
        signal_seen(&reported);

        if (ready < 0) {
            if (poll_errno != EINTR)
                return -1;
            DAEMON_LOG(DEBUG_LEVEL_INFO, "main", "poll returned because of signal");
            continue;
        }
        if (ready == 0) {
            interfaces_handle(daemon_self.registry.get());
            continue;
        }
        if (tovix_handle() == -1)
            DAEMON_LOG(DEBUG_LEVEL_ERROR, "main", "tovix handle error");
    }
}

// Shutdown and failure exit release in the same order.
void release_all() {
    daemon_self.bridge_name.reset();
    daemon_self.registry.reset();
    daemon_self.store.reset();
    daemon_self.bus.reset();
    free_params();
}

// True when `text` ends within the `room` bytes that hold it.
bool terminated(const char *text, size_t room) {
    return std::memchr(text, '\0', room) != nullptr;
}

} // namespace

void signal_handler(int) {
    daemon_self.running.store(0);
}

int32_t daemon_read_int(const char *text) {
    if (!text)
        return 0;
    while (is_blank(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    // Held one past INT32_MAX at most, which is -INT32_MIN.
    constexpr int64_t cap = int64_t{INT32_MAX} + 1;
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > cap)
            value = cap;
    }
    if (negative)
        return static_cast<int32_t>(-value);
    return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

void free_params() {
    daemon_self.interval_text.reset();
    daemon_self.size_text.reset();
    daemon_self.minimum_text.reset();
    daemon_self.follow_text.reset();
}

void load_params() {
    free_params();
    DAEMON_LOG(DEBUG_LEVEL_NOTICE, "load_params", "loading params");

    pravik_batch_options options{};
    pravik_batch_options_default(&options);
    std::unique_ptr<pravik_batch, pravik_batch_deleter> batch(
        pravik_batch_create(&options, DAEMON_BUS_NAME));
    if (!batch) {
        DAEMON_LOG(DEBUG_LEVEL_ERROR, "load_params", "can not create batch");
        return;
    }

    std::array<int32_t, param_keys.size()> status{};
    std::array<char *, param_keys.size()> text{};
    status.fill(-1);
    bool queued = true;
    for (size_t i = 0; i < param_keys.size(); ++i) {
        if (pravik_batch_get(batch.get(), &status[i], &text[i], param_keys[i].key) != 0)
            queued = false;
    }
    if (!queued) {
        DAEMON_LOG(DEBUG_LEVEL_ERROR, "load_params", "can not set batch");
        return;
    }

    int ran = pravik_client_batch(daemon_self.store.get(), batch.get());
    // Texts the store handed over are the daemon's, also after a failed run.
    for (size_t i = 0; i < param_keys.size(); ++i)
        (daemon_self.*param_keys[i].text).reset(text[i]);
    if (ran != 0) {
        DAEMON_LOG(DEBUG_LEVEL_ERROR, "load_params", "client batch failed");
        return;
    }

    for (size_t i = 0; i < param_keys.size(); ++i) {
        const c_ptr<char> &value = daemon_self.*param_keys[i].text;
        if (status[i] == 0 && value)
            DAEMON_LOG(DEBUG_LEVEL_NOTICE, "load_params", "  %s.%s: %s", param_keys[i].group,
                       param_keys[i].label, value.get());
    }
}

int tovix_handle() {
    tovix_event *event = nullptr;
    int size = tovix_client_wait_event(daemon_self.bus.get(), &event, 0);
    if (size < 0) {
        DAEMON_LOG(DEBUG_LEVEL_ERROR, "tovix_handle", "can not get tovix event");
        return -1;
    }
    if (size == 0)
        return 0;
    if (size < TOVIX_EVENT_HEADER_SIZE) {
        DAEMON_LOG(DEBUG_LEVEL_ERROR, "tovix_handle", "event size is invalid %d < %d", size,
                   TOVIX_EVENT_HEADER_SIZE);
        return -1;
    }
    if (static_cast<uint64_t>(size) != uint64_t{TOVIX_EVENT_HEADER_SIZE} + event->payload_len) {
        DAEMON_LOG(DEBUG_LEVEL_ERROR, "tovix_handle", "event size is invalid %d != %d + %u", size,
                   TOVIX_EVENT_HEADER_SIZE, event->payload_len);
        return -1;
    }
    // The texts are read up to their NUL: each must end inside its field,
    // the payload inside the record.
    constexpr size_t payload_offset = offsetof(tovix_event, payload);
    size_t payload_room = static_cast<size_t>(size) > payload_offset ? size - payload_offset : 0;
    if (!terminated(event->source, sizeof event->source) ||
        !terminated(event->event, sizeof event->event) ||
        !terminated(event->payload, payload_room)) {
        DAEMON_LOG(DEBUG_LEVEL_ERROR, "tovix_handle", "event text is not terminated");
        return -1;
    }

    DAEMON_LOG(DEBUG_LEVEL_DEBUG, "tovix_handle", "tovix event:");
    DAEMON_LOG(DEBUG_LEVEL_DEBUG, "tovix_handle", "  source : %s", event->source);
    DAEMON_LOG(DEBUG_LEVEL_DEBUG, "tovix_handle", "  event  : %s", event->event);
    DAEMON_LOG(DEBUG_LEVEL_DEBUG, "tovix_handle", "  payload: %s", event->payload);

    if (std::strcmp(event->source, DAEMON_EVENT_SOURCE) != 0 ||
        std::strcmp(event->event, DAEMON_LINK_EVENT) != 0)
        return 0;
    return handle_link_event(event->payload);
}

int daemon_main(int argc, char **argv) {
    daemon_self.running.store(1);
    install_signal_handlers();
    debug_init(nullptr, nullptr, -1);
    free_params();

    if (parse_command_line(argc, argv))
        return 0;

    DAEMON_LOG(DEBUG_LEVEL_INFO, "main", "creating bus");
    daemon_self.bus.reset(tovix_client_create(DAEMON_BUS_NAME));
    if (!daemon_self.bus) {
        DAEMON_LOG(DEBUG_LEVEL_ERROR, "main", "can not create tovix client");
        return -1;
    }

    int32_t poll_timeout_ms = DAEMON_DEFAULT_POLL_TIMEOUT_MS;
    int status = start_up(&poll_timeout_ms) == 0 ? main_loop(poll_timeout_ms) : -1;
    release_all();
    return status;
}
