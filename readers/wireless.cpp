#include "readers/readers.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "log/log.h"
#include "readers/udprate.h"

namespace {

constexpr log_site LOG_SITE{"wireless", "wireless"};

// Room for the station list, on the reader's stack: the sampling cycle
// allocates nothing.
struct station_list_room {
    alignas(sta_info_list) unsigned char bytes[STA_INFO_LIST_SIZE(WIRELESS_STATION_LIST_CAPACITY)];
};

// Whether `a` serves the port's rate better than `b`: a 4-address station (a
// bridge behind it, the link a mesh's tree runs over) before an end device;
// then the higher PHY rate, as an idle station drops to a basic rate that
// says nothing of the link; then the lower MAC address, so that the choice
// does not depend on the order of the list.
bool serves_better(const sta_info &a, const sta_info &b) {
    const bool a_bridge = (a.flags & STA_INFO_FLAG_FOUR_ADDR) != 0;
    const bool b_bridge = (b.flags & STA_INFO_FLAG_FOUR_ADDR) != 0;
    if (a_bridge != b_bridge)
        return a_bridge;
    if (a.phyrate != b.phyrate)
        return a.phyrate > b.phyrate;
    return std::memcmp(a.mac, b.mac, sizeof a.mac) < 0;
}

} // namespace

const sta_info *wireless_station_of(const sta_info_list &list, uint32_t capacity) {
    const uint32_t count = std::min(list.count, capacity);
    const sta_info *best = nullptr;
    for (uint32_t i = 0; i < count; i++) {
        if (!best || serves_better(list.sta[i], *best))
            best = &list.sta[i];
    }
    return best;
}

namespace {

// The port's station list in `room`, asked with the room the port keeps and
// again with more while it comes back full; nullptr when the call failed.
const sta_info_list *station_list(const wireless_calls &calls, port_link &link,
                                  station_list_room &room, uint32_t *capacity) {
    uint32_t room_for = std::clamp(link.station_capacity, 1u, WIRELESS_STATION_LIST_CAPACITY);
    for (;;) {
        // Cleared as far as it is offered: the library is given a zeroed list.
        std::memset(room.bytes, 0, STA_INFO_LIST_SIZE(room_for));
        sta_info_list *list = new (room.bytes) sta_info_list{};
        list->count = room_for;
        const bool listed = calls.get_bss_sta_info_all(link.name.c_str(), list) >= 0;
        if (!listed || list->count < room_for || room_for >= WIRELESS_STATION_LIST_CAPACITY) {
            link.station_capacity = room_for;
            *capacity = room_for;
            return listed ? list : nullptr;
        }
        room_for = std::min(room_for * 2, WIRELESS_STATION_LIST_CAPACITY);
    }
}

} // namespace

rate_sample wireless_metric(const wireless_calls &calls, port_link &link) {
    if (link.radio_state != 1)
        return rate_sample::invalid();

    station_list_room room;
    uint32_t capacity = 0;
    const sta_info_list *list = station_list(calls, link, room, &capacity);
    if (!list) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "wireless_metric", "failed: wireless_get_bss_sta_info_all()");
        return rate_sample::invalid();
    }
    // No station: no link to measure, and nothing to tell.
    const sta_info *chosen = wireless_station_of(*list, capacity);
    if (!chosen)
        return rate_sample::invalid();

    const sta_info &sta = *chosen;
    if (sta.phyrate == 0) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "wireless_metric",
                   "invalid phyrate interface: %s, rssi: %d, phyrate: %d", link.name.c_str(),
                   sta.rssi, sta.phyrate);
        return rate_sample::invalid();
    }

    int32_t udprate = udprate_11n_11ac(sta.phymode, sta.phyrate);
    // A rate that no table holds (the 1, 2 and 5.5 Mbit/s of 802.11b, which
    // an idle station keeps for as long as it is idle) lasts for many cycles:
    // told each cycle at info level, as a link that is down is.
    if (udprate == 0) {
        TRELMO_LOG(DEBUG_LEVEL_INFO, "wireless_metric", "can not get udprate for phyrate: %d / %d",
                   sta.phyrate, sta.phyrate);
        return rate_sample::invalid();
    }
    return {udprate, sta.phyrate};
}
