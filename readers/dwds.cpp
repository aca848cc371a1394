#include "readers/readers.h"

#include <cstring>

#include "log/log.h"
#include "readers/udprate.h"

namespace {

// The DWDS reader logs under the WDS module.
constexpr log_site LOG_SITE{"wds", "dwds"};

// Only a NUL-terminated, non-empty text inside the area is a name.
bool ap_name_is_valid(const std::array<char, INTERFACE_AP_NAME_SIZE> &area) {
    size_t length = strnlen(area.data(), area.size());
    return length != 0 && length != area.size();
}

} // namespace

rate_sample dwds_metric(const wireless_calls &calls, const port_link &link) {
    const char *name = link.name.c_str();
    if (!ap_name_is_valid(link.ap_name)) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "dwds_metric", "ap_name is invalid for: %s", name);
        return rate_sample::invalid();
    }

    sta_info info{};
    if (calls.get_bss_sta_info(link.ap_name.data(), link.peermac.data(), &info) != 0) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "dwds_metric", "can not get wds info for: %s", name);
        return rate_sample::invalid();
    }
    // No link-down test here: a DWDS station's rssi only goes into the message.
    if (info.phyrate == 0) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "dwds_metric",
                   "invalid phyrate interface: %s, rssi: %d, phyrate: %d", name, info.rssi,
                   info.phyrate);
        return rate_sample::invalid();
    }

    int32_t udprate = udprate_11n_11ac(info.phymode, info.phyrate);
    // A rate that no table holds (the 1, 2 and 5.5 Mbit/s of 802.11b, which
    // an idle station keeps for as long as it is idle) lasts for many cycles:
    // told each cycle at info level, as a link that is down is.
    if (udprate == 0) {
        TRELMO_LOG(DEBUG_LEVEL_INFO, "dwds_metric", "can not get udprate for phyrate: %d / %d",
                   info.phyrate, info.phyrate);
        return rate_sample::invalid();
    }
    return {udprate, info.phyrate};
}
