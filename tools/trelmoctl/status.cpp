/*
 * Turns a JSON status answer into plain structs, then renders them as an aligned text table or as
 * rows of a CSV trace. parse_status reads the answer through small helpers that fall back to
 * defaults, and add_page joins further pages of ports to it. status_table needs a single status
 * and keeps nothing between calls. The recorder does keep state: start writes the first snapshot
 * and sets the cycle, event number and ring offsets from which later answers are compared. After
 * that, rows takes each following answer, lets samples_of work out which sample belongs to which
 * cycle, and replays the port events through apply while writing the cycles in order.
 */
#include "tools/trelmoctl/trelmoctl.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "tools/replay/replay.h"

namespace trelmoctl {
namespace {

// Drops the one reference that json_tokener_parse hands over. Objects reached through the root are
// borrowed from it, so nothing read from the tree may be used after the root is gone unless it was
// copied.
struct json_deleter {
    void operator()(json_object *object) const noexcept { json_object_put(object); }
};
using json_ptr = std::unique_ptr<json_object, json_deleter>;

// Accepts a null `object`, because json-c gives a null pointer the null type and not the object
// type. Lookups can therefore be chained: a missing "settings" makes each of its members come back
// as nullptr. A member whose JSON value is null also gives nullptr, just like an absent one.
json_object *member(json_object *object, const char *key) {
    json_object *value = nullptr;
    if (!json_object_is_type(object, json_type_object) ||
        !json_object_object_get_ex(object, key, &value))
        return nullptr;
    return value;
}

// Strict on purpose for its callers: a number with a fraction, a quoted number or a boolean is not
// converted but counts as absent.
bool is_int(json_object *value) {
    return value && json_object_is_type(value, json_type_int);
}

int64_t int_of(json_object *object, const char *key, int64_t fallback = 0) {
    json_object *value = member(object, key);
    return is_int(value) ? json_object_get_int64(value) : fallback;
}

// Keeps "not told" apart from a real 0, which matters for the STP state, where 0 has a name of its
// own, and for costs, which the table shows as "-" when absent.
std::optional<int32_t> optional_int(json_object *object, const char *key) {
    json_object *value = member(object, key);
    if (!is_int(value))
        return std::nullopt;
    return static_cast<int32_t>(json_object_get_int64(value));
}

// The characters are copied into the returned string, so the result outlives the JSON tree.
// Anything but a JSON string gives "".
std::string text_of(json_object *object, const char *key) {
    json_object *value = member(object, key);
    return value && json_object_is_type(value, json_type_string) ? json_object_get_string(value)
                                                                 : std::string();
}

// The order in the array is UDP rate, then PHY rate. Any other length, or no array at all, leaves
// both at 0, so a caller cannot tell an absent pair from [0, 0].
rate_pair pair_of(json_object *array) {
    rate_pair p;
    if (json_object_is_type(array, json_type_array) && json_object_array_length(array) == 2) {
        p.udprate =
            static_cast<int32_t>(json_object_get_int64(json_object_array_get_idx(array, 0)));
        p.phyrate =
            static_cast<int32_t>(json_object_get_int64(json_object_array_get_idx(array, 1)));
    }
    return p;
}

// Copies at most as many entries as `out` holds; with a shorter array the remaining counters keep
// the value they had, which is 0 for a fresh port_status.
void counters_of(json_object *array, std::array<int32_t, 8> &out) {
    if (!json_object_is_type(array, json_type_array))
        return;
    size_t n = std::min<size_t>(json_object_array_length(array), out.size());
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<int32_t>(json_object_get_int64(json_object_array_get_idx(array, i)));
}

// Never fails: an entry that is not an object gives a port with an empty name and default values,
// since the helpers all accept that.
port_status port_of(json_object *entry) {
    port_status p;
    p.name = text_of(entry, "name");
    p.type = text_of(entry, "type");
    p.stp_state = optional_int(entry, "stp_state");
    json_object *set = member(entry, "cost_set");
    p.cost_set = set && json_object_get_boolean(set);
    p.cost = optional_int(entry, "cost");
    p.samples = static_cast<uint32_t>(int_of(entry, "samples"));
    p.offset = static_cast<uint32_t>(int_of(entry, "offset"));
    if (json_object *newest = member(entry, "newest");
        json_object_is_type(newest, json_type_array)) {
        for (size_t i = 0; i < json_object_array_length(newest); ++i)
            p.newest.push_back(pair_of(json_object_array_get_idx(newest, i)));
    }
    if (json_object *ring = member(entry, "ring"); json_object_is_type(ring, json_type_array)) {
        for (size_t i = 0; i < json_object_array_length(ring); ++i)
            p.ring.push_back(pair_of(json_object_array_get_idx(ring, i)));
    }
    p.accepted = pair_of(member(entry, "accepted"));
    p.reported = pair_of(member(entry, "reported"));
    json_object *hysteresis = member(entry, "hysteresis");
    counters_of(member(hysteresis, "udp"), p.udp_hysteresis);
    counters_of(member(hysteresis, "phy"), p.phy_hysteresis);
    // The published fields are set only when the object is there, so an empty published_ms means
    // that nothing was published. If the object lacks "at_ms", the time is set, but to 0.
    if (json_object *published = member(entry, "published");
        json_object_is_type(published, json_type_object)) {
        p.published_ms = static_cast<uint64_t>(int_of(published, "at_ms"));
        p.published_cost = optional_int(published, "cost");
    }
    return p;
}

// The index is the Linux bridge's own state number, so the order of the names matters: 3 must be
// "forwarding". No state gives "-", and a number outside 0 to 4 gives "unknown" without touching
// the array.
const char *stp_name(std::optional<int32_t> state) {
    static constexpr const char *NAMES[] = {"disabled", "listening", "learning", "forwarding",
                                            "blocking"};
    if (!state)
        return "-";
    return *state >= 0 && *state <= 4 ? NAMES[*state] : "unknown";
}

// The run nearest its limit: "+7/10" for a rise of the rate (counter 4 + j)
// that has held 7 cycles of the 10 it needs, "-4/300" for a fall; "0" when
// no run is going on.
std::string hysteresis_text(const std::array<int32_t, 8> &counters,
                            const std::array<int32_t, 4> &limits) {
    double nearest = 0;
    std::string out = "0";
    for (size_t j = 0; j < limits.size(); ++j) {
        // A limit of 0 or less would make the division below meaningless, so 1 is the least used,
        // and it is also what gets printed.
        const int32_t limit = std::max(limits[j], 1);
        for (bool rising : {false, true}) {
            const int32_t count = counters[rising ? 4 + j : j];
            const double share = static_cast<double>(count) / limit;
            // Runs are compared by share of their limit, not by length: with limits 300, 150, 75
            // and 10, a fall held 30 of 300 (0.1) loses to a rise held 7 of 10 (0.7). On a tie the
            // later one wins, that is the higher j and, for the same j, the rise. Idle counters
            // are skipped, or the initial "0" would be replaced by "-0/300".
            if (count > 0 && share >= nearest) {
                nearest = share;
                out = replay::format("%c%d/%d", rising ? '+' : '-', count, limit);
            }
        }
    }
    return out;
}

// kbit/s as Mbit/s, with a decimal only where it has one.
std::string mbit_text(int32_t kbits) {
    if (kbits % 1000 == 0)
        return std::to_string(kbits / 1000);
    return replay::format("%.1f", kbits / 1000.0);
}

// The two rates have different units: udprate is printed as it stands, while phyrate is in kbit/s
// and is divided by 1000. The pair {480, 866700} becomes "480/866.7".
std::string rates_text(const rate_pair &p) {
    return std::to_string(p.udprate) + "/" + mbit_text(p.phyrate);
}

// Both times are unsigned, so a `then` later than `now` has to be caught before the subtraction,
// which would otherwise wrap to a huge age.
std::string age_text(uint64_t now, uint64_t then) {
    if (then > now)
        return "now";
    return replay::format("%.1fs ago", static_cast<double>(now - then) / 1000.0);
}

} // namespace

std::string printable(std::string_view text) {
    std::string out(text);
    for (char &c : out) {
        if (c < ' ' || c > '~')
            c = '?';
    }
    return out;
}

bool add_page(status &into, status page) {
    // If `into` starts at 0 and holds 40 ports, the next page must start at 40. The checks come
    // before any change, so `into` is untouched when the result is false.
    if (page.cycles != into.cycles || page.event_seq != into.event_seq ||
        page.first != into.first + into.ports.size())
        return false;
    for (port_status &p : page.ports)
        into.ports.push_back(std::move(p));
    // The latest page knows how many ports still remain, so its count replaces the old one. All
    // other fields, such as the clock and the events, stay those of the first answer.
    into.left_out = page.left_out;
    return true;
}

// Only two things make this fail: a root that is not an object, and no array of ports. Everything
// else that is absent or of the wrong type takes its default, so callers have to cope with, for
// instance, a size of 0. `error` must point to a string and is written only on failure.
std::optional<status> parse_status(const std::string &json, std::string *error) {
    json_ptr root(json_tokener_parse(json.c_str()));
    if (!root || !json_object_is_type(root.get(), json_type_object)) {
        *error = "the answer is not a JSON object";
        return std::nullopt;
    }
    status s;
    s.now_ms = static_cast<uint64_t>(int_of(root.get(), "now_ms"));
    s.last_cycle_ms = static_cast<uint64_t>(int_of(root.get(), "last_cycle_ms"));
    s.cycles = static_cast<uint64_t>(int_of(root.get(), "cycles"));
    json_object *counters = member(root.get(), "counters");
    s.updates_published = static_cast<uint64_t>(int_of(counters, "updates_published"));
    s.costs_set = static_cast<uint64_t>(int_of(counters, "costs_set"));
    s.bus_reconnects = static_cast<uint64_t>(int_of(counters, "bus_reconnects"));
    json_object *settings = member(root.get(), "settings");
    s.interval_ms = static_cast<uint32_t>(int_of(settings, "interval_ms"));
    s.size = static_cast<uint32_t>(int_of(settings, "size"));
    s.minimum = static_cast<uint32_t>(int_of(settings, "minimum"));
    s.follow_updates = json_object_get_boolean(member(settings, "follow_updates"));
    s.early_cost = json_object_get_boolean(member(settings, "early_cost"));
    // Taken only as a complete set of four; otherwise the defaults in the struct stay, so that
    // limits from two sources are never mixed.
    if (json_object *limits = member(settings, "limits");
        json_object_is_type(limits, json_type_array) && json_object_array_length(limits) == 4) {
        for (size_t i = 0; i < 4; ++i)
            s.limits[i] =
                static_cast<int32_t>(json_object_get_int64(json_object_array_get_idx(limits, i)));
    }
    if (json_object *times = member(root.get(), "cycle_times_ms");
        json_object_is_type(times, json_type_array)) {
        for (size_t i = 0; i < json_object_array_length(times); ++i)
            s.cycle_times_ms.push_back(
                static_cast<uint64_t>(json_object_get_int64(json_object_array_get_idx(times, i))));
    }
    s.event_seq = static_cast<uint64_t>(int_of(root.get(), "event_seq"));
    // The events are stored in the order received; events_after sorts them by number before the
    // recorder uses them. Fields that do not belong to an event's kind simply keep their defaults.
    if (json_object *events = member(root.get(), "events");
        json_object_is_type(events, json_type_array)) {
        for (size_t i = 0; i < json_object_array_length(events); ++i) {
            json_object *e = json_object_array_get_idx(events, i);
            port_change change;
            change.seq = static_cast<uint64_t>(int_of(e, "seq"));
            change.cycle = static_cast<uint64_t>(int_of(e, "cycle"));
            change.port = text_of(e, "port");
            change.what = text_of(e, "what");
            change.type = text_of(e, "type");
            change.state = static_cast<int32_t>(int_of(e, "state"));
            change.samples = static_cast<uint32_t>(int_of(e, "samples"));
            change.offset = static_cast<uint32_t>(int_of(e, "offset"));
            if (json_object *newest = member(e, "newest");
                json_object_is_type(newest, json_type_array)) {
                for (size_t k = 0; k < json_object_array_length(newest); ++k)
                    change.newest.push_back(pair_of(json_object_array_get_idx(newest, k)));
            }
            change.reported = pair_of(member(e, "reported"));
            s.events.push_back(std::move(change));
        }
    }
    s.bridge = text_of(root.get(), "bridge");
    s.left_out = static_cast<uint32_t>(int_of(root.get(), "ports_left_out"));
    s.first = static_cast<uint32_t>(int_of(root.get(), "first"));
    json_object *ports = member(root.get(), "ports");
    if (!json_object_is_type(ports, json_type_array)) {
        *error = "the answer has no list of ports";
        return std::nullopt;
    }
    for (size_t i = 0; i < json_object_array_length(ports); ++i)
        s.ports.push_back(port_of(json_object_array_get_idx(ports, i)));
    return s;
}

// Builds all cells as text first, because a column's width is known only once its longest cell is.
// Each row must have as many cells as the heading, whose length sizes `widths`.
std::string status_table(const status &s) {
    std::string out =
        replay::format("bridge %s  interval %u ms  size %u  minimum %u  cycles %llu\n",
                       printable(s.bridge).c_str(), s.interval_ms, s.size, s.minimum,
                       static_cast<unsigned long long>(s.cycles));
    std::vector<std::vector<std::string>> rows = {{"PORT", "TYPE", "STP", "COST", "SAMPLES",
                                                   "NEWEST Mbit/s", "ACCEPTED Mbit/s", "HYST",
                                                   "PUBLISHED"}};
    for (const port_status &p : s.ports) {
        // Below the minimum number of samples, the accepted rates and the hysteresis are shown as
        // "-"; the newest sample is shown regardless.
        const bool warming = p.samples < s.minimum;
        std::string newest = p.newest.empty() ? std::string("-") : rates_text(p.newest.front());
        std::string cost = p.cost ? std::to_string(*p.cost) : "-";
        if (p.cost && !p.cost_set)
            cost += "!";
        std::string published = "-";
        if (p.published_ms)
            published = (p.published_cost ? std::to_string(*p.published_cost) + " " : "") +
                        age_text(s.now_ms, *p.published_ms);
        rows.push_back({printable(p.name), printable(p.type), stp_name(p.stp_state), cost,
                        replay::format("%u/%u", p.samples, s.size), newest,
                        warming ? "-" : rates_text(p.accepted),
                        warming ? "-" : hysteresis_text(p.udp_hysteresis, s.limits), published});
    }
    std::vector<size_t> widths(rows.front().size(), 0);
    // Widths count bytes. That equals columns on the screen because the names and types taken from
    // the answer went through printable, which leaves one ASCII character per byte.
    for (const auto &row : rows) {
        for (size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto &row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Pads to the widest cell plus two spaces. The last column gets no padding, so lines
            // do not end in blanks.
            if (i + 1 < row.size())
                line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        out += line + "\n";
    }
    if (s.left_out)
        out += replay::format("(%u more ports did not fit into the answer)\n", s.left_out);
    out += "Rates UDP/PHY in Mbit/s; \"-\" while a port warms up (fewer samples than the "
           "minimum). HYST: the UDP rate's run nearest its limit, cycles held/needed, + rising, "
           "- falling. COST! : set, but not valid (50000 and above).\n";
    return out;
}

namespace {

// For the trace, not for people: both numbers are written raw, without the kbit/s conversion that
// rates_text makes.
std::string pair_text(const rate_pair &p) {
    return std::to_string(p.udprate) + " " + std::to_string(p.phyrate);
}

std::string counters_text(const std::array<int32_t, 8> &counters) {
    std::string out;
    // Appended piece by piece: GCC 12 at -O3 takes "literal" + string for an
    // overlapping copy (-Wrestrict).
    for (int32_t c : counters) {
        if (!out.empty())
            out += ' ';
        out += std::to_string(c);
    }
    return out;
}

// An absent value becomes an empty field, which the trace keeps distinct from "0".
std::string optional_text(const std::optional<int32_t> &value) {
    return value ? std::to_string(*value) : std::string();
}

// The start of cycle `c`: the answer's own reading for its newest cycles,
// counted back by the interval before them.
uint64_t cycle_time(const status &s, uint64_t c) {
    // `c` must be below s.cycles, or this unsigned difference wraps. With 100 cycles done and 10
    // times in the answer, cycle 99 has back = 0 and takes the first time, while cycle 90 takes
    // the last. Cycle 85 has back = 14, so more = 14 + 1 - 10 = 5, and it lies five intervals
    // before cycle 90. The result stops at 0 instead of wrapping.
    const uint64_t back = s.cycles - 1 - c;
    if (back < s.cycle_times_ms.size())
        return s.cycle_times_ms[back];
    const uint64_t oldest = s.cycle_times_ms.empty() ? s.last_cycle_ms : s.cycle_times_ms.back();
    const uint64_t more = back + 1 - s.cycle_times_ms.size();
    return oldest - std::min(oldest, more * s.interval_ms);
}

} // namespace

// Has to run before the first call of rows, which continues from the cycle, event number and ports
// set here. The whole snapshot carries the time of the last cycle, and the settings come before
// the ports. Calling it again starts afresh, since the old ports are cleared.
std::string recorder::start(const status &s) {
    const uint64_t t = s.last_cycle_ms;
    std::string out;
    out += replay::csv_event_row(t, "", "setting", "interval_ms", std::to_string(s.interval_ms));
    out += replay::csv_event_row(t, "", "setting", "size", std::to_string(s.size));
    out += replay::csv_event_row(t, "", "setting", "minimum", std::to_string(s.minimum));
    out += replay::csv_event_row(t, "", "setting", "follow_updates", s.follow_updates ? "1" : "0");
    out += replay::csv_event_row(t, "", "setting", "early_cost", s.early_cost ? "1" : "0");
    out += replay::csv_event_row(t, "", "start", std::to_string(s.cycles), "");
    ports_.clear();
    order_.clear();
    for (const port_status &p : s.ports) {
        out += replay::csv_event_row(t, p.name, "join", p.type, "");
        auto state = [&](const char *key, const std::string &value) {
            out += replay::csv_event_row(t, p.name, "state", key, value);
        };
        state("stp_state", optional_text(p.stp_state));
        state("cost", optional_text(p.cost));
        state("offset", std::to_string(p.offset));
        state("hysteresis_udp", counters_text(p.udp_hysteresis));
        state("hysteresis_phy", counters_text(p.phy_hysteresis));
        state("accepted", pair_text(p.accepted));
        state("reported", pair_text(p.reported));
        state("reported_at", std::to_string(p.published_ms.value_or(0)));
        for (const rate_pair &sample : p.ring)
            out += replay::csv_event_row(t, p.name, "ring", std::to_string(sample.udprate),
                                         std::to_string(sample.phyrate));
        // The offset is the baseline from which assign later tells how many samples entered the
        // ring.
        ports_[p.name] = {p.offset, p.type};
        order_.push_back(p.name);
    }
    cycles_ = s.cycles;
    // What trelmo applied before this answer is in the ports' state.
    last_seq_ = s.event_seq;
    return out;
}

namespace {

// The events of an answer after `last_seq` that `keep` takes, by number.
template <class Keep>
std::vector<const port_change *> events_after(const status &s, uint64_t last_seq, Keep keep) {
    // The pointers refer into s.events, so they are valid only while that status lives and its
    // list is not changed.
    std::vector<const port_change *> out;
    for (const port_change &e : s.events) {
        if (e.seq > last_seq && keep(e))
            out.push_back(&e);
    }
    std::sort(out.begin(), out.end(),
              [](const port_change *a, const port_change *b) { return a->seq < b->seq; });
    return out;
}

} // namespace

// Fills only what is known when a record opens. The ring's data, including the `newest` pointer,
// is added by samples_of once it has the record's leave or its entry in the answer, and must be
// there before assign reads it.
recorder::record_span recorder::span_from(uint64_t first, uint64_t end, bool fresh) {
    record_span r;
    r.first = first;
    r.end = end;
    r.fresh = fresh;
    return r;
}

// One port can have several spans, as when it left and joined again within the same answer. Ends
// are exclusive: a span of 10 to 13 covers cycles 10, 11 and 12.
bool recorder::window::is_known(const std::string &name, uint64_t c) const {
    auto it = known.find(name);
    if (it == known.end())
        return false;
    for (const auto &[first, end] : it->second) {
        if (c >= first && c < end)
            return true;
    }
    return false;
}

// The sample of each cycle of a record that added one. `was`: the ring's
// offset at the answer before.
void recorder::assign(window &w, const std::string &name, const record_span &r, uint32_t size,
                      uint64_t *missed) const {
    if (r.first >= r.end)
        return;
    // The whole span is marked known, even where samples turn out to be lost below. Those are
    // added to *missed here, and rows would count them a second time if it found the cycles
    // unknown.
    w.known[name].push_back({r.first, r.end});
    const uint64_t cycles = r.end - r.first;
    uint32_t was = 0;
    if (auto seen = ports_.find(name); !r.fresh && seen != ports_.end())
        was = seen->second.offset;
    // The ring's offset wraps at `size`: with size 100, an old offset of 98 and a new one of 3, (3
    // + 100 - 98) % 100 = 5 samples were added. `size` cannot be 0 here because rows returns early
    // in that case.
    uint64_t added = (r.offset + size - was % size) % size;
    // A new record whose ring is not yet full holds exactly the samples it was given, so its count
    // can be used directly.
    if (r.fresh && r.count < size)
        added = r.count;
    // An offset that has not moved could mean no sample or a full round once `size` cycles have
    // passed. For 12 new samples in 12 cycles with only 10 in the answer, 10 are assigned and 2
    // are counted as missed.
    if (cycles >= size || added > r.newest->size()) {
        // The offset may have come round, or more samples came than the
        // answer holds: only the newest are known.
        added = std::min<uint64_t>(r.newest->size(), cycles);
        *missed += cycles - added;
    }
    added = std::min(added, cycles);
    // Cycles without a sample gave no rate; the newest was one of them when
    // the report stands invalid.
    const bool newest_invalid = r.reported.udprate == -1 && added < cycles;
    // Samples are laid backwards from the newest cycle. For cycles 10 to 12 with two samples, they
    // go to 12 and 11, and 10 stays empty. If the report stands invalid, `last` becomes 11, they
    // go to 11 and 10, and 12 stays empty. The shift requires fewer samples than cycles, so the
    // oldest one still falls inside the span.
    const uint64_t last = r.end - 1 - (newest_invalid ? 1 : 0);
    for (uint64_t i = 0; i < added; ++i)
        w.samples[name][last - i] = (*r.newest)[i];
}

// Each record of each port over cycles from..to-1: from `from` or its join,
// to its leave or `to`.
recorder::window recorder::samples_of(const status &s, uint64_t from, uint64_t to,
                                      uint64_t *missed) const {
    window w;
    // Holds the one record per port that is open at this point of the replay. It begins with the
    // ports as they were after the previous answer, so this must run before rows applies the new
    // events or updates the offsets.
    std::map<std::string, record_span> open;
    for (const auto &[name, seen] : ports_)
        open[name] = span_from(from, to, false);
    // A leave still to come tells what the record held until now.
    auto known_events = events_after(
        s, last_seq_, [to](const port_change &e) { return e.cycle < to || e.what == "leave"; });
    for (const port_change *e : known_events) {
        // Events outside the window are pulled to its edges: a leave in a later cycle closes the
        // record at `to`, so the record still covers all the new cycles up to there.
        const uint64_t at = std::min(std::max(e->cycle, from), to);
        auto it = open.find(e->port);
        if (e->what == "leave" && it != open.end()) {
            record_span r = it->second;
            r.end = at;
            r.offset = e->offset;
            r.count = e->samples;
            r.newest = &e->newest;
            r.reported = e->reported;
            assign(w, e->port, r, s.size, missed);
            open.erase(it);
        } else if (e->what == "join") {
            // A join replaces any record still open under that name. If its leave was lost, the
            // cycles before the join stay unknown and rows counts them.
            open[e->port] = span_from(at, to, true);
        }
    }
    for (const port_status &p : s.ports) {
        auto it = open.find(p.name);
        // The port's record was closed by a leave, or its join belongs to a later cycle, so the
        // ring in the answer is not that of these cycles. Conversely, a port still open but absent
        // from the answer is never assigned, and its cycles stay unknown.
        if (it == open.end())
            continue;
        record_span r = it->second;
        r.offset = p.offset;
        r.count = p.samples;
        r.newest = &p.newest;
        r.reported = p.reported;
        assign(w, p.name, r, s.size, missed);
    }
    return w;
}

// The row of one event, and the ports as the trace has them after it.
std::string recorder::apply(uint64_t t, const port_change &e) {
    if (e.what == "join") {
        // A port that joins while already listed keeps its place, so order_ has no duplicates. Its
        // offset still goes back to 0, for the new record starts with an empty ring.
        if (!ports_.count(e.port))
            order_.push_back(e.port);
        ports_[e.port] = {0, e.type};
        return replay::csv_event_row(t, e.port, "join", e.type, "");
    }
    if (e.what == "leave") {
        ports_.erase(e.port);
        std::erase(order_, e.port);
        return replay::csv_event_row(t, e.port, "leave", "", "");
    }
    if (e.what == "stp")
        return replay::csv_stp_row(t, e.port, e.state);
    if (e.what == "again")
        return replay::csv_event_row(t, e.port, "again", "", "");
    return "";
}

std::string recorder::rows(const status &s, uint64_t *missed) {
    *missed = 0;
    // A size of 0, which parse_status gives when the settings lack it, also ends here, before
    // assign would divide by it.
    if (s.cycles < cycles_ || s.size == 0) {
        // Another trelmo: nothing of it continues this trace.
        cycles_ = s.cycles;
        return "";
    }
    const uint64_t from = cycles_;
    const uint64_t to = s.cycles; // cycles from..to-1 are new
    // The events of the new cycles, in order; those of a cycle still to come
    // wait for the next answer.
    auto events = events_after(s, last_seq_, [to](const port_change &e) { return e.cycle < to; });
    // Gaps in the numbers reveal lost events: after number 7, events 8 and 11 add 0 and then 11 -
    // 9 = 2 to the count.
    uint64_t expected = last_seq_ + 1;
    for (const port_change *e : events) {
        *missed += e->seq - expected;
        expected = e->seq + 1;
    }
    const window w = samples_of(s, from, to, missed);
    // Moved only after samples_of, which picks its own events by the old last_seq_. Events held
    // back for a later cycle have to stay above this number to be found next time.
    if (!events.empty())
        last_seq_ = events.back()->seq;

    std::string out;
    size_t next_event = 0;
    for (uint64_t c = from; c < to; ++c) {
        const uint64_t t = cycle_time(s, c);
        // Events come before the readings of their cycle, so a port that joins in cycle `c`
        // already has a row there and one that leaves has none. Anything dated before the first
        // new cycle is written with that cycle.
        for (; next_event < events.size() && events[next_event]->cycle <= c; ++next_event)
            out += apply(t, *events[next_event]);
        // Without ports there would be no row at all, and the trace would lose the time of this
        // cycle.
        if (order_.empty())
            out += replay::csv_event_row(t, "", "cycle", "", "");
        for (const std::string &name : order_) {
            auto type = replay::port_type_from(ports_[name].type);
            // A port whose type is not recognised gets no rows and is not counted as missed.
            if (!type)
                continue;
            replay::reading r;
            r.port = name;
            r.type = *type;
            // Unknown cycles and cycles without a sample both produce a row with an empty reading;
            // only the unknown ones add to the count.
            if (!w.is_known(name, c)) {
                // A record the answer had no room for.
                ++*missed;
            } else if (auto port = w.samples.find(name); port != w.samples.end()) {
                if (auto it = port->second.find(c); it != port->second.end()) {
                    r.phyrate = it->second.phyrate;
                    r.phymode = replay::phymode_for(*type, it->second.phyrate, it->second.udprate);
                }
            }
            out += replay::csv_row(t, r);
        }
    }
    // Sets the baseline for the next answer. A port absent from this answer keeps its old offset,
    // and one whose join still lies ahead is not in ports_ yet, so the lookup must not create it.
    for (const port_status &p : s.ports) {
        if (ports_.count(p.name))
            ports_[p.name].offset = p.offset;
    }
    cycles_ = to;
    return out;
}

} // namespace trelmoctl
