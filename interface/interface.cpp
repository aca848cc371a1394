#include "interface/interface.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "log/log.h"

namespace {

constexpr log_site LOG_SITE{"interface", "interface"};

// Only a radio in state 1 is measured; every other state, and a state that
// cannot be read, is kept as 2.
bool read_radio_state(const wireless_calls &calls, interface_record &record) {
    int32_t state = 0;
    const bool read = calls.get_radio_state(record.name.c_str(), 0, &state) == 0;
    record.radio_state = read && state == 1 ? 1 : 2;
    return read;
}

// A radio whose state cannot be read yet is kept, not measured: the cycles
// read its state again until it is up.
void setup_wifi(const wireless_calls &calls, interface_record &record) {
    if (!read_radio_state(calls, record))
        TRELMO_LOG(DEBUG_LEVEL_NOTICE, "interface_create", "can not get %s radio state",
                   record.name.c_str());
}

// The library's peer data, taken only whole: a failed call may have
// written part of it.
bool read_dwds_peer(const wireless_calls &calls, interface_record &record) {
    peer_mac mac{};
    std::array<char, INTERFACE_AP_NAME_SIZE> ap_name{};
    if (calls.get_wds_peer_mac(record.name.c_str(), mac.data(), ap_name.data()) != 0)
        return false;
    record.peermac = mac;
    record.ap_name = ap_name;
    record.peer_pending = false;
    return true;
}

// A DWDS link announced before the library knows its peer is kept, not
// measured: the cycles ask for the peer again until it is known.
void setup_dwds(const wireless_calls &calls, interface_record &record) {
    if (read_dwds_peer(calls, record))
        return;
    TRELMO_LOG(DEBUG_LEVEL_NOTICE, "interface_create", "can not get %s peer mac",
               record.name.c_str());
    record.peer_pending = true;
}

// The record of a new port with its set-up done, or nullptr with the
// failure logged.
std::unique_ptr<interface_record> interface_create(const interfaces_options &options,
                                                   const wireless_calls &calls, interface_type type,
                                                   std::string_view name) {
    std::unique_ptr<interface_record> record;
    try {
        record = std::make_unique<interface_record>(type, std::string(name), options);
    } catch (const std::bad_alloc &) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "interface_create", "can not allocate memory");
        return nullptr;
    }
    if (type == INTERFACE_TYPE_WIFI)
        setup_wifi(calls, *record);
    if (type == INTERFACE_TYPE_DWDS)
        setup_dwds(calls, *record);
    return record;
}

// The library fills ifname but is not relied on to terminate it inside its area.
std::string_view entry_name(const sta_info &entry) {
    return {entry.ifname, strnlen(entry.ifname, sizeof(entry.ifname))};
}

// Room for the largest WDS-info list of one radio, on the stack: the
// resolution runs in the sampling cycle, which allocates nothing.
struct wds_list_room {
    alignas(sta_info_list) unsigned char bytes[STA_INFO_LIST_SIZE(INTERFACE_WDS_LIST_CAPACITY_MAX)];
};

// The radio's WDS list in `room`, or nullptr when it has none. A list that
// comes back full may have been cut short: it is asked for again with more
// room, and `capacity` keeps what it grew to for the next radios and cycles.
const sta_info_list *wds_list(const wireless_calls &calls, const interface_record &radio,
                              wds_list_room &room, uint32_t &capacity) {
    for (;;) {
        std::memset(room.bytes, 0, STA_INFO_LIST_SIZE(capacity));
        sta_info_list *list = new (room.bytes) sta_info_list{};
        list->count = capacity;
        if (calls.get_wds_info_all(radio.name.c_str(), list) < 0 || list->count == 0)
            return nullptr;
        if (list->count < capacity || capacity >= INTERFACE_WDS_LIST_CAPACITY_MAX)
            return list;
        capacity = std::min(capacity * 2, INTERFACE_WDS_LIST_CAPACITY_MAX);
    }
}

void resolve_from_radio(const wireless_calls &calls, interface_record &wds,
                        const interface_record &radio, uint32_t &capacity) {
    wds_list_room room;
    const sta_info_list *list = wds_list(calls, radio, room, capacity);
    if (!list)
        return;

    const uint32_t count = std::min(list->count, capacity);
    for (uint32_t i = 0; i < count; i++) {
        const sta_info &entry = list->sta[i];
        const std::string_view name = entry_name(entry);
        TRELMO_LOG(DEBUG_LEVEL_INFO, "interfaces_resolve_masters", "  %d - %.*s",
                   static_cast<int>(i), static_cast<int>(name.size()), name.data());
        if (name != wds.name)
            continue;
        try {
            wds.master = radio.name;
        } catch (const std::bad_alloc &) {
            TRELMO_LOG(DEBUG_LEVEL_ERROR, "interfaces_resolve_masters", "can not allocate memory");
            continue;
        }
        std::memcpy(wds.peermac.data(), entry.mac, wds.peermac.size());
        return;
    }
}

} // namespace

interface_record::interface_record(interface_type kind, std::string port_name,
                                   const interfaces_options &options)
    : type(kind), samples_minimum(options.samples_minimum), samples(options.samples_size),
      limits(options.limits) {
    name = std::move(port_name);
}

interfaces::interfaces(const interfaces_options &options, const wireless_calls &calls)
    : options_(options), calls_(&calls) {
    // Every record needs room for at least one sample.
    if (options_.samples_size == 0)
        options_.samples_size = 1;
}

int interfaces::add(interface_type type, std::string_view name) {
    if (!interface_type_is_valid(type)) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "interfaces_add", "type is invalid");
        return -1;
    }
    if (const interface_record *existing = find(name)) {
        if (existing->type == type)
            return 0;
        remove(name);
    }

    std::unique_ptr<interface_record> record = interface_create(options_, *calls_, type, name);
    if (record) {
        try {
            interface_record *added = record.get();
            by_name_.emplace(added->name, added);
            try {
                records_.push_back(std::move(record));
            } catch (const std::bad_alloc &) {
                by_name_.erase(added->name);
                throw;
            }
            return 0;
        } catch (const std::bad_alloc &) {
            TRELMO_LOG(DEBUG_LEVEL_ERROR, "interface_create", "can not allocate memory");
        }
    }
    TRELMO_LOG(DEBUG_LEVEL_ERROR, "interfaces_add", "can not create interface");
    return -1;
}

void interfaces::remove(std::string_view name) {
    auto found = by_name_.find(name);
    if (found == by_name_.end())
        return;
    const interface_record *gone = found->second;
    by_name_.erase(found);
    std::erase_if(records_, [gone](const auto &record) { return record.get() == gone; });
}

interface_record *interfaces::find(std::string_view name) {
    auto found = by_name_.find(name);
    return found == by_name_.end() ? nullptr : found->second;
}

void interfaces::resolve_masters() {
    for (const auto &wds : records_) {
        if (wds->type != INTERFACE_TYPE_WDS || wds->master)
            continue;
        TRELMO_LOG(DEBUG_LEVEL_INFO, "interfaces_resolve_masters", "%s master is invalid",
                   wds->name.c_str());
        // Every radio is asked: a later radio that also lists the link wins.
        for (const auto &radio : records_) {
            if (radio->type == INTERFACE_TYPE_WIFI)
                resolve_from_radio(*calls_, *wds, *radio, wds_list_capacity_);
        }
        // Last the link itself: a station interface that carries its own
        // 4-address link (an extender's uplink) lists itself, with the
        // access point as its peer, and no radio of the bridge lists it.
        resolve_from_radio(*calls_, *wds, *wds, wds_list_capacity_);
    }
}

void interfaces::refresh_setups() {
    for (const auto &entry : records_) {
        interface_record &record = *entry;
        if (record.type == INTERFACE_TYPE_WIFI && record.radio_state != 1) {
            read_radio_state(*calls_, record);
            if (record.radio_state == 1)
                TRELMO_LOG(DEBUG_LEVEL_NOTICE, "interfaces_refresh", "%s radio is up, measuring it",
                           record.name.c_str());
        }
        if (record.type == INTERFACE_TYPE_DWDS && record.peer_pending &&
            read_dwds_peer(*calls_, record))
            TRELMO_LOG(DEBUG_LEVEL_NOTICE, "interfaces_refresh", "%s peer is known, measuring it",
                       record.name.c_str());
    }
}

void interfaces::check_radio_up(interface_record &record) {
    if (record.type != INTERFACE_TYPE_WIFI || record.radio_state != 1)
        return;
    read_radio_state(*calls_, record);
    if (record.radio_state != 1)
        TRELMO_LOG(DEBUG_LEVEL_NOTICE, "interfaces_refresh",
                   "%s radio is down, not measured until it is up", record.name.c_str());
}
