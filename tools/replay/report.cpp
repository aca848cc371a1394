// The replay's text output: the timeline of decisions and a summary per port.
#include "tools/replay/replay.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace replay {
namespace {

// A new level holds for this many valid samples before it counts as a step
// change rather than noise.
constexpr size_t STEP_HOLD = 3;

std::string optional_text(const std::optional<int32_t> &value) {
    return value ? std::to_string(*value) : "-";
}

// Both times are unsigned milliseconds, so `time` must not lie before `start`: the difference
// would wrap to a huge number. With 2500 and 1000 the result is 1.5.
double seconds(uint64_t time, uint64_t start) {
    return static_cast<double>(time - start) / 1000.0;
}

// One step between two held levels. `published_ms` stays empty until level_changes finds an update
// that belongs to the step, and summary counts an empty one as missed.
struct level_change {
    uint64_t time_ms;
    int32_t from_cost;
    int32_t to_cost;
    std::optional<uint64_t> published_ms;
};

// Each port's steps, in order, found in one pass.
std::map<std::string, std::vector<const step *>> steps_by_port(const run &r) {
    // The pointers lead into `r.steps`, so the run must outlive the map and its steps must not be
    // moved or resized meanwhile.
    std::map<std::string, std::vector<const step *>> out;
    for (const step &s : r.steps)
        out[s.port].push_back(&s);
    return out;
}

// Step changes of the samples' cost, and the first update after each that
// lies nearer the new level than the old one, before the next change.
std::vector<level_change> level_changes(const std::vector<const step *> &steps) {
    std::vector<level_change> changes;
    std::vector<const step *> valid;
    // Steps without a sample are left out before the holds are counted, so a gap between equal
    // samples does not end a hold.
    for (const step *s : steps) {
        if (s->udprate)
            valid.push_back(s);
    }
    std::optional<int32_t> level;
    for (size_t i = 0; i < valid.size(); ++i) {
        int32_t cost = cost_of(*valid[i]->udprate);
        if (level && cost == *level)
            continue;
        // Counts the samples from `i` on that share this cost. For costs 10 10 10 20 10 20 20 20
        // the lone 20 holds for one sample and is passed over; the later three make a change from
        // 10 to 20, timed at the first of them.
        size_t held = 1;
        while (i + held < valid.size() && cost_of(*valid[i + held]->udprate) == cost)
            ++held;
        if (held < STEP_HOLD)
            continue;
        // The first level that holds is only the starting point; there is no older one to change
        // from.
        if (level)
            changes.push_back({valid[i]->time_ms, *level, cost, std::nullopt});
        level = cost;
    }
    for (size_t c = 0; c < changes.size(); ++c) {
        level_change &change = changes[c];
        // An update at the very time of the next change already belongs to that change, so the
        // bound is exclusive. The last change has no bound.
        uint64_t until = c + 1 < changes.size() ? changes[c + 1].time_ms : UINT64_MAX;
        for (const step *s : steps) {
            if (s->time_ms < change.time_ms || s->time_ms >= until || !s->published)
                continue;
            // The comparison is strict, so an update halfway between does not count. For a step
            // from 100 to 40, a published 70 is 30 away from both and is passed over, while 69 is
            // taken.
            if (std::abs(*s->published - change.to_cost) <
                std::abs(*s->published - change.from_cost)) {
                change.published_ms = s->time_ms;
                break;
            }
        }
    }
    return changes;
}

} // namespace

std::string timeline(const run &r) {
    std::string out = format("# settings: size %u, minimum %u\n", r.used.size, r.used.minimum);
    out += format("%9s %6s %-12s %8s %5s %5s %8s %5s  %s\n", "time_s", "cycle", "port", "phy_kbps",
                  "udp", "mean", "mean_phy", "acc", "decisions");
    if (r.steps.empty())
        return out;
    const uint64_t start = r.steps.front().time_ms;
    for (const step &s : r.steps) {
        std::string decisions;
        for (int32_t cost : s.earlier_path_costs)
            decisions += "path cost " + std::to_string(cost) + "; ";
        if (s.path_cost)
            decisions += "path cost " + std::to_string(*s.path_cost) + "; ";
        if (s.published)
            decisions += "update " + std::to_string(*s.published) + " (" + s.reason + "); ";
        if (!s.udprate)
            decisions += "no sample; ";
        // Each entry above ends in "; ", so cutting two characters removes the last separator. The
        // check for empty keeps the size from wrapping below zero.
        if (!decisions.empty())
            decisions.resize(decisions.size() - 2);
        out += format("%9.3f %6zu %-12s %8s %5s %5s %8s %5d  %s\n", seconds(s.time_ms, start),
                      s.cycle, shown_name(s.port).c_str(), optional_text(s.phyrate).c_str(),
                      optional_text(s.udprate).c_str(), optional_text(s.mean_udprate).c_str(),
                      optional_text(s.mean_phyrate).c_str(), s.accepted_udprate, decisions.c_str());
    }
    return out;
}

std::string summary(const run &r) {
    std::string out = format("# summary: size %u, minimum %u\n", r.used.size, r.used.minimum);
    if (r.steps.empty())
        return out + "no cycles\n";
    const uint64_t start = r.steps.front().time_ms;
    const auto by_port = steps_by_port(r);
    for (const std::string &port : r.ports) {
        // `at` throws for a port without steps, so a port listed in `r.ports` needs at least one
        // step in the run.
        const auto &steps = by_port.at(port);
        size_t updates = 0;
        std::string costs;
        for (const step *s : steps) {
            updates += s->published ? 1 : 0;
            for (int32_t cost : s->earlier_path_costs)
                costs += (costs.empty() ? "" : ", ") + std::to_string(cost) +
                         format(" at %.3f s", seconds(s->time_ms, start));
            if (s->path_cost)
                costs += (costs.empty() ? "" : ", ") + std::to_string(*s->path_cost) +
                         format(" at %.3f s", seconds(s->time_ms, start));
        }
        auto changes = level_changes(steps);
        std::vector<double> delays;
        std::string missed;
        for (const level_change &c : changes) {
            // A change goes either into `delays` or into `missed`, so the subtraction in the last
            // line printed for the port cannot go below zero.
            if (c.published_ms)
                delays.push_back(seconds(*c.published_ms, c.time_ms));
            else
                missed +=
                    format(" %d->%d at %.3f s", c.from_cost, c.to_cost, seconds(c.time_ms, start));
        }
        out += format("%s: %zu update%s published; path cost set: %s\n", shown_name(port).c_str(),
                      updates, updates == 1 ? "" : "s", costs.empty() ? "never" : costs.c_str());
        out += format("  step changes: %zu, published: %zu", changes.size(), delays.size());
        if (!delays.empty()) {
            std::sort(delays.begin(), delays.end());
            // With an even number of delays the median is the upper of the middle two: for 1, 2, 3
            // and 4 seconds index 2 gives 3.
            out += format(" (delay min %.3f s, median %.3f s, max %.3f s)", delays.front(),
                          delays[delays.size() / 2], delays.back());
        }
        out += "\n";
        out += format("  never published: %zu%s\n", changes.size() - delays.size(), missed.c_str());
    }
    return out;
}

} // namespace replay
