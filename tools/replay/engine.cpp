// The one place where trelmo-replay meets the daemon's engine: the registry,
// the sampling cycle and the daemon's own path-cost rule and STP handler,
// driven by a trace. The wireless calls and the clock the engine is given
// answer from the trace; the path costs the daemon's sink sets are kept.
#include "tools/replay/replay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "daemon/daemon.h"
#include "interface/interface.h"
#include "log/log.h"
#include "platform/quenstal.h"

namespace replay {
namespace {

struct world {
    uint64_t now_ms = 0;
    std::map<std::string, reading> readings; // this cycle's
    std::map<std::string, uint32_t> ids;     // peer MAC of each port
    std::unordered_map<uint32_t, std::string> ports_by_id;
    std::map<std::string, int32_t> published;
    std::map<std::string, std::vector<int32_t>> path_costs; // in the order set
    // The registry's ports by name: its own look-up walks the list, once per
    // port and cycle of a large trace.
    std::unordered_map<std::string, port_type> tracked;
};

world current;

uint32_t id_of(const std::string &port) {
    auto [it, added] = current.ids.try_emplace(port, static_cast<uint32_t>(current.ids.size() + 1));
    if (added)
        current.ports_by_id[it->second] = port;
    return it->second;
}

// A locally administered MAC that carries the port's number.
void mac_of(const std::string &port, uint8_t mac[6]) {
    uint32_t id = id_of(port);
    const uint8_t bytes[6] = {0x02,
                              0x52,
                              static_cast<uint8_t>(id >> 24),
                              static_cast<uint8_t>(id >> 16),
                              static_cast<uint8_t>(id >> 8),
                              static_cast<uint8_t>(id)};
    std::memcpy(mac, bytes, sizeof bytes);
}

const reading *reading_by_mac(const uint8_t mac[6]) {
    if (mac[0] != 0x02 || mac[1] != 0x52)
        return nullptr;
    uint32_t id = (uint32_t{mac[2]} << 24) | (uint32_t{mac[3]} << 16) | (uint32_t{mac[4]} << 8) |
                  uint32_t{mac[5]};
    auto port = current.ports_by_id.find(id);
    if (port == current.ports_by_id.end())
        return nullptr;
    auto it = current.readings.find(port->second);
    return it == current.readings.end() || !it->second.phyrate ? nullptr : &it->second;
}

void fill(sta_info *info, const reading &r) {
    *info = sta_info{};
    mac_of(r.port, info->mac);
    std::snprintf(info->ifname, sizeof info->ifname, "%s", r.port.c_str());
    info->phymode = r.phymode;
    info->phyrate = *r.phyrate;
    info->rssi = -50;
    info->link_up = 1;
}

// The wireless library as the trace has it, for the cycle in hand.
int radio_state(const char *, int, int32_t *state) {
    *state = 1;
    return 0;
}

int wds_peer_mac(const char *ifname, uint8_t peermac[6], char ap_name[17]) {
    mac_of(ifname, peermac);
    std::snprintf(ap_name, 17, "%s", "replay-ap");
    return 0;
}

// Each WDS link of the trace lists itself, as an interface that carries its
// own 4-address link does: its master is found at once, however many links
// there are, and no radio needs to list them all.
int wds_info_all(const char *ifname, sta_info_list *list) {
    auto it = current.tracked.find(ifname);
    if (it == current.tracked.end() || it->second != port_type::wds || list->count < 1) {
        list->count = 0;
        return 0;
    }
    sta_info &entry = list->sta[0];
    entry = sta_info{};
    mac_of(ifname, entry.mac);
    std::snprintf(entry.ifname, sizeof entry.ifname, "%s", ifname);
    list->count = 1;
    return 0;
}

int bss_sta_info_all(const char *ifname, sta_info_list *list) {
    auto it = current.readings.find(ifname);
    if (it == current.readings.end() || !it->second.phyrate || list->count < 1) {
        list->count = 0;
        return 0;
    }
    fill(&list->sta[0], it->second);
    list->count = 1;
    return 0;
}

int wds_info(const char *, const uint8_t mac[6], sta_info *info) {
    const reading *r = reading_by_mac(mac);
    if (!r)
        return -1;
    fill(info, *r);
    return 0;
}

int bss_sta_info(const char *, const uint8_t mac[6], sta_info *info) {
    return wds_info(nullptr, mac, info);
}

constexpr wireless_calls TRACE_WIRELESS = {
    .get_radio_state = radio_state,
    .get_wds_peer_mac = wds_peer_mac,
    .get_wds_info_all = wds_info_all,
    .get_bss_sta_info_all = bss_sta_info_all,
    .get_wds_info = wds_info,
    .get_bss_sta_info = bss_sta_info,
};

class trace_clock final : public clock_source {
  public:
    uint64_t now_ms() const override { return current.now_ms; }
};

// The cost the daemon's sink sets on the bridge, kept.
int record_path_cost(const char *, const char *port, int32_t cost) {
    current.path_costs[port].push_back(cost);
    return 0;
}

// The daemon's own path-cost rule; the updates are kept instead of sent.
class replay_sink final : public cycle_sink {
  public:
    explicit replay_sink(daemon_state &self) : self_(self), daemon_(self, record_path_cost) {}
    void set_path_cost(interface_record &record, int32_t cost) override {
        daemon_.set_path_cost(record, cost);
    }
    bool publish(const interface_record &record, int32_t cost) override {
        current.published[record.name] = cost;
        if (self_.settings.follow_updates)
            daemon_follow_published_cost(self_, record, cost, record_path_cost);
        return true;
    }

  private:
    daemon_state &self_;
    daemon_sink daemon_;
};

// The port's report before the cycle: what an update is measured against.
struct report {
    rate_sample reported{0, 0};
    uint64_t at = 0;
};

std::string reason_of(const report &before_report, const rate_sample &after) {
    const rate_sample &before = before_report.reported;
    if (!before.is_valid())
        return "after an invalid sample";
    const bool first = before_report.at == 0;
    if (before.udprate == after.udprate)
        return first ? "first report" : "ten minutes without a report";
    return std::string(first ? "first report, " : "") + "accepted rate " +
           std::to_string(before.udprate) + " -> " + std::to_string(after.udprate);
}

step step_of(const interface_record &record, const report &reported_before, uint64_t time,
             size_t index) {
    step s;
    s.time_ms = time;
    s.cycle = index;
    s.port = record.name;
    if (record.reported.is_valid()) {
        uint32_t size = record.samples_size();
        rate_sample sample = record.sample_at((record.samples_offset + size - 1) % size);
        s.udprate = sample.udprate;
        s.phyrate = sample.phyrate;
        if (record.has_min_samples()) {
            rate_sample mean = metric_calculate_mean_prefilter(record);
            s.mean_udprate = mean.udprate;
            s.mean_phyrate = mean.phyrate;
        }
    }
    s.accepted_udprate = record.current.udprate;
    s.accepted_phyrate = record.current.phyrate;
    if (auto it = current.published.find(s.port); it != current.published.end()) {
        s.published = it->second;
        s.reason = reason_of(reported_before, record.current);
    }
    if (auto it = current.path_costs.find(s.port); it != current.path_costs.end()) {
        s.path_cost = it->second.back();
        s.earlier_path_costs.assign(it->second.begin(), it->second.end() - 1);
    }
    return s;
}

void track(const std::string &port, std::optional<port_type> type) {
    if (type)
        current.tracked[port] = *type;
    else
        current.tracked.erase(port);
}

bool is_tracked(const std::string &port) {
    return current.tracked.count(port) != 0;
}

void add_port(daemon_state &self, const std::string &port, port_type type, bool forwarding,
              bool restored = false) {
    interfaces &registry = self.registry;
    id_of(port);
    auto before = current.tracked.find(port);
    const bool fresh = before == current.tracked.end() || before->second != type;
    registry.add(static_cast<interface_type>(type), port);
    track(port, type);
    // A new port, as trelmo adds it: with early cost it starts at the worst.
    if (fresh && !restored)
        daemon_start_path_cost(self, *registry.find(port), record_path_cost);
    if (forwarding)
        callback_stp_status(self, port.c_str(), "3");
}

// A port as trelmo held it when the recording began.
void restore(interface_record &record, const port_start &start) {
    const uint32_t size = record.samples_size();
    const size_t held = std::min<size_t>(start.ring.size(), size);
    for (size_t slot = 0; slot < held; ++slot)
        record.samples[slot] =
            interface_record::slot_of({start.ring[slot][0], start.ring[slot][1]});
    record.samples_count = static_cast<uint32_t>(held);
    record.samples_offset = start.offset % size;
    record.udp_hysteresis = start.udp_hysteresis;
    record.phy_hysteresis = start.phy_hysteresis;
    record.current = {start.accepted[0], start.accepted[1]};
    record.reported = {start.reported[0], start.reported[1]};
    record.reported_at = start.reported_at;
    if (interface_has_stp(record.type)) {
        record.stp_state = start.stp_state;
        record.stp_cost = start.stp_cost;
    }
    record.means.reset();
}

void apply(daemon_state &self, const port_event &e) {
    interfaces &registry = self.registry;
    switch (e.what) {
    case port_event::kind::add:
        add_port(self, e.port, e.type, e.forwarding, e.start.has_value());
        if (interface_record *record = registry.find(e.port); record && e.start)
            restore(*record, *e.start);
        break;
    case port_event::kind::again:
        if (interface_record *record = registry.find(e.port))
            daemon_forget_path_cost(*record);
        break;
    case port_event::kind::remove:
        registry.remove(e.port);
        track(e.port, std::nullopt);
        break;
    case port_event::kind::stp:
        if (is_tracked(e.port))
            callback_stp_status(self, e.port.c_str(), std::to_string(e.stp_state).c_str());
        break;
    }
}

} // namespace

int32_t cost_of(int32_t udprate) {
    return metric_cost(udprate);
}

run replay_trace(const trace &input, const settings &used) {
    current = world{};
    interfaces_options options;
    options.samples_size = used.size;
    options.samples_minimum = used.minimum;
    // A daemon of the replay's own, without bus and store, for the sink.
    daemon_state self;
    self.settings.follow_updates = used.follow_updates;
    self.settings.early_cost = used.early_cost;
    self.registry = interfaces(options, TRACE_WIRELESS);
    self.bridge_name.reset(strdup("replay"));
    interfaces &registry = self.registry;
    replay_sink sink(self);
    const trace_clock clock;

    run out;
    out.used = used;
    std::set<std::string> listed;
    for (size_t index = 0; index < input.cycles.size(); ++index) {
        const cycle &c = input.cycles[index];
        // A cost set as a port joins shows with the cycle it comes before.
        current.path_costs.clear();
        for (const port_event &e : c.events)
            apply(self, e);
        current.readings.clear();
        for (const reading &r : c.readings) {
            if (!input.explicit_events && !is_tracked(r.port))
                add_port(self, r.port, r.type, true);
            current.readings[r.port] = r;
        }

        std::map<std::string, report> reported_before;
        for (size_t i = 0; i < registry.size(); ++i)
            reported_before[registry[i].name] = {registry[i].reported, registry[i].reported_at};
        current.published.clear();
        current.now_ms = c.time_ms;
        registry.handle(sink, clock);

        for (size_t i = 0; i < registry.size(); ++i) {
            const interface_record &r = registry[i];
            if (listed.insert(r.name).second)
                out.ports.push_back(r.name);
            out.steps.push_back(
                step_of(r, reported_before[r.name], c.time_ms, input.first_cycle + index));
        }
    }
    return out;
}

} // namespace replay
