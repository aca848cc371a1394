// nl80211 requests and replies as messages: what a station or an interface
// message says, in the records of platform/quenstal.h.
#pragma once

#include "platform/linux/genl.h"
#include "platform/quenstal.h"

#include <net/if.h>

#include <cstdint>

// PHY modes reported for the rate info of a station's last transmission.
enum nl80211_phymode : uint32_t {
    NL80211_PHYMODE_LEGACY = 0,
    NL80211_PHYMODE_HT = 3,
    NL80211_PHYMODE_VHT = 7,
    NL80211_PHYMODE_HE = 8,
    NL80211_PHYMODE_EHT = 9,
};

// A station request on interface `ifindex`: a dump of all its stations
// when `mac` is nullptr, else the one station `mac`.
nlmsghdr *nl80211_station_request(genl_request *req, uint16_t family, uint32_t ifindex,
                                  const uint8_t *mac) noexcept;
// A dump of every wireless interface.
nlmsghdr *nl80211_interface_request(genl_request *req, uint16_t family) noexcept;
// The one interface `ifindex`.
nlmsghdr *nl80211_interface_get_request(genl_request *req, uint16_t family,
                                        uint32_t ifindex) noexcept;

// A station that has sent nothing for this long counts as gone: hostapd's
// own default inactivity limit, after which it polls and drops the station.
constexpr uint32_t NL80211_STATION_INACTIVE_MS = 300000;

// Fills `info` from a station message: the MAC address,
// the signal in dBm as `rssi`, the transmit bitrate in kbit/s as `phyrate`
// (0 when the message has none), the PHY mode of that rate, and `link_up`:
// 1, or 0 when the kernel's flags say the station is not associated or not
// authorized, or it has been inactive for NL80211_STATION_INACTIVE_MS.
// Other fields are zero; `ifname` is the caller's. 0, or -1 with errno
// EBADMSG when the message is malformed or lacks the MAC or station info.
int nl80211_parse_station(const nlmsghdr *nlh, sta_info *info) noexcept;

struct nl80211_interface {
    uint32_t ifindex;
    uint32_t wiphy;
    uint32_t iftype;
    char name[IFNAMSIZ];
    uint8_t mac[6];    // all zero when the message has none
    bool four_address; // NL80211_ATTR_4ADDR
};

// Fills `iface` from an interface message; 0, or -1 with errno EBADMSG when
// one of the first four is missing or malformed, or the MAC or the
// 4-address flag is there but malformed.
int nl80211_parse_interface(const nlmsghdr *nlh, nl80211_interface *iface) noexcept;
