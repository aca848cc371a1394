// trelmoctl: trelmo's status as a table, its events as they happen, and a
// trace recorded from the status.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelmoctl {

struct rate_pair {
    int32_t udprate = 0;
    int32_t phyrate = 0;
};

struct port_status {
    std::string name;
    std::string type;
    std::optional<int32_t> stp_state;
    bool cost_set = false;
    std::optional<int32_t> cost;
    uint32_t samples = 0;
    uint32_t offset = 0;
    std::vector<rate_pair> newest; // newest first
    std::vector<rate_pair> ring;   // in slot order, when asked for
    rate_pair accepted;
    rate_pair reported;
    std::array<int32_t, 8> udp_hysteresis{};
    std::array<int32_t, 8> phy_hysteresis{};
    std::optional<uint64_t> published_ms; // the daemon's clock
    std::optional<int32_t> published_cost;
};

// A join, leave or STP state as trelmo applied it, from cycle `cycle` on.
struct port_change {
    uint64_t seq = 0;
    uint64_t cycle = 0;
    std::string port;
    std::string what;  // join, leave, stp
    std::string type;  // join
    int32_t state = 0; // stp
    // leave: what the record that went held, for its last cycles
    uint32_t samples = 0;
    uint32_t offset = 0;
    std::vector<rate_pair> newest;
    rate_pair reported;
};

struct status {
    uint64_t now_ms = 0;
    uint64_t last_cycle_ms = 0;
    uint64_t cycles = 0;
    uint64_t updates_published = 0;
    uint64_t costs_set = 0;
    uint64_t bus_reconnects = 0;
    std::vector<uint64_t> cycle_times_ms; // newest first
    uint32_t interval_ms = 0;
    uint32_t size = 0;
    uint32_t minimum = 0;
    bool follow_updates = false;
    bool early_cost = false;
    std::array<int32_t, 4> limits{300, 150, 75, 10};
    uint64_t event_seq = 0;          // the newest event's number
    std::vector<port_change> events; // oldest first
    std::string bridge;
    uint32_t first = 0; // the registry's index of the first port sent
    std::vector<port_status> ports;
    uint32_t left_out = 0; // ports the answer had no room for
};

// Adds `page`, the answer asked from the ports `into` lacks on, to `into`;
// false when trelmo's ports may have changed between the two (another cycle
// or event, or a page that does not go on where `into` ends).
bool add_page(status &into, status page);
// The answer's JSON text read back; nullopt with the reason in *error.
std::optional<status> parse_status(const std::string &json, std::string *error);
// `text` for a terminal: every byte outside printable ASCII becomes '?', so
// that a name from the bus cannot carry control sequences.
std::string printable(std::string_view text);

// One line per port, columns aligned, under a line of the settings.
std::string status_table(const status &s);

// The status in the Prometheus text exposition format (see docs/tools.md,
// "Metrics for Prometheus"): a gauge trelmo_up of 1, the daemon's counters
// and settings labelled by bridge, each port's figures labelled by bridge,
// port and type, rates in bytes per second. A figure trelmo does not have
// yet is left out.
std::string metrics_text(const status &s);
// What a scrape says when trelmo did not answer: trelmo_up 0 alone.
std::string metrics_down_text();
// `value` as a label value: backslash, double quote and newline escaped,
// any other byte outside printable ASCII made '?'.
std::string label_value(std::string_view value);
// The file the node exporter's textfile collector reads, in `dir`.
constexpr const char *METRICS_TEXTFILE = "trelmo.prom";
// Writes `text` as dir/trelmo.prom, readable by all: through a temporary
// file in `dir` renamed over it, so that a collector never reads half of
// it. "" when done, else the reason.
std::string write_textfile(const std::string &dir, const std::string &text);

// Turns successive status answers into a trace (the CSV of trelmo-replay,
// version 2): at the start trelmo's settings and each port's whole state;
// then per cycle, the joins, leaves and STP states trelmo applied before it,
// and per port the sample that entered its ring, or an empty reading for a
// cycle that added none.
class recorder {
  public:
    // The first rows, from an answer asked with the rings.
    std::string start(const status &s);
    // The rows for what is new in `s`; *missed counts the port-cycles whose
    // readings could not be known (answers farther apart than their newest
    // samples, a port left out of an answer) and events lost between answers.
    std::string rows(const status &s, uint64_t *missed);

  private:
    struct seen {
        uint32_t offset = 0;
        std::string type;
    };
    // The samples of new cycles by port and cycle, and the cycles of each
    // port whose readings are known.
    struct window {
        std::map<std::string, std::map<uint64_t, rate_pair>> samples;
        std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> known;
        bool is_known(const std::string &name, uint64_t c) const;
    };
    // One record of a port over some new cycles, first..end-1, with what
    // the answer or its leave tells of its ring.
    struct record_span {
        uint64_t first = 0;
        uint64_t end = 0;
        bool fresh = false; // it began in these cycles, with an empty ring
        uint32_t offset = 0;
        uint32_t count = 0;
        const std::vector<rate_pair> *newest = nullptr;
        rate_pair reported;
    };
    static record_span span_from(uint64_t first, uint64_t end, bool fresh);
    window samples_of(const status &s, uint64_t from, uint64_t to, uint64_t *missed) const;
    void assign(window &w, const std::string &name, const record_span &r, uint32_t size,
                uint64_t *missed) const;
    std::string apply(uint64_t t, const port_change &e);
    uint64_t cycles_ = 0; // the next cycle to write
    uint64_t last_seq_ = 0;
    std::map<std::string, seen> ports_;
    std::vector<std::string> order_; // the ports in the order they joined
};

} // namespace trelmoctl
