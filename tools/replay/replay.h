// trelmo-replay: recorded link traces through the daemon's engine, the
// decisions they lead to, and a picture of them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// A port's state in trelmo when a recording began: its ring in slot order
// ({udprate, phyrate} each), the slot written next, the hysteresis counters,
// the accepted and reported rates, and its STP state and path cost.
struct port_start {
    std::vector<std::array<int32_t, 2>> ring;
    uint32_t offset = 0;
    std::array<int32_t, 8> udp_hysteresis{};
    std::array<int32_t, 8> phy_hysteresis{};
    std::array<int32_t, 2> accepted{0, 0};
    std::array<int32_t, 2> reported{0, 0};
    uint64_t reported_at = 0;
    std::optional<int32_t> stp_state;
    std::optional<int32_t> stp_cost;
};

// Something that happened to a port before a cycle's readings.
struct port_event {
    // again: a tracked port announced again, whose path cost trelmo forgets.
    enum class kind { add, remove, stp, again } what = kind::add;
    std::string port;
    port_type type = port_type::wifi;
    int32_t stp_state = 3;
    // An add: the port forwards from the start (a trace that does not say
    // when ports forward), or starts with trelmo's state at a recording's start.
    bool forwarding = false;
    std::optional<port_start> start;
};

struct cycle {
    uint64_t time_ms = 0;
    std::vector<port_event> events;
    std::vector<reading> readings;
};

// The settings a trace states, as trelmo's texts (its store's or its log's):
// trelmo's own rules and defaults turn them into values.
struct trace_settings {
    std::optional<std::string> interval;
    std::optional<std::string> size;
    std::optional<std::string> minimum;
    std::optional<std::string> follow_updates;
    std::optional<std::string> early_cost;
};

// A trace: the cycles in order of time. A port is tracked from the first
// cycle that adds it or reads it until one removes it.
struct trace {
    std::vector<cycle> cycles;
    // True when the trace says itself when ports join and forward (a log, a
    // recording of version 2); otherwise a port is added, forwarding, with
    // its first reading.
    bool explicit_events = false;
    trace_settings settings;
    // trelmo's number of the trace's first cycle (the cycles it had run).
    uint64_t first_cycle = 0;
};

// The most cycles a trace may span, as read or as resampled: a day at 100 ms.
constexpr uint64_t TRACE_CYCLES_MAX = 864000;

// Parsers: the trace, or nullopt with the reason in *error ("FILE:LINE: ..."
// or "FILE: ..."). A trace that spans more than TRACE_CYCLES_MAX cycles,
// counted every `interval_ms` when that is not 0, is refused at the line
// that goes past them.
//
// CSV (RFC 4180: a field in double quotes may hold commas, and "" for a
// quote; in a quoted field \\ is a backslash and \xHH a byte): one row per
// line, `time_ms,port,type,phyrate,phymode` with an optional header line and
// '#' comments; an empty phyrate is a reading that gave no rate. The rows of
// one cycle share their time. `time_ms,port,stp-state,STATE,` gives a port's
// new STP state before the next cycle. Version 2 (first line
// "# trelmo trace 2") adds rows whose third field names them:
// `setting,NAME,VALUE` (port empty), `start,CYCLE,` (port empty: trelmo's
// number of the first cycle), `cycle,,` (a cycle without ports), `join,TYPE,`,
// `leave,,`, `again,,` (announced again while tracked), and for a port's state at the start
// `ring,UDP,PHY` (one per slot) and `state,KEY,VALUE`. Every row before the next cycle's readings
// holds from that cycle on.
std::optional<trace> read_csv(const std::string &path, std::string *error,
                              uint32_t interval_ms = 0);
// A trelmo log written at level 3 or 4: its cycles, samples, link and STP
// events, removals and the settings it states. The PHY mode, which the log
// does not carry, is one that gives the logged UDP rate.
std::optional<trace> read_log(const std::string &path, std::string *error,
                              uint32_t interval_ms = 0);
// The trace sampled every `interval_ms` from its first cycle on: each port's
// latest reading at or before each new cycle's time. A port a trace adds
// with its first reading is added where that reading came, before any later
// event of the same new cycle.
trace resample(const trace &input, uint32_t interval_ms);
// The first lines of a CSV trace of version 2.
std::string csv_header();
// One CSV field, quoted when it must be.
std::string csv_field(std::string_view text);
// A version-2 row: time, port, kind, and the two values.
std::string csv_event_row(uint64_t time_ms, std::string_view port, std::string_view kind,
                          std::string_view first, std::string_view second);
// A PHY mode under which the reader of `type` turns `phyrate` into `udprate`
// (802.11n, then 802.11ac, then for WDS 802.11ax): what a trace needs of a
// sample that holds the two rates only.
uint32_t phymode_for(port_type type, int32_t phyrate, int32_t udprate);
std::string csv_row(uint64_t time_ms, const reading &r);
std::string csv_stp_row(uint64_t time_ms, const std::string &port, int32_t state);

struct settings {
    uint32_t size = 31;
    uint32_t minimum = 0; // 0: trelmo's default, 11, or the size when that is smaller
    bool follow_updates = false;
    std::string label; // as given on the command line, for the output
    bool early_cost = false;
};
// "size=15,minimum=5": keys size, minimum, follow_updates and early_cost
// (0 or 1);
// interval is the trace's.
std::optional<settings> parse_settings(const std::string &text, settings base, std::string *error);

// What one port did in one cycle.
struct step {
    uint64_t time_ms = 0;
    size_t cycle = 0; // trelmo's number: the trace's first cycle's, plus the index
    std::string port;
    std::optional<int32_t> phyrate; // the sample, when it was valid
    std::optional<int32_t> udprate;
    std::optional<int32_t> mean_udprate; // the prefiltered means, once formed
    std::optional<int32_t> mean_phyrate;
    int32_t accepted_udprate = 0; // after the hysteresis
    int32_t accepted_phyrate = 0;
    std::optional<int32_t> published; // the cost of a metric update
    std::string reason;               // why the update was due
    std::optional<int32_t> path_cost; // the path cost set on the bridge (the last)
    // Costs set before it since the cycle before: a start cost as the port
    // joined (early cost).
    std::vector<int32_t> earlier_path_costs;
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

// printf into a text of any length.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A port name for a terminal: bytes outside printable ASCII and the
// backslash as \xHH.
std::string shown_name(std::string_view name);

// Output.
std::string timeline(const run &r);
std::string summary(const run &r);
// The SVG document: per port, the runs drawn over one another.
std::string svg(const std::vector<run> &runs);

} // namespace replay
