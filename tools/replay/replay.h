// trelmo-replay: recorded link traces through the daemon's engine, the
// decisions they lead to, and a picture of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace replay {

enum class port_type : uint32_t { ethernet = 1, wifi = 2, wds = 3, dwds = 4, other = 5 };

// "wifi", "wds", ... or the daemon's number; nullopt for anything else.
std::optional<port_type> port_type_from(const std::string &text);
const char *port_type_name(port_type type);

// One port's reading in one cycle; no phyrate means the link gave none.
struct reading {
    std::string port;
    port_type type = port_type::wifi;
    std::optional<int32_t> phyrate; // kbit/s
    uint32_t phymode = 0;
};

// Something that happened to a port before a cycle's readings.
struct port_event {
    enum class kind { add, remove, stp } what = kind::add;
    std::string port;
    port_type type = port_type::wifi;
    int32_t stp_state = 3;
};

struct cycle {
    uint64_t time_ms = 0;
    std::vector<port_event> events;
    std::vector<reading> readings;
};

// A trace: the cycles in order of time. A port is tracked from the first
// cycle that adds it or reads it until one removes it.
struct trace {
    std::vector<cycle> cycles;
    // True when the trace says itself when ports join and forward (a log);
    // otherwise a port is added, forwarding, with its first reading.
    bool explicit_events = false;
};

// Parsers: the trace, or nullopt with the reason in *error ("FILE:LINE: ...").
// CSV: `time_ms,port,type,phyrate,phymode` per line, an optional header line,
// '#' comments; an empty phyrate is a reading that gave no rate. The rows of
// one cycle share their time. `time_ms,port,stp-state,STATE,` gives a port's
// new STP state before the next cycle.
std::optional<trace> read_csv(const std::string &path, std::string *error);
// A trelmo log written at level 3 or 4: its cycles, samples, link and STP
// events. The PHY mode, which the log does not carry, is one that gives the
// logged UDP rate.
std::optional<trace> read_log(const std::string &path, std::string *error);
// The trace sampled every `interval_ms` from its first cycle on: each port's
// latest reading at or before each new cycle's time.
trace resample(const trace &input, uint32_t interval_ms);
std::string csv_header();
// A PHY mode under which the reader of `type` turns `phyrate` into `udprate`
// (802.11n, then 802.11ac, then for WDS 802.11ax): what a trace needs of a
// sample that holds the two rates only.
uint32_t phymode_for(port_type type, int32_t phyrate, int32_t udprate);
std::string csv_row(uint64_t time_ms, const reading &r);
std::string csv_stp_row(uint64_t time_ms, const std::string &port, int32_t state);

struct settings {
    uint32_t size = 31;
    uint32_t minimum = 0; // 0: trelmo's default, 11, or the size when that is smaller
    std::string label;    // as given on the command line, for the output
};
// "size=15,minimum=5": keys size and minimum (interval is the trace's).
std::optional<settings> parse_settings(const std::string &text, settings base, std::string *error);

// What one port did in one cycle.
struct step {
    uint64_t time_ms = 0;
    size_t cycle = 0; // index of the cycle in the trace
    std::string port;
    std::optional<int32_t> phyrate; // the sample, when it was valid
    std::optional<int32_t> udprate;
    std::optional<int32_t> mean_udprate; // the prefiltered means, once formed
    std::optional<int32_t> mean_phyrate;
    int32_t accepted_udprate = 0; // after the hysteresis
    int32_t accepted_phyrate = 0;
    std::optional<int32_t> published; // the cost of a metric update
    std::string reason;               // why the update was due
    std::optional<int32_t> path_cost; // the path cost set on the bridge
};

struct run {
    settings used;
    std::vector<step> steps; // cycle by cycle, ports in the engine's order
    std::vector<std::string> ports;
};

// The trace through the engine with these settings.
run replay_trace(const trace &input, const settings &used);

// Costs as the engine computes them.
int32_t cost_of(int32_t udprate);

// printf into a text of at most 511 bytes, for the output's short pieces.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Output.
std::string timeline(const run &r);
std::string summary(const run &r);
// The SVG document: per port, the runs drawn over one another.
std::string svg(const std::vector<run> &runs);

} // namespace replay
