// The one place where trelmo-replay meets the daemon's engine: the registry,
// the sampling cycle and the daemon's own path-cost and STP handlers, driven
// by a trace. The wireless library and the clock the engine calls are
// defined here, in place of the device's, and answer from the trace.
#include "tools/replay/replay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "daemon/daemon.h"
#include "debug/debug.h"
#include "interface/interface.h"
#include "platform/quenstal.h"

namespace replay {
namespace {

// WDS links are found through a radio that lists them; a trace without a
// Wi-Fi port gets this one, which never reads a station of its own.
constexpr const char *HIDDEN_RADIO = "replay-radio";

struct world {
    uint64_t now_ms = 0;
    std::map<std::string, reading> readings; // this cycle's
    std::map<std::string, uint16_t> ids;     // peer MAC of each port
    std::map<std::string, int32_t> published;
    std::map<std::string, int32_t> path_costs;
};

world current;

uint16_t id_of(const std::string &port) {
    auto [it, added] = current.ids.try_emplace(port, static_cast<uint16_t>(current.ids.size() + 1));
    return it->second;
}

void mac_of(const std::string &port, uint8_t mac[6]) {
    uint16_t id = id_of(port);
    const uint8_t bytes[6] = {
        0x02, 0, 0, 0x52, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xff)};
    std::memcpy(mac, bytes, sizeof bytes);
}

const reading *reading_by_mac(const uint8_t mac[6]) {
    for (const auto &[port, id] : current.ids) {
        uint8_t own[6];
        mac_of(port, own);
        if (std::memcmp(own, mac, sizeof own) != 0)
            continue;
        auto it = current.readings.find(port);
        return it == current.readings.end() || !it->second.phyrate ? nullptr : &it->second;
    }
    return nullptr;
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

int32_t on_update(void *, const char *name, const char *, int32_t cost) {
    current.published[name] = cost;
    return 0;
}

bool valid(const rate_sample &s) {
    return rate_sample_is_valid(&s) != 0;
}

std::string reason_of(const rate_sample &before, const rate_sample &after) {
    if (!valid(before))
        return "after an invalid or first sample";
    if (before.udprate == after.udprate)
        return "ten minutes without a report";
    return "accepted rate " + std::to_string(before.udprate) + " -> " +
           std::to_string(after.udprate);
}

struct before_cycle {
    rate_sample reported;
};

step step_of(interface_record *record, const before_cycle &was, uint64_t time, size_t index) {
    step s;
    s.time_ms = time;
    s.cycle = index;
    s.port = interface_get_name(record);
    if (valid(record->reported)) {
        uint32_t newest =
            (record->samples_offset + record->samples_size - 1) % record->samples_size;
        const rate_sample &sample = record->samples.get()[newest];
        s.udprate = sample.udprate;
        s.phyrate = sample.phyrate;
        rate_sample mean{};
        if (interface_has_min_samples(record) &&
            metric_calculate_mean_prefilter(record, &mean) == 0) {
            s.mean_udprate = mean.udprate;
            s.mean_phyrate = mean.phyrate;
        }
    }
    s.accepted_udprate = record->current.udprate;
    s.accepted_phyrate = record->current.phyrate;
    if (auto it = current.published.find(s.port); it != current.published.end()) {
        s.published = it->second;
        s.reason = reason_of(was.reported, record->current);
    }
    if (auto it = current.path_costs.find(s.port); it != current.path_costs.end())
        s.path_cost = it->second;
    return s;
}

void add_port(interfaces *registry, const std::string &port, port_type type, bool forwarding) {
    if (type == port_type::wds && !interfaces_get_by_name(registry, HIDDEN_RADIO)) {
        bool has_radio = false;
        for (interface_record *r = registry->head; r; r = r->next)
            has_radio = has_radio || r->type == INTERFACE_TYPE_WIFI;
        if (!has_radio)
            interfaces_add(registry, INTERFACE_TYPE_WIFI, HIDDEN_RADIO);
    }
    id_of(port);
    interfaces_add(registry, static_cast<interface_type>(type), port.c_str());
    if (forwarding)
        callback_stp_status(port.c_str(), "3");
}

void apply(interfaces *registry, const port_event &e) {
    switch (e.what) {
    case port_event::kind::add:
        add_port(registry, e.port, e.type, false);
        break;
    case port_event::kind::remove:
        interfaces_del(registry, e.port.c_str());
        break;
    case port_event::kind::stp:
        if (interfaces_get_by_name(registry, e.port.c_str()))
            callback_stp_status(e.port.c_str(), std::to_string(e.stp_state).c_str());
        break;
    }
}

} // namespace

int32_t cost_of(int32_t udprate) {
    return metric_cost(udprate);
}

run replay_trace(const trace &input, const settings &used) {
    current = world{};
    interfaces_options options{};
    interfaces_options_default(&options);
    options.samples_size = used.size;
    options.samples_minimum = used.minimum;
    options.update_callback = on_update;
    // The daemon's own handler decides when a path cost is set; it finds the
    // registry and the bridge where the daemon keeps them.
    options.stp_callback = interfaces_callback_stp_update;
    daemon_self.registry.reset(interfaces_create(&options));
    daemon_self.bridge_name.reset(strdup("replay"));
    interfaces *registry = daemon_self.registry.get();

    run out;
    out.used = used;
    for (size_t index = 0; index < input.cycles.size(); ++index) {
        const cycle &c = input.cycles[index];
        for (const port_event &e : c.events)
            apply(registry, e);
        current.readings.clear();
        for (const reading &r : c.readings) {
            if (!input.explicit_events && !interfaces_get_by_name(registry, r.port.c_str()))
                add_port(registry, r.port, r.type, true);
            current.readings[r.port] = r;
        }

        std::map<std::string, before_cycle> was;
        for (interface_record *r = registry->head; r; r = r->next)
            was[interface_get_name(r)] = {r->reported};
        current.published.clear();
        current.path_costs.clear();
        current.now_ms = c.time_ms;
        interfaces_handle(registry);

        for (interface_record *r = registry->head; r; r = r->next) {
            const std::string name = interface_get_name(r);
            if (name == HIDDEN_RADIO)
                continue;
            if (std::find(out.ports.begin(), out.ports.end(), name) == out.ports.end())
                out.ports.push_back(name);
            out.steps.push_back(step_of(r, was[name], c.time_ms, index));
        }
    }
    daemon_self.registry.reset();
    daemon_self.bridge_name.reset();
    return out;
}

} // namespace replay

// The library and the clock that the engine links against, answering from
// the cycle in hand.
extern "C" {

int wireless_get_radio_state(const char *, int, int32_t *state) {
    *state = 1;
    return 0;
}

int wireless_get_wds_peer_mac(const char *ifname, uint8_t peermac[6], char ap_name[17]) {
    replay::mac_of(ifname, peermac);
    std::snprintf(ap_name, 17, "%s", "replay-ap");
    return 0;
}

int wireless_get_wds_info_all(const char *, sta_info_list *list) {
    uint32_t filled = 0;
    for (const auto &[port, id] : replay::current.ids) {
        if (filled >= list->count)
            break;
        sta_info &entry = list->sta[filled++];
        entry = sta_info{};
        replay::mac_of(port, entry.mac);
        std::snprintf(entry.ifname, sizeof entry.ifname, "%s", port.c_str());
    }
    list->count = filled;
    return 0;
}

int wireless_get_bss_sta_info_all(const char *ifname, sta_info_list *list) {
    auto it = replay::current.readings.find(ifname);
    if (it == replay::current.readings.end() || !it->second.phyrate || list->count < 1) {
        list->count = 0;
        return 0;
    }
    replay::fill(&list->sta[0], it->second);
    list->count = 1;
    return 0;
}

int wireless_get_wds_info(const char *, const uint8_t mac[6], sta_info *info) {
    const replay::reading *r = replay::reading_by_mac(mac);
    if (!r)
        return -1;
    replay::fill(info, *r);
    return 0;
}

int wireless_get_bss_sta_info(const char *, const uint8_t mac[6], sta_info *info) {
    return wireless_get_wds_info(nullptr, mac, info);
}

int routing_set_path_cost(const char *, const char *port, int32_t cost) {
    replay::current.path_costs[port] = cost;
    return 0;
}

} // extern "C"

uint64_t debug_time_ms() {
    return replay::current.now_ms;
}
