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
    rate_pair accepted;
    std::array<int32_t, 8> udp_hysteresis{};
    std::array<int32_t, 8> phy_hysteresis{};
    std::optional<uint64_t> published_ms; // the daemon's clock
    std::optional<int32_t> published_cost;
};

struct status {
    uint64_t now_ms = 0;
    uint64_t last_cycle_ms = 0;
    uint64_t cycles = 0;
    uint64_t updates_published = 0;
    uint64_t costs_set = 0;
    uint64_t bus_reconnects = 0;
    uint32_t interval_ms = 0;
    uint32_t size = 0;
    uint32_t minimum = 0;
    std::string bridge;
    std::vector<port_status> ports;
    uint32_t left_out = 0; // ports the answer had no room for
};

// The answer's JSON text read back; nullopt with the reason in *error.
std::optional<status> parse_status(const std::string &json, std::string *error);
// `text` for a terminal: every byte outside printable ASCII becomes '?', so
// that a name from the bus cannot carry control sequences.
std::string printable(std::string_view text);

// One line per port, columns aligned, under a line of the settings.
std::string status_table(const status &s);

// The status in the Prometheus text exposition format (see README,
// "Metrics"): a gauge trelmo_up of 1, the daemon's counters and settings
// labelled by bridge, each port's figures labelled by bridge, port and type,
// rates in bytes per second. A figure trelmo does not have yet is left out.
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

// Turns successive status answers into trace rows (the CSV of
// trelmo-replay): per port, the samples that entered its ring since the
// answer before, and an empty reading for each cycle that added none; an
// STP state that changed goes before the first of those cycles.
class recorder {
  public:
    // The rows for what is new in `s`; *missed counts the cycles that fell
    // between two answers farther apart than the answer's newest samples.
    std::string rows(const status &s, uint64_t *missed);

  private:
    struct seen {
        uint32_t offset = 0;
        std::optional<int32_t> stp_state;
    };
    std::optional<uint64_t> cycles_;
    std::map<std::string, seen> ports_;
};

} // namespace trelmoctl
