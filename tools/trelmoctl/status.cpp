#include "tools/trelmoctl/trelmoctl.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "tools/replay/replay.h"

namespace trelmoctl {
namespace {

struct json_deleter {
    void operator()(json_object *object) const noexcept { json_object_put(object); }
};
using json_ptr = std::unique_ptr<json_object, json_deleter>;

json_object *member(json_object *object, const char *key) {
    json_object *value = nullptr;
    if (!json_object_is_type(object, json_type_object) ||
        !json_object_object_get_ex(object, key, &value))
        return nullptr;
    return value;
}

bool is_int(json_object *value) {
    return value && json_object_is_type(value, json_type_int);
}

int64_t int_of(json_object *object, const char *key, int64_t fallback = 0) {
    json_object *value = member(object, key);
    return is_int(value) ? json_object_get_int64(value) : fallback;
}

std::optional<int32_t> optional_int(json_object *object, const char *key) {
    json_object *value = member(object, key);
    if (!is_int(value))
        return std::nullopt;
    return static_cast<int32_t>(json_object_get_int64(value));
}

std::string text_of(json_object *object, const char *key) {
    json_object *value = member(object, key);
    return value && json_object_is_type(value, json_type_string) ? json_object_get_string(value)
                                                                 : std::string();
}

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

void counters_of(json_object *array, std::array<int32_t, 8> &out) {
    if (!json_object_is_type(array, json_type_array))
        return;
    size_t n = std::min<size_t>(json_object_array_length(array), out.size());
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<int32_t>(json_object_get_int64(json_object_array_get_idx(array, i)));
}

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
    p.accepted = pair_of(member(entry, "accepted"));
    json_object *hysteresis = member(entry, "hysteresis");
    counters_of(member(hysteresis, "udp"), p.udp_hysteresis);
    counters_of(member(hysteresis, "phy"), p.phy_hysteresis);
    if (json_object *published = member(entry, "published");
        json_object_is_type(published, json_type_object)) {
        p.published_ms = static_cast<uint64_t>(int_of(published, "at_ms"));
        p.published_cost = optional_int(published, "cost");
    }
    return p;
}

const char *stp_name(std::optional<int32_t> state) {
    static constexpr const char *NAMES[] = {"disabled", "listening", "learning", "forwarding",
                                            "blocking"};
    if (!state)
        return "-";
    return *state >= 0 && *state <= 4 ? NAMES[*state] : "unknown";
}

// The longest of the four falling and of the four rising counters.
std::string hysteresis_text(const std::array<int32_t, 8> &counters) {
    int32_t down = *std::max_element(counters.begin(), counters.begin() + 4);
    int32_t up = *std::max_element(counters.begin() + 4, counters.end());
    return "-" + std::to_string(down) + "/+" + std::to_string(up);
}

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
    s.bridge = text_of(root.get(), "bridge");
    s.left_out = static_cast<uint32_t>(int_of(root.get(), "ports_left_out"));
    json_object *ports = member(root.get(), "ports");
    if (!json_object_is_type(ports, json_type_array)) {
        *error = "the answer has no list of ports";
        return std::nullopt;
    }
    for (size_t i = 0; i < json_object_array_length(ports); ++i)
        s.ports.push_back(port_of(json_object_array_get_idx(ports, i)));
    return s;
}

std::string status_table(const status &s) {
    std::string out =
        replay::format("bridge %s  interval %u ms  size %u  minimum %u  cycles %llu\n",
                       printable(s.bridge).c_str(), s.interval_ms, s.size, s.minimum,
                       static_cast<unsigned long long>(s.cycles));
    std::vector<std::vector<std::string>> rows = {
        {"PORT", "TYPE", "STP", "COST", "SAMPLES", "NEWEST", "ACCEPTED", "HYST", "PUBLISHED"}};
    for (const port_status &p : s.ports) {
        std::string newest = p.newest.empty() ? std::string("-")
                                              : replay::format("%d/%d", p.newest.front().udprate,
                                                               p.newest.front().phyrate);
        std::string cost = p.cost ? std::to_string(*p.cost) : "-";
        if (p.cost && !p.cost_set)
            cost += "!";
        std::string published = "-";
        if (p.published_ms)
            published = (p.published_cost ? std::to_string(*p.published_cost) + " " : "") +
                        age_text(s.now_ms, *p.published_ms);
        rows.push_back({printable(p.name), printable(p.type), stp_name(p.stp_state), cost,
                        replay::format("%u/%u", p.samples, s.size), newest,
                        replay::format("%d/%d", p.accepted.udprate, p.accepted.phyrate),
                        hysteresis_text(p.udp_hysteresis), published});
    }
    std::vector<size_t> widths(rows.front().size(), 0);
    for (const auto &row : rows) {
        for (size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto &row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size())
                line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        out += line + "\n";
    }
    if (s.left_out)
        out += replay::format("(%u more ports did not fit into the answer)\n", s.left_out);
    return out;
}

std::string recorder::rows(const status &s, uint64_t *missed) {
    *missed = 0;
    const bool first = !cycles_;
    const uint64_t cycles = first || s.cycles < *cycles_ ? 0 : s.cycles - *cycles_;
    cycles_ = s.cycles;
    // Rows of all ports by cycle, counted back from the newest: a trace's
    // time never goes back, and a cycle's STP states come before its readings.
    std::map<uint64_t, std::string> states;
    std::map<uint64_t, std::string> readings;
    auto time_of = [&s](uint64_t back) {
        return s.last_cycle_ms - std::min(s.last_cycle_ms, back * s.interval_ms);
    };
    std::map<std::string, seen> now;
    for (const port_status &p : s.ports) {
        auto before = ports_.find(p.name);
        const bool known = before != ports_.end();
        auto type = replay::port_type_from(p.type);
        if (cycles == 0 || s.size == 0 || !type) {
            // A state change waits for the answer that brings cycles with it.
            now[p.name] = {p.offset, known ? before->second.stp_state : p.stp_state};
            continue;
        }
        now[p.name] = {p.offset, p.stp_state};
        // A port new since the answer before started with an empty ring.
        uint32_t was = known ? before->second.offset : 0;
        uint64_t added = (p.offset + s.size - was) % s.size;
        uint64_t shown = cycles;
        // From a whole ring's worth of cycles on, the offset may have come
        // round; and more samples may have come than the answer holds. Then
        // only the newest cycles are known, each with its sample.
        if (cycles >= s.size || added > p.newest.size()) {
            added = p.newest.size();
            shown = std::max<uint64_t>(std::min(added, cycles), 1);
            *missed = std::max(*missed, cycles - shown);
        }
        added = std::min(added, cycles);
        if (known && p.stp_state && p.stp_state != before->second.stp_state)
            states[shown - 1] += replay::csv_stp_row(time_of(shown - 1), p.name, *p.stp_state);
        for (uint64_t back = 0; back < shown; ++back) {
            replay::reading r;
            r.port = p.name;
            r.type = *type;
            if (back < added) {
                const rate_pair &sample = p.newest[back];
                r.phyrate = sample.phyrate;
                r.phymode = replay::phymode_for(*type, sample.phyrate, sample.udprate);
            }
            readings[back] += replay::csv_row(time_of(back), r);
        }
    }
    ports_ = std::move(now);
    std::string out;
    for (auto it = readings.rbegin(); it != readings.rend(); ++it) {
        if (auto state = states.find(it->first); state != states.end())
            out += state->second;
        out += it->second;
    }
    return out;
}

} // namespace trelmoctl
