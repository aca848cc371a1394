// trelmoctl: asks a running trelmo for its status, follows its updates and
// records a trace from its status.
#include "tools/trelmoctl/trelmoctl.h"
#include "platform/bus_access.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/bus_contract.h"
#include "platform/tovix.h"
#include "platform/unique_fd.h"
#include "tools/replay/replay.h"

namespace {

constexpr const char USAGE[] =
    "Usage: trelmoctl [--timeout MS] status [--json]\n"
    "       trelmoctl [--timeout MS] watch\n"
    "       trelmoctl [--timeout MS] record [--seconds N] FILE\n"
    "       trelmoctl [--timeout MS] metrics [--textfile DIR]\n"
    "Asks the running trelmo on the bus ($TOVIX_SOCKET).\n"
    "\n"
    "  status          one line per port: type, STP state, path cost, samples, the\n"
    "                  newest and the accepted UDP/PHY rates, hysteresis, last update\n"
    "  status --json   trelmo's answer as it came\n"
    "  watch           each metric update and path cost as it happens, timestamped\n"
    "  record FILE     a trace for trelmo-replay from the status, until Ctrl-C or N s\n"
    "  metrics         the status in Prometheus's text format; with --textfile, written\n"
    "                  to DIR/trelmo.prom for the node exporter (trelmo_up 0 when\n"
    "                  trelmo does not answer)\n"
    "  --timeout MS    how long to wait for trelmo's answer (default 3000)\n";

constexpr int DEFAULT_TIMEOUT_MS = 3000;

struct client_deleter {
    void operator()(tovix_client *c) const noexcept { tovix_client_destroy(c); }
};
using client_ptr = std::unique_ptr<tovix_client, client_deleter>;

volatile sig_atomic_t stopping = 0;

void on_signal(int) {
    stopping = 1;
}

void install_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait on the bus ends with EINTR.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A trace FIFO whose reader has gone is a failed write, told as such.
    signal(SIGPIPE, SIG_IGN);
}

int fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fputs("trelmoctl: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    return 1;
}

int usage_error(const char *what) {
    std::fprintf(stderr, "trelmoctl: %s\n", what);
    std::fputs("Try 'trelmoctl --help'.\n", stderr);
    return 2;
}

const char *socket_path() {
    const char *path = std::getenv("TOVIX_SOCKET");
    return path && *path ? path : "/run/tovix/tovix.sock";
}

client_ptr connect_bus() {
    for (int attempt = 0; attempt < 8; attempt++) {
        // Appended piece by piece: GCC 12 at -O3 takes "literal" + string for
        // an overlapping copy (-Wrestrict).
        std::string name = "trelmoctl-";
        name += std::to_string(getpid());
        if (attempt) {
            name += '-';
            name += std::to_string(attempt);
        }
        client_ptr c(tovix_client_create(name.c_str()));
        if (c)
            return c;
        if (errno != EADDRINUSE)
            break;
    }
    int error = errno;
    if (error == EACCES && bus_socket_refuses_user(socket_path()))
        fail("no permission to use the bus at %s (root and the members of the socket's "
             "group may)",
             socket_path());
    else if (error == EACCES)
        fail("the bus's policy refuses this user the client name");
    else
        fail("can't connect to the bus at %s: %s", socket_path(), std::strerror(error));
    return nullptr;
}

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

enum class wait_result { event, timeout, stopped, lost };

// Waits until an event is ready, the time is up or a signal came.
wait_result wait_event(tovix_client *c, tovix_event **event, int64_t deadline) {
    for (;;) {
        int n = tovix_client_wait_event(c, event, 0);
        if (n > 0)
            return wait_result::event;
        if (n < 0)
            return wait_result::lost;
        if (stopping)
            return wait_result::stopped;
        int left = deadline < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, deadline - now_ms()));
        if (left == 0)
            return wait_result::timeout;
        pollfd entry{tovix_client_fd(c), POLLIN, 0};
        if (poll(&entry, 1, left) < 0 && errno != EINTR)
            return wait_result::lost;
    }
}

// trelmo's answer to one status query, or nullopt after saying why.
std::optional<std::string> ask_status(tovix_client *c, int timeout_ms, const char *query = "{}") {
    if (tovix_client_put_string_to(c, bus_contract::TRELMO, bus_contract::STATUS_QUERY, "%s",
                                   query) != 0) {
        if (errno == ESRCH)
            fail("trelmo is not on the bus (no client %s at %s)", bus_contract::TRELMO,
                 socket_path());
        else
            fail("can't send the status query: %s", std::strerror(errno));
        return std::nullopt;
    }
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        tovix_event *event = nullptr;
        switch (wait_event(c, &event, deadline)) {
        case wait_result::event:
            if (std::strcmp(event->source, bus_contract::TRELMO) == 0 &&
                std::strcmp(event->event, bus_contract::STATUS_ANSWER) == 0)
                return std::string(event->payload, event->text_len);
            continue;
        case wait_result::timeout:
            fail("no answer from trelmo within %d ms", timeout_ms);
            return std::nullopt;
        case wait_result::stopped:
            return std::nullopt;
        case wait_result::lost:
            fail("lost the connection to the bus: %s", std::strerror(errno));
            return std::nullopt;
        }
    }
}

std::optional<trelmoctl::status> ask_parsed(tovix_client *c, int timeout_ms,
                                            const char *query = "{}") {
    auto text = ask_status(c, timeout_ms, query);
    if (!text)
        return std::nullopt;
    std::string error;
    auto parsed = trelmoctl::parse_status(*text, &error);
    if (!parsed)
        fail("%s", error.c_str());
    return parsed;
}

bool write_out(std::FILE *out, const std::string &text) {
    return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
}

int run_status(tovix_client *c, int timeout_ms, bool json) {
    auto text = ask_status(c, timeout_ms);
    if (!text)
        return 1;
    std::string out = *text + "\n";
    if (!json) {
        std::string error;
        auto parsed = trelmoctl::parse_status(*text, &error);
        if (!parsed)
            return fail("%s", error.c_str());
        out = trelmoctl::status_table(*parsed);
    }
    return write_out(stdout, out) ? 0 : fail("can't write the output");
}

std::string timestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return replay::format("%s.%03ld", text, now.tv_nsec / 1000000);
}

// "NAME DETAIL COST" of a metric update, "BRIDGE PORT COST" of a path cost.
std::string watch_line(const tovix_event &event) {
    const std::string shown = trelmoctl::printable(std::string_view(event.payload, event.text_len));
    std::string_view text(shown);
    std::string_view first = text.substr(0, text.find(' '));
    std::string_view cost = text.substr(text.rfind(' ') + 1);
    if (std::strcmp(event.event, bus_contract::METRIC_UPDATE) == 0)
        return timestamp() + " metric    " + std::string(first) + " " + std::string(cost) + "\n";
    size_t second_start = first.size() + 1;
    std::string_view port = text.substr(std::min(second_start, text.size()));
    port = port.substr(0, port.find(' '));
    return timestamp() + " path-cost " + std::string(port) + " " + std::string(cost) + " on " +
           std::string(first) + "\n";
}

int run_watch(tovix_client *c, int timeout_ms) {
    // trelmo must be there: an empty watch of nobody helps no one.
    if (!ask_status(c, timeout_ms))
        return stopping ? 0 : 1;
    for (const char *event : {bus_contract::METRIC_UPDATE, bus_contract::PATH_COST_SET}) {
        if (tovix_client_subscribe(c, event) != 0)
            return fail("can't subscribe to %s: %s", event, std::strerror(errno));
    }
    for (;;) {
        tovix_event *event = nullptr;
        switch (wait_event(c, &event, -1)) {
        case wait_result::event:
            if (std::strcmp(event->source, bus_contract::TRELMO) != 0)
                continue;
            if (!write_out(stdout, watch_line(*event)))
                return fail("can't write the output");
            continue;
        case wait_result::stopped:
            return 0;
        case wait_result::timeout:
        case wait_result::lost:
            return fail("lost the connection to the bus: %s", std::strerror(errno));
        }
    }
}

// The trace file, written without blocking: a FIFO that no one reads, or
// one whose reader stops, must not hold the recording past its time.
class trace_out {
  public:
    // Opens `path` for writing by `deadline` (-1: none); false with errno.
    bool open(const char *path, int64_t deadline) {
        for (;;) {
            fd_.reset(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644));
            if (fd_)
                return true;
            // ENXIO: a FIFO without a reader yet.
            if (errno != ENXIO || stopping || (deadline >= 0 && now_ms() >= deadline))
                return false;
            struct timespec pause {
                0, 20 * 1000000L
            };
            nanosleep(&pause, nullptr);
        }
    }

    // The whole text by `deadline`; false with errno (ETIMEDOUT when the
    // time ran out first).
    bool write(const std::string &text, int64_t deadline) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            int left =
                deadline < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, deadline - now_ms()));
            if (left == 0 || stopping) {
                errno = ETIMEDOUT;
                return false;
            }
            pollfd entry{fd_.get(), POLLOUT, 0};
            poll(&entry, 1, left);
        }
        return true;
    }

  private:
    unique_fd fd_;
};

// Sleeps until just after trelmo's next cycle as `answer`, received at
// `received_ms`, foretells it, so that pages asked then have the whole
// interval before the rings move again.
void wait_past_next_cycle(const trelmoctl::status &answer, int64_t received_ms) {
    if (answer.interval_ms == 0 || answer.now_ms < answer.last_cycle_ms)
        return;
    const int64_t since = static_cast<int64_t>(answer.now_ms - answer.last_cycle_ms);
    const int64_t margin = std::max<int64_t>(1, answer.interval_ms / 10);
    const int64_t until = received_ms + std::max<int64_t>(0, answer.interval_ms - since) + margin;
    for (int64_t left = until - now_ms(); left > 0 && !stopping; left = until - now_ms()) {
        struct timespec pause {
            static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L
        };
        nanosleep(&pause, nullptr);
    }
}

// The answer a recording starts from, with every port's ring: paged when
// the rings do not fit into one message, and asked anew (a few times, each
// time right after a cycle) when trelmo ran a cycle or applied an event
// between the pages.
std::optional<trelmoctl::status> ask_start(tovix_client *c, int timeout_ms) {
    constexpr int ATTEMPTS = 10;
    for (int attempt = 0; attempt < ATTEMPTS && !stopping; ++attempt) {
        auto whole = ask_parsed(c, timeout_ms, R"({"rings":true})");
        if (!whole)
            return std::nullopt;
        if (whole->left_out > 0 && attempt > 0) {
            // The pages did not fit between two cycles: start again right
            // after one.
            wait_past_next_cycle(*whole, now_ms());
            whole = ask_parsed(c, timeout_ms, R"({"rings":true})");
            if (!whole)
                return std::nullopt;
        }
        bool consistent = true;
        while (consistent && whole->left_out > 0) {
            const std::string query =
                replay::format(R"({"rings":true,"first":%zu})", whole->first + whole->ports.size());
            auto page = ask_parsed(c, timeout_ms, query.c_str());
            if (!page)
                return std::nullopt;
            // A port whose ring alone is larger than a message stays out.
            if (page->ports.empty())
                break;
            consistent = trelmoctl::add_page(*whole, std::move(*page));
        }
        if (consistent)
            return whole;
    }
    fail("trelmo's ports kept changing while their rings were asked for");
    return std::nullopt;
}

int run_record(tovix_client *c, int timeout_ms, const char *path, uint32_t seconds) {
    const int64_t end = seconds ? now_ms() + int64_t{seconds} * 1000 : -1;
    // The first answer carries every port's ring: the state a recording
    // started mid-run replays from.
    auto first = ask_start(c, timeout_ms);
    if (!first)
        return stopping ? 0 : 1;
    trace_out out;
    if (!out.open(path, end))
        return stopping ? 0
                        : fail("%s: %s", path,
                               errno == ENXIO ? "no one reads it (a FIFO)" : std::strerror(errno));
    auto write = [&](const std::string &text) {
        if (out.write(text, end))
            return true;
        if (errno == ETIMEDOUT)
            return false;
        fail("%s: can't write: %s", path, std::strerror(errno));
        return false;
    };
    trelmoctl::recorder recorder;
    if (!write(replay::csv_header() + recorder.start(*first)))
        return errno == ETIMEDOUT ? 0 : 1;
    if (first->left_out)
        std::fprintf(stderr,
                     "trelmoctl: %u ports did not fit into trelmo's answer and are not "
                     "recorded\n",
                     first->left_out);
    uint64_t missed_total = 0;
    // Twice per interval, so that every cycle is seen while the bus keeps up.
    const int64_t period = std::clamp<int64_t>(first->interval_ms / 2, 5, 500);
    while (!stopping && (end < 0 || now_ms() < end)) {
        struct timespec pause {
            static_cast<time_t>(period / 1000), static_cast<long>(period % 1000) * 1000000
        };
        nanosleep(&pause, nullptr);
        if (stopping)
            break;
        auto s = ask_parsed(c, timeout_ms);
        if (!s)
            return stopping ? 0 : 1;
        uint64_t missed = 0;
        if (!write(recorder.rows(*s, &missed)))
            return errno == ETIMEDOUT ? 0 : 1;
        missed_total += missed;
    }
    if (missed_total)
        std::fprintf(stderr,
                     "trelmoctl: %llu port-cycles or events were missed between two answers\n",
                     static_cast<unsigned long long>(missed_total));
    return 0;
}

// To standard output, or as DIR/trelmo.prom. A textfile says trelmo_up 0
// when trelmo did not answer, so that a scrape tells it from a stale file.
int run_metrics(tovix_client *c, int timeout_ms, const char *textfile_dir) {
    auto s = c ? ask_parsed(c, timeout_ms) : std::nullopt;
    if (!s && !textfile_dir)
        return 1;
    std::string text = s ? trelmoctl::metrics_text(*s) : trelmoctl::metrics_down_text();
    if (!textfile_dir)
        return write_out(stdout, text) ? 0 : fail("can't write the output");
    std::string error = trelmoctl::write_textfile(textfile_dir, text);
    if (!error.empty())
        return fail("%s", error.c_str());
    return s ? 0 : 1;
}

bool read_number(const char *text, uint32_t *out) {
    const char *end = text + std::strlen(text);
    auto [at, error] = std::from_chars(text, end, *out);
    return error == std::errc() && at == end;
}

} // namespace

int main(int argc, char **argv) {
    static const option OPTIONS[] = {
        {"timeout", required_argument, nullptr, 't'},  {"help", no_argument, nullptr, 'h'},
        {"json", no_argument, nullptr, 'j'},           {"seconds", required_argument, nullptr, 's'},
        {"textfile", required_argument, nullptr, 'f'}, {nullptr, 0, nullptr, 0},
    };
    uint32_t timeout = DEFAULT_TIMEOUT_MS;
    uint32_t seconds = 0;
    bool json = false;
    const char *textfile_dir = nullptr;
    int opt;
    // Options may come before or after the command.
    while ((opt = getopt_long(argc, argv, "h", OPTIONS, nullptr)) != -1) {
        switch (opt) {
        case 'h':
            std::fputs(USAGE, stdout);
            return 0;
        case 't':
            if (!read_number(optarg, &timeout) || timeout == 0)
                return usage_error("--timeout needs a number of milliseconds above 0");
            break;
        case 'j':
            json = true;
            break;
        case 's':
            if (!read_number(optarg, &seconds))
                return usage_error("--seconds needs a number");
            break;
        case 'f':
            if (!*optarg)
                return usage_error("--textfile needs a directory");
            textfile_dir = optarg;
            break;
        default:
            return usage_error("unknown option");
        }
    }
    if (optind >= argc)
        return usage_error("a command is needed: status, watch, record or metrics");
    std::string_view command = argv[optind];
    int words = argc - optind - 1;
    bool fits = (command == "status" && words == 0) ||
                (command == "watch" && words == 0 && !json) ||
                (command == "record" && words == 1 && !json) ||
                (command == "metrics" && words == 0 && !json);
    if (!fits)
        return usage_error("unknown command or wrong arguments");
    if (seconds && command != "record")
        return usage_error("--seconds belongs to record");
    if (textfile_dir && command != "metrics")
        return usage_error("--textfile belongs to metrics");

    install_signal_handlers();
    client_ptr c = connect_bus();
    int limit = static_cast<int>(std::min<uint32_t>(timeout, INT32_MAX));
    if (command == "metrics")
        return run_metrics(c.get(), limit, textfile_dir);
    if (!c)
        return 1;
    if (command == "status")
        return run_status(c.get(), limit, json);
    if (command == "watch")
        return run_watch(c.get(), limit);
    return run_record(c.get(), limit, argv[optind + 1], seconds);
}
