#include "platform/linux/nl80211_msg.h"

#include <linux/nl80211.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

constexpr size_t kMacLen = 6;

int bad_message() {
    errno = EBADMSG;
    return -1;
}

// The bitrate in kbit/s; the kernel counts in 100 kbit/s, in 32 bits where
// the rate does not fit into the older 16-bit attribute.
int32_t bitrate_kbps(const nl_attr *rate) {
    uint32_t units = 0;
    uint16_t units16 = 0;
    if (!nl_attr_u32(rate[NL80211_RATE_INFO_BITRATE32], &units)) {
        if (!nl_attr_u16(rate[NL80211_RATE_INFO_BITRATE], &units16))
            return 0;
        units = units16;
    }
    // No real link comes near 2 Tbit/s; a value that large is no rate.
    if (units > INT32_MAX / 100)
        return 0;
    return static_cast<int32_t>(units * 100);
}

// The newest standard whose MCS the rate info names.
uint32_t rate_phymode(const nl_attr *rate) {
    if (rate[NL80211_RATE_INFO_EHT_MCS].data)
        return NL80211_PHYMODE_EHT;
    if (rate[NL80211_RATE_INFO_HE_MCS].data)
        return NL80211_PHYMODE_HE;
    if (rate[NL80211_RATE_INFO_VHT_MCS].data)
        return NL80211_PHYMODE_VHT;
    if (rate[NL80211_RATE_INFO_MCS].data)
        return NL80211_PHYMODE_HT;
    return NL80211_PHYMODE_LEGACY;
}

} // namespace

void nl80211_station_request(genl_request *req, uint16_t family, uint32_t seq, uint32_t ifindex,
                             const uint8_t *mac) noexcept {
    // Dump requests get NLMSG_DONE at the end; a single one asks for an
    // acknowledgement, so that both have a clear last message.
    uint16_t flags = mac ? NLM_F_ACK : NLM_F_DUMP;
    genl_request_init(req, family, NL80211_CMD_GET_STATION, flags, seq);
    genl_request_put_u32(req, NL80211_ATTR_IFINDEX, ifindex);
    if (mac)
        genl_request_put(req, NL80211_ATTR_MAC, mac, kMacLen);
}

void nl80211_interface_request(genl_request *req, uint16_t family, uint32_t seq) noexcept {
    genl_request_init(req, family, NL80211_CMD_GET_INTERFACE, NLM_F_DUMP, seq);
}

int nl80211_parse_station(const uint8_t *attrs, size_t len, sta_info *info) noexcept {
    std::memset(info, 0, sizeof *info);
    nl_attr top[NL80211_ATTR_STA_INFO + 1];
    static_assert(NL80211_ATTR_MAC < NL80211_ATTR_STA_INFO);
    if (!nl_attrs_parse(attrs, len, top, NL80211_ATTR_STA_INFO + 1))
        return bad_message();
    const nl_attr &mac = top[NL80211_ATTR_MAC];
    const nl_attr &sta = top[NL80211_ATTR_STA_INFO];
    if (!mac.data || mac.len != kMacLen || !sta.data)
        return bad_message();

    nl_attr station[NL80211_STA_INFO_MAX + 1];
    if (!nl_attrs_parse(sta.data, sta.len, station, NL80211_STA_INFO_MAX + 1))
        return bad_message();
    nl_attr rate[NL80211_RATE_INFO_MAX + 1];
    const nl_attr &tx = station[NL80211_STA_INFO_TX_BITRATE];
    if (!nl_attrs_parse(tx.data, tx.len, rate, NL80211_RATE_INFO_MAX + 1))
        return bad_message();

    std::memcpy(info->mac, mac.data, kMacLen);
    uint8_t signal = 0;
    if (nl_attr_u8(station[NL80211_STA_INFO_SIGNAL], &signal))
        info->rssi = static_cast<int8_t>(signal);
    if (tx.data) {
        info->phyrate = bitrate_kbps(rate);
        info->phymode = rate_phymode(rate);
    }
    info->link_up = 1;
    return 0;
}

int nl80211_parse_interface(const uint8_t *attrs, size_t len, nl80211_interface *iface) noexcept {
    std::memset(iface, 0, sizeof *iface);
    nl_attr table[NL80211_ATTR_IFTYPE + 1];
    static_assert(NL80211_ATTR_WIPHY < NL80211_ATTR_IFTYPE &&
                  NL80211_ATTR_IFINDEX < NL80211_ATTR_IFTYPE &&
                  NL80211_ATTR_IFNAME < NL80211_ATTR_IFTYPE);
    if (!nl_attrs_parse(attrs, len, table, NL80211_ATTR_IFTYPE + 1))
        return bad_message();
    const nl_attr &name = table[NL80211_ATTR_IFNAME];
    // The name is a NUL-terminated string that must fit an interface name.
    if (!nl_attr_u32(table[NL80211_ATTR_IFINDEX], &iface->ifindex) ||
        !nl_attr_u32(table[NL80211_ATTR_WIPHY], &iface->wiphy) ||
        !nl_attr_u32(table[NL80211_ATTR_IFTYPE], &iface->iftype) || !name.data || name.len == 0 ||
        name.len > sizeof iface->name || name.data[name.len - 1] != '\0' ||
        std::memchr(name.data, '\0', name.len) != name.data + name.len - 1)
        return bad_message();
    std::memcpy(iface->name, name.data, name.len);
    return 0;
}
