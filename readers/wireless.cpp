#include "readers/readers.h"

#include <cstdlib>

#include "debug/debug.h"
#include "platform/c_ptr.h"
#include "platform/quenstal.h"
#include "readers/sample.h"
#include "readers/udprate.h"

#define WIRELESS_LOG(level, ...)                                                                   \
    debug_print("wireless", level, "wireless", __LINE__, "wireless_metric", __VA_ARGS__)

namespace {

// PHY modes 0..6 are 802.11n; 802.11ac and everything newer read the 11ac table.
int32_t wireless_udprate(uint32_t phymode, int32_t phyrate) {
    if (phymode <= 6)
        return udprate_lookup(udprate_table_11n.data(), udprate_table_11n.size(), phyrate);
    return udprate_lookup(udprate_table_11ac.data(), udprate_table_11ac.size(), phyrate);
}

} // namespace

rate_sample wireless_metric(const interface_record *record) {
    const char *name = interface_get_name(record);
    if (!record || !name || interface_get_radio_state(record) != 1)
        return invalid_sample();

    c_ptr<sta_info_list> list(static_cast<sta_info_list *>(std::calloc(1, STA_INFO_LIST_SIZE(1))));
    if (!list) {
        WIRELESS_LOG(DEBUG_LEVEL_ERROR, "failed alloc sta_info_list!");
        return invalid_sample();
    }
    list->count = 1;

    if (wireless_get_bss_sta_info_all(name, list.get()) < 0) {
        WIRELESS_LOG(DEBUG_LEVEL_ERROR, "failed: wireless_get_bss_sta_info_all()");
        return invalid_sample();
    }
    // Only a single associated station gives a meaningful link rate.
    if (list->count != 1)
        return invalid_sample();

    const sta_info &sta = list->sta[0];
    if (sta.phyrate == 0) {
        WIRELESS_LOG(DEBUG_LEVEL_ERROR, "invalid phyrate interface: %s, rssi: %d, phyrate: %d",
                     name, sta.rssi, sta.phyrate);
        return invalid_sample();
    }

    int32_t udprate = wireless_udprate(sta.phymode, sta.phyrate);
    // A rate that no table holds (the 1, 2 and 5.5 Mbit/s of 802.11b, which
    // an idle station keeps for as long as it is idle) lasts for many cycles:
    // told each cycle at info level, as a link that is down is.
    if (udprate == 0) {
        WIRELESS_LOG(DEBUG_LEVEL_INFO, "can not get udprate for phyrate: %d / %d", sta.phyrate,
                     sta.phyrate);
        return invalid_sample();
    }
    return {udprate, sta.phyrate};
}
