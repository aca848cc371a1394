// Wireless data of a Linux system: radio state from the interface flags in
// sysfs, stations, WDS and DWDS links from nl80211 over generic netlink.
//
// Each call opens its own socket, resolves the "nl80211" family and closes
// the socket again, so nothing is kept between calls.
#include "platform/quenstal/backend.h"

#include "platform/linux/genl.h"
#include "platform/linux/nl80211_msg.h"
#include "platform/linux/sysfs.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// An open socket and the nl80211 family id; no socket on failure.
nl_socket nl80211_open(uint16_t *family) {
    nl_socket nl = nl_open(NETLINK_GENERIC);
    if (nl && genl_resolve(nl.get(), NL80211_GENL_NAME, family) < 0)
        nl.reset();
    return nl;
}

// The index of a valid interface name, or 0 with errno set.
unsigned interface_index(const char *ifname) {
    if (!sysfs_valid_name(ifname)) {
        errno = EINVAL;
        return 0;
    }
    return if_nametoindex(ifname);
}

void set_ifname(sta_info *info, const char *ifname) {
    std::strncpy(info->ifname, ifname, sizeof info->ifname - 1);
    info->ifname[sizeof info->ifname - 1] = '\0';
}

struct station_fill {
    sta_info *entries;
    uint32_t capacity;
    uint32_t filled;
    const char *ifname;
};

// Stations past the capacity are read and dropped: the dump must still be
// consumed to its end. A station message that cannot be read is left out.
int station_entry(const nlmsghdr *nlh, void *data) {
    auto *fill = static_cast<station_fill *>(data);
    if (fill->filled >= fill->capacity)
        return MNL_CB_OK;
    sta_info *info = &fill->entries[fill->filled];
    if (nl80211_parse_station(nlh, info) < 0) {
        std::memset(info, 0, sizeof *info);
        return MNL_CB_OK;
    }
    set_ifname(info, fill->ifname);
    fill->filled++;
    return MNL_CB_OK;
}

// Up to `capacity` stations of `ifname` into `entries`; their number, or -1.
int station_dump(mnl_socket *nl, uint16_t family, const char *ifname, sta_info *entries,
                 uint32_t capacity) {
    unsigned ifindex = interface_index(ifname);
    if (ifindex == 0)
        return -1;
    genl_request req;
    nlmsghdr *nlh = nl80211_station_request(&req, family, ifindex, nullptr);
    station_fill fill{entries, capacity, 0, ifname};
    if (genl_transact(nl, nlh, station_entry, &fill) < 0)
        return -1;
    return static_cast<int>(fill.filled);
}

struct station_match {
    const uint8_t *mac;
    sta_info *info;
    bool found;
};

int station_one(const nlmsghdr *nlh, void *data) {
    auto *match = static_cast<station_match *>(data);
    sta_info candidate;
    if (nl80211_parse_station(nlh, &candidate) < 0 ||
        std::memcmp(candidate.mac, match->mac, sizeof candidate.mac) != 0)
        return MNL_CB_OK;
    *match->info = candidate;
    match->found = true;
    return MNL_CB_OK;
}

enum class lookup { found, absent, failed };

// The station `mac` of `ifname`: absent when the kernel knows no such
// station there, failed (errno set) when it could not be asked.
lookup station_get(const char *ifname, const uint8_t mac[6], sta_info *info) {
    unsigned ifindex = interface_index(ifname);
    if (ifindex == 0)
        return lookup::failed;
    uint16_t family;
    nl_socket nl = nl80211_open(&family);
    if (!nl)
        return lookup::failed;
    genl_request req;
    nlmsghdr *nlh = nl80211_station_request(&req, family, ifindex, mac);
    sta_info found{};
    station_match match{mac, &found, false};
    if (genl_transact(nl.get(), nlh, station_one, &match) < 0)
        return errno == ENOENT ? lookup::absent : lookup::failed;
    if (!match.found) {
        errno = ENOENT;
        return lookup::absent;
    }
    set_ifname(&found, ifname);
    *info = found;
    return lookup::found;
}

int list_stations(const char *ifname, sta_info_list *list) {
    uint32_t capacity = list->count;
    list->count = 0;
    if (!ifname) {
        errno = EINVAL;
        return -1;
    }
    uint16_t family;
    nl_socket nl = nl80211_open(&family);
    if (!nl)
        return -1;
    int filled = station_dump(nl.get(), family, ifname, list->sta, capacity);
    if (filled < 0)
        return -1;
    list->count = static_cast<uint32_t>(filled);
    return 0;
}

// The 4-address peers of one radio: the interfaces of a WDS link on its
// wiphy, and the AP_VLAN interfaces in 4-address mode that belong to its
// BSS (hostapd's wds_sta makes one per 4-address station, with the BSS's
// own MAC address, which is how the kernel ties it to that BSS). The
// interface dump runs on one socket while each peer's station is read on a
// second one.
struct wds_fill {
    const char *radio;
    nl80211_interface radio_iface;
    bool radio_seen;
    mnl_socket *station_nl;
    uint16_t family;
    sta_info_list *list;
    uint32_t capacity;
};

int wds_radio(const nlmsghdr *nlh, void *data) {
    auto *fill = static_cast<wds_fill *>(data);
    nl80211_interface iface;
    if (nl80211_parse_interface(nlh, &iface) == 0 && std::strcmp(iface.name, fill->radio) == 0) {
        fill->radio_iface = iface;
        fill->radio_seen = true;
    }
    return MNL_CB_OK;
}

bool same_mac(const uint8_t *a, const uint8_t *b) {
    return std::memcmp(a, b, 6) == 0;
}

bool is_wds_link_of(const nl80211_interface &iface, const nl80211_interface &radio) {
    if (iface.wiphy != radio.wiphy || iface.ifindex == radio.ifindex)
        return false;
    if (iface.iftype == NL80211_IFTYPE_WDS)
        return true;
    return iface.iftype == NL80211_IFTYPE_AP_VLAN && iface.four_address &&
           same_mac(iface.mac, radio.mac);
}

int wds_peer(const nlmsghdr *nlh, void *data) {
    auto *fill = static_cast<wds_fill *>(data);
    nl80211_interface iface;
    if (fill->list->count >= fill->capacity || nl80211_parse_interface(nlh, &iface) < 0 ||
        !is_wds_link_of(iface, fill->radio_iface))
        return MNL_CB_OK;
    // A 4-address interface carries exactly one peer; without one yet it has
    // no link to report.
    sta_info *entry = &fill->list->sta[fill->list->count];
    if (station_dump(fill->station_nl, fill->family, iface.name, entry, 1) != 1) {
        std::memset(entry, 0, sizeof *entry);
        return MNL_CB_OK;
    }
    fill->list->count++;
    return MNL_CB_OK;
}

// What nl80211 says of one interface.
int interface_get(mnl_socket *nl, uint16_t family, const char *ifname, nl80211_interface *iface) {
    unsigned ifindex = interface_index(ifname);
    if (ifindex == 0)
        return -1;
    struct one_interface {
        nl80211_interface *iface;
        bool found;
    } one{iface, false};
    auto take = [](const nlmsghdr *nlh, void *data) -> int {
        auto *o = static_cast<one_interface *>(data);
        if (nl80211_parse_interface(nlh, o->iface) == 0)
            o->found = true;
        return MNL_CB_OK;
    };
    genl_request req;
    if (genl_transact(nl, nl80211_interface_get_request(&req, family, ifindex), take, &one) < 0)
        return -1;
    if (!one.found) {
        errno = ENODEV;
        return -1;
    }
    return 0;
}

// The access point whose BSS an AP_VLAN interface belongs to: the AP
// interface of the same wiphy with the same MAC address.
struct bss_search {
    const nl80211_interface *vlan;
    char name[IFNAMSIZ];
    bool found;
};

int bss_of_vlan(const nlmsghdr *nlh, void *data) {
    auto *search = static_cast<bss_search *>(data);
    nl80211_interface iface;
    if (search->found || nl80211_parse_interface(nlh, &iface) < 0)
        return MNL_CB_OK;
    if (iface.iftype == NL80211_IFTYPE_AP && iface.wiphy == search->vlan->wiphy &&
        same_mac(iface.mac, search->vlan->mac)) {
        std::memcpy(search->name, iface.name, sizeof search->name);
        search->found = true;
    }
    return MNL_CB_OK;
}

// hostapd adds a new 4-address interface to its bridge before it moves the
// station onto it, so a look-up made at once may find it empty for a moment.
constexpr int kStationWaitTries = 50;
constexpr useconds_t kStationWaitStepUs = 10000;

int vlan_station(mnl_socket *nl, uint16_t family, const char *ifname, sta_info *station) {
    for (int attempt = 0; attempt < kStationWaitTries; ++attempt) {
        int found = station_dump(nl, family, ifname, station, 1);
        if (found != 0)
            return found < 0 ? -1 : 0;
        ::usleep(kStationWaitStepUs);
    }
    errno = ENOENT;
    return -1;
}

// The radio is on when its interface is up (IFF_UP). Its operstate is no
// guide: hostapd adds an access point to the bridge before its carrier
// comes, and the radio state is read once, when the port appears.
int linux_wireless_get_radio_state(const char *ifname, int /*flags*/, int32_t *state) {
    if (!state || !sysfs_valid_name(ifname)) {
        errno = EINVAL;
        return -1;
    }
    char path[PATH_MAX];
    if (sysfs_net_path(path, sizeof path, ifname, "flags") < 0)
        return -1;
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return -1;
    char text[32];
    ssize_t n;
    do {
        n = ::read(fd.get(), text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    text[n] = '\0';
    char *end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 16);
    if (errno != 0 || end == text || (*end != '\0' && *end != '\n')) {
        errno = EINVAL;
        return -1;
    }
    *state = (value & IFF_UP) ? 1 : 2;
    return 0;
}

// A DWDS link on Linux is a 4-address AP_VLAN interface with the one
// station that hostapd (wds_sta) put on it: the peer is that station, and
// the AP is the BSS the interface belongs to, where the station is found by
// its MAC. Any other interface has no DWDS peer (ENOTSUP).
int linux_wireless_get_wds_peer_mac(const char *ifname, uint8_t *peermac, char *ap_name) {
    if (!ifname || !peermac || !ap_name) {
        errno = EINVAL;
        return -1;
    }
    uint16_t family;
    nl_socket nl = nl80211_open(&family);
    if (!nl)
        return -1;
    nl80211_interface vlan;
    if (interface_get(nl.get(), family, ifname, &vlan) < 0)
        return -1;
    if (vlan.iftype != NL80211_IFTYPE_AP_VLAN || !vlan.four_address) {
        errno = ENOTSUP;
        return -1;
    }
    bss_search search{&vlan, {}, false};
    genl_request req;
    if (genl_transact(nl.get(), nl80211_interface_request(&req, family), bss_of_vlan, &search) < 0)
        return -1;
    if (!search.found) {
        errno = ENODEV;
        return -1;
    }
    sta_info station{};
    if (vlan_station(nl.get(), family, ifname, &station) < 0)
        return -1;
    std::memcpy(peermac, station.mac, sizeof station.mac);
    // IFNAMSIZ is 16 with the NUL: it fits the caller's 17 bytes.
    std::memcpy(ap_name, search.name, sizeof search.name);
    return 0;
}

int linux_wireless_get_wds_info_all(const char *radio, struct sta_info_list *list) {
    if (!list) {
        errno = EINVAL;
        return -1;
    }
    uint32_t capacity = list->count;
    list->count = 0;
    if (!sysfs_valid_name(radio)) {
        errno = EINVAL;
        return -1;
    }
    uint16_t family;
    nl_socket nl = nl80211_open(&family);
    if (!nl)
        return -1;
    nl_socket station_nl = nl_open(NETLINK_GENERIC);
    if (!station_nl)
        return -1;
    wds_fill fill{radio, {}, false, station_nl.get(), family, list, capacity};
    genl_request req;
    if (genl_transact(nl.get(), nl80211_interface_request(&req, family), wds_radio, &fill) < 0)
        return -1;
    if (!fill.radio_seen) {
        errno = ENODEV;
        return -1;
    }
    if (genl_transact(nl.get(), nl80211_interface_request(&req, family), wds_peer, &fill) < 0) {
        list->count = 0;
        return -1;
    }
    return 0;
}

int linux_wireless_get_bss_sta_info_all(const char *ifname, struct sta_info_list *list) {
    if (!list) {
        errno = EINVAL;
        return -1;
    }
    return list_stations(ifname, list);
}

// A peer that is no longer a station of the radio is a link that is down,
// not a failure to read it.
int linux_wireless_get_wds_info(const char *radio, const uint8_t mac[6], struct sta_info *info) {
    if (!radio || !mac || !info) {
        errno = EINVAL;
        return -1;
    }
    lookup result = station_get(radio, mac, info);
    if (result != lookup::absent)
        return result == lookup::found ? 0 : -1;
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->mac, mac, sizeof info->mac);
    set_ifname(info, radio);
    return 0;
}

int linux_wireless_get_bss_sta_info(const char *ap_name, const uint8_t mac[6],
                                    struct sta_info *info) {
    if (!ap_name || !mac || !info) {
        errno = EINVAL;
        return -1;
    }
    return station_get(ap_name, mac, info) == lookup::found ? 0 : -1;
}

} // namespace

const quenstal_wireless_ops quenstal_linux_wireless = {
    .get_radio_state = linux_wireless_get_radio_state,
    .get_wds_peer_mac = linux_wireless_get_wds_peer_mac,
    .get_wds_info_all = linux_wireless_get_wds_info_all,
    .get_bss_sta_info_all = linux_wireless_get_bss_sta_info_all,
    .get_wds_info = linux_wireless_get_wds_info,
    .get_bss_sta_info = linux_wireless_get_bss_sta_info,
};
