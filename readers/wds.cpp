#include "readers/readers.h"

#include "log/log.h"
#include "readers/udprate.h"

namespace {

constexpr log_site LOG_SITE{"wds", "wds"};

// The first cycle of a gap is a notice, the rest of it info.
debug_level missing_level(port_link &link) {
    if (link.missing_told)
        return DEBUG_LEVEL_INFO;
    link.missing_told = true;
    return DEBUG_LEVEL_NOTICE;
}

} // namespace

rate_sample wds_metric(const wireless_calls &calls, port_link &link) {
    const char *name = link.name.c_str();
    // No master yet: a link whose peer has not come (an uplink that is not
    // associated yet) is resolved in a later cycle.
    if (!link.master) {
        const debug_level level = missing_level(link);
        TRELMO_LOG(level, "wds_metric", "master is invalid for: %s", name);
        return rate_sample::invalid();
    }
    const char *master = link.master->c_str();

    // Cleared so that a library that reports success without filling a
    // field gives zeros rather than stack garbage.
    sta_info info{};
    if (calls.get_wds_info(master, link.peermac.data(), &info) != 0) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "wds_metric", "can not get wds info for: %s", name);
        return rate_sample::invalid();
    }
    if (info.link_up == 0 || info.rssi == 0) {
        const debug_level level = missing_level(link);
        TRELMO_LOG(level, "wds_metric", "WDS link down. interface: %s:%s, rssi: %d", master, name,
                   info.rssi);
        return rate_sample::invalid();
    }
    link.missing_told = false;
    if (info.phyrate == 0) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "wds_metric",
                   "invalid phyrate interface: %s:%s, rssi: %d, phyrate: %d", master, name,
                   info.rssi, info.phyrate);
        return rate_sample::invalid();
    }

    int32_t udprate = udprate_11n_11ac_11ax(info.phymode, info.phyrate);
    // A rate that no table holds (the 1, 2 and 5.5 Mbit/s of 802.11b, which
    // an idle station keeps for as long as it is idle) lasts for many cycles:
    // told each cycle at info level, as a link that is down is.
    if (udprate == 0) {
        TRELMO_LOG(DEBUG_LEVEL_INFO, "wds_metric", "can not get udprate for phyrate: %d / %d",
                   info.phyrate, info.phyrate);
        return rate_sample::invalid();
    }
    return {udprate, info.phyrate};
}
