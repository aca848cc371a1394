#include "platform/linux/nl80211_msg.h"

#include <linux/genetlink.h>
#include <linux/nl80211.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

constexpr size_t kMacLen = 6;

// The largest request built here: a station with its interface and MAC.
static_assert(MNL_NLMSG_HDRLEN + MNL_ALIGN(GENL_HDRLEN) + MNL_ALIGN(MNL_ATTR_HDRLEN + 4) +
                  MNL_ALIGN(MNL_ATTR_HDRLEN + kMacLen) <=
              sizeof(genl_request::buf));

int bad_message() {
    errno = EBADMSG;
    return -1;
}

// The bitrate in kbit/s; the kernel counts in 100 kbit/s, in 32 bits where
// the rate does not fit into the older 16-bit attribute.
int32_t bitrate_kbps(const nlattr *const *rate) {
    uint32_t units = 0;
    uint16_t units16 = 0;
    if (!genl_attr_read(rate[NL80211_RATE_INFO_BITRATE32], &units)) {
        if (!genl_attr_read(rate[NL80211_RATE_INFO_BITRATE], &units16))
            return 0;
        units = units16;
    }
    // No real link comes near 2 Tbit/s; a value that large is no rate.
    if (units > INT32_MAX / 100)
        return 0;
    return static_cast<int32_t>(units * 100);
}

// The newest standard whose MCS the rate info names.
uint32_t rate_phymode(const nlattr *const *rate) {
    if (rate[NL80211_RATE_INFO_EHT_MCS])
        return NL80211_PHYMODE_EHT;
    if (rate[NL80211_RATE_INFO_HE_MCS])
        return NL80211_PHYMODE_HE;
    if (rate[NL80211_RATE_INFO_VHT_MCS])
        return NL80211_PHYMODE_VHT;
    if (rate[NL80211_RATE_INFO_MCS])
        return NL80211_PHYMODE_HT;
    return NL80211_PHYMODE_LEGACY;
}

// The kernel's word on whether the station is there: its flags, where the
// message carries them, and how long it has been silent.
uint8_t station_link_up(const nlattr *const *station) {
    nl80211_sta_flag_update flags{};
    if (genl_attr_read(station[NL80211_STA_INFO_STA_FLAGS], &flags)) {
        for (uint32_t flag : {NL80211_STA_FLAG_ASSOCIATED, NL80211_STA_FLAG_AUTHORIZED}) {
            uint32_t bit = 1u << flag;
            if ((flags.mask & bit) && !(flags.set & bit))
                return 0;
        }
    }
    uint32_t inactive = 0;
    if (genl_attr_read(station[NL80211_STA_INFO_INACTIVE_TIME], &inactive) &&
        inactive >= NL80211_STATION_INACTIVE_MS)
        return 0;
    return 1;
}

} // namespace

nlmsghdr *nl80211_station_request(genl_request *req, uint16_t family, uint32_t ifindex,
                                  const uint8_t *mac) noexcept {
    // Dump requests get NLMSG_DONE at the end; a single one asks for an
    // acknowledgement, so that both have a clear last message.
    uint16_t flags = mac ? NLM_F_ACK : NLM_F_DUMP;
    nlmsghdr *nlh = genl_put_request(req, family, NL80211_CMD_GET_STATION, flags);
    mnl_attr_put_u32(nlh, NL80211_ATTR_IFINDEX, ifindex);
    if (mac)
        mnl_attr_put(nlh, NL80211_ATTR_MAC, kMacLen, mac);
    return nlh;
}

nlmsghdr *nl80211_interface_request(genl_request *req, uint16_t family) noexcept {
    return genl_put_request(req, family, NL80211_CMD_GET_INTERFACE, NLM_F_DUMP);
}

nlmsghdr *nl80211_interface_get_request(genl_request *req, uint16_t family,
                                        uint32_t ifindex) noexcept {
    nlmsghdr *nlh = genl_put_request(req, family, NL80211_CMD_GET_INTERFACE, NLM_F_ACK);
    mnl_attr_put_u32(nlh, NL80211_ATTR_IFINDEX, ifindex);
    return nlh;
}

int nl80211_parse_station(const nlmsghdr *nlh, sta_info *info) noexcept {
    std::memset(info, 0, sizeof *info);
    const nlattr *top[NL80211_ATTR_STA_INFO + 1];
    static_assert(NL80211_ATTR_MAC < NL80211_ATTR_STA_INFO);
    if (genl_parse(nlh, top, NL80211_ATTR_STA_INFO) < 0)
        return -1;
    const nlattr *mac = top[NL80211_ATTR_MAC];
    const nlattr *sta = top[NL80211_ATTR_STA_INFO];
    if (!mac || mnl_attr_validate2(mac, MNL_TYPE_BINARY, kMacLen) < 0 || !sta)
        return bad_message();

    const nlattr *station[NL80211_STA_INFO_MAX + 1];
    if (genl_parse_nested(sta, station, NL80211_STA_INFO_MAX) < 0)
        return -1;
    const nlattr *rate[NL80211_RATE_INFO_MAX + 1] = {};
    const nlattr *tx = station[NL80211_STA_INFO_TX_BITRATE];
    if (tx && genl_parse_nested(tx, rate, NL80211_RATE_INFO_MAX) < 0)
        return -1;

    std::memcpy(info->mac, mnl_attr_get_payload(mac), kMacLen);
    uint8_t signal = 0;
    // The kernel's dBm is a signed byte carried in an unsigned one.
    if (genl_attr_read(station[NL80211_STA_INFO_SIGNAL], &signal))
        info->rssi = signal > 127 ? static_cast<int32_t>(signal) - 256 : signal;
    if (tx) {
        info->phyrate = bitrate_kbps(rate);
        info->phymode = rate_phymode(rate);
    }
    info->link_up = station_link_up(station);
    return 0;
}

int nl80211_parse_interface(const nlmsghdr *nlh, nl80211_interface *iface) noexcept {
    std::memset(iface, 0, sizeof *iface);
    const nlattr *table[NL80211_ATTR_4ADDR + 1];
    static_assert(
        NL80211_ATTR_WIPHY < NL80211_ATTR_4ADDR && NL80211_ATTR_IFINDEX < NL80211_ATTR_4ADDR &&
        NL80211_ATTR_IFNAME < NL80211_ATTR_4ADDR && NL80211_ATTR_IFTYPE < NL80211_ATTR_4ADDR &&
        NL80211_ATTR_MAC < NL80211_ATTR_4ADDR);
    if (genl_parse(nlh, table, NL80211_ATTR_4ADDR) < 0)
        return -1;
    const nlattr *name = table[NL80211_ATTR_IFNAME];
    if (!genl_attr_read(table[NL80211_ATTR_IFINDEX], &iface->ifindex) ||
        !genl_attr_read(table[NL80211_ATTR_WIPHY], &iface->wiphy) ||
        !genl_attr_read(table[NL80211_ATTR_IFTYPE], &iface->iftype) || !name ||
        mnl_attr_validate(name, MNL_TYPE_NUL_STRING) < 0)
        return bad_message();
    // One string, whole, not empty, that fits an interface name.
    const char *text = mnl_attr_get_str(name);
    size_t len = mnl_attr_get_payload_len(name);
    if (len < 2 || len > sizeof iface->name || std::strlen(text) + 1 != len)
        return bad_message();
    std::memcpy(iface->name, text, len);

    const nlattr *mac = table[NL80211_ATTR_MAC];
    if (mac) {
        if (mnl_attr_validate2(mac, MNL_TYPE_BINARY, kMacLen) < 0)
            return bad_message();
        std::memcpy(iface->mac, mnl_attr_get_payload(mac), kMacLen);
    }
    const nlattr *four_address = table[NL80211_ATTR_4ADDR];
    uint8_t flag = 0;
    if (four_address && !genl_attr_read(four_address, &flag))
        return bad_message();
    iface->four_address = flag != 0;
    return 0;
}
