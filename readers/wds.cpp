#include "readers/readers.h"

#include "debug/debug.h"
#include "platform/quenstal.h"
#include "readers/sample.h"
#include "readers/udprate.h"

#define WDS_LOG(level, ...) debug_print("wds", level, "wds", __LINE__, "wds_metric", __VA_ARGS__)

namespace {

// WDS links are the only readers that know 802.11ax: PHY modes 8 and above.
int32_t wds_udprate(uint32_t phymode, int32_t phyrate) {
    if (phymode <= 6)
        return udprate_lookup(udprate_table_11n.data(), udprate_table_11n.size(), phyrate);
    if (phymode == 7)
        return udprate_lookup(udprate_table_11ac.data(), udprate_table_11ac.size(), phyrate);
    return udprate_lookup(udprate_table_11ax.data(), udprate_table_11ax.size(), phyrate);
}

} // namespace

rate_sample wds_metric(const interface_record *record) {
    if (!record)
        return invalid_sample();

    const char *name = text_or_null(interface_get_name(record));
    const char *master = interface_get_master(record);
    if (!master) {
        WDS_LOG(DEBUG_LEVEL_ERROR, "master is invalid for: %s", name);
        return invalid_sample();
    }
    const uint8_t *peermac = interface_get_peermac(record);
    if (!peermac) {
        WDS_LOG(DEBUG_LEVEL_ERROR, "peermac is invalid for: %s", name);
        return invalid_sample();
    }

    // Cleared so that a library that reports success without filling a
    // field gives zeros rather than stack garbage.
    sta_info info{};
    if (wireless_get_wds_info(master, peermac, &info) != 0) {
        WDS_LOG(DEBUG_LEVEL_ERROR, "can not get wds info for: %s", name);
        return invalid_sample();
    }
    if (info.link_up == 0 || info.rssi == 0) {
        WDS_LOG(DEBUG_LEVEL_INFO, "WDS link down. interface: %s:%s, rssi: %d", master, name,
                info.rssi);
        return invalid_sample();
    }
    if (info.phyrate == 0) {
        WDS_LOG(DEBUG_LEVEL_ERROR, "invalid phyrate interface: %s:%s, rssi: %d, phyrate: %d",
                master, name, info.rssi, info.phyrate);
        return invalid_sample();
    }

    int32_t udprate = wds_udprate(info.phymode, info.phyrate);
    // A rate that no table holds (the 1, 2 and 5.5 Mbit/s of 802.11b, which
    // an idle station keeps for as long as it is idle) lasts for many cycles:
    // told each cycle at info level, as a link that is down is.
    if (udprate == 0) {
        WDS_LOG(DEBUG_LEVEL_INFO, "can not get udprate for phyrate: %d / %d", info.phyrate,
                info.phyrate);
        return invalid_sample();
    }
    return {udprate, info.phyrate};
}
