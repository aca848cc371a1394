#include "readers/readers.h"

#include <array>
#include <cstring>

#include "debug/debug.h"
#include "platform/quenstal.h"
#include "readers/sample.h"
#include "readers/udprate.h"

// The DWDS reader logs under the WDS module.
#define DWDS_LOG(level, ...) debug_print("wds", level, "dwds", __LINE__, "dwds_metric", __VA_ARGS__)

namespace {

int32_t dwds_udprate(uint32_t phymode, int32_t phyrate) {
    if (phymode <= 6)
        return udprate_lookup(udprate_table_11n.data(), udprate_table_11n.size(), phyrate);
    return udprate_lookup(udprate_table_11ac.data(), udprate_table_11ac.size(), phyrate);
}

// The AP name lives in a fixed area of the record. Only a NUL-terminated,
// non-empty text inside that area is a name; anything else is none.
bool dwds_copy_ap_name(const char *area, std::array<char, INTERFACE_AP_NAME_SIZE> &out) {
    if (!area)
        return false;
    size_t length = strnlen(area, out.size());
    if (length == 0 || length == out.size())
        return false;
    std::memcpy(out.data(), area, length);
    out[length] = '\0';
    return true;
}

} // namespace

rate_sample dwds_metric(const interface_record *record) {
    sta_info info{};
    if (!record)
        return invalid_sample();

    const char *name = text_or_null(interface_get_name(record));
    const uint8_t *peermac = interface_get_peermac(record);
    if (!peermac) {
        DWDS_LOG(DEBUG_LEVEL_ERROR, "peermac is invalid for: %s", name);
        return invalid_sample();
    }
    std::array<char, INTERFACE_AP_NAME_SIZE> ap_name{};
    if (!dwds_copy_ap_name(interface_get_ap_name(record), ap_name)) {
        DWDS_LOG(DEBUG_LEVEL_ERROR, "ap_name is invalid for: %s", name);
        return invalid_sample();
    }

    if (wireless_get_bss_sta_info(ap_name.data(), peermac, &info) != 0) {
        DWDS_LOG(DEBUG_LEVEL_ERROR, "can not get wds info for: %s", name);
        return invalid_sample();
    }
    // No link-down test here: a DWDS station's rssi only goes into the message.
    if (info.phyrate == 0) {
        DWDS_LOG(DEBUG_LEVEL_ERROR, "invalid phyrate interface: %s, rssi: %d, phyrate: %d", name,
                 info.rssi, info.phyrate);
        return invalid_sample();
    }

    int32_t udprate = dwds_udprate(info.phymode, info.phyrate);
    // A rate that no table holds (the 1, 2 and 5.5 Mbit/s of 802.11b, which
    // an idle station keeps for as long as it is idle) lasts for many cycles:
    // told each cycle at info level, as a link that is down is.
    if (udprate == 0) {
        DWDS_LOG(DEBUG_LEVEL_INFO, "can not get udprate for phyrate: %d / %d", info.phyrate,
                 info.phyrate);
        return invalid_sample();
    }
    return {udprate, info.phyrate};
}
