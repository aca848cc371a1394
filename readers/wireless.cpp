#include "readers/readers.h"

#include <new>

#include "log/log.h"
#include "readers/udprate.h"

namespace {

constexpr log_site LOG_SITE{"wireless", "wireless"};

// Room for a station list of exactly one entry, on the reader's stack.
struct one_station_list {
    alignas(sta_info_list) unsigned char bytes[STA_INFO_LIST_SIZE(1)];
};

} // namespace

rate_sample wireless_metric(const wireless_calls &calls, const port_link &link) {
    if (link.radio_state != 1)
        return rate_sample::invalid();

    one_station_list room{};
    sta_info_list *list = new (room.bytes) sta_info_list{};
    list->count = 1;

    if (calls.get_bss_sta_info_all(link.name.c_str(), list) < 0) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "wireless_metric", "failed: wireless_get_bss_sta_info_all()");
        return rate_sample::invalid();
    }
    // Only a single associated station gives a meaningful link rate.
    if (list->count != 1)
        return rate_sample::invalid();

    const sta_info &sta = list->sta[0];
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
