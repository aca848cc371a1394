// Wireless data of a Linux system: radio state from sysfs operstate,
// stations and WDS links from nl80211 over generic netlink.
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

int station_get(const char *ifname, const uint8_t mac[6], sta_info *info) {
    unsigned ifindex = interface_index(ifname);
    if (ifindex == 0)
        return -1;
    uint16_t family;
    nl_socket nl = nl80211_open(&family);
    if (!nl)
        return -1;
    genl_request req;
    nlmsghdr *nlh = nl80211_station_request(&req, family, ifindex, mac);
    sta_info found{};
    station_match match{mac, &found, false};
    if (genl_transact(nl.get(), nlh, station_one, &match) < 0)
        return -1;
    if (!match.found) {
        errno = ENOENT;
        return -1;
    }
    set_ifname(&found, ifname);
    *info = found;
    return 0;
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

// The 4-address peers of one radio. The interface dump runs on one socket
// while each peer's station is read on a second one.
struct wds_fill {
    const char *radio;
    uint32_t radio_wiphy;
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
        fill->radio_wiphy = iface.wiphy;
        fill->radio_seen = true;
    }
    return MNL_CB_OK;
}

int wds_peer(const nlmsghdr *nlh, void *data) {
    auto *fill = static_cast<wds_fill *>(data);
    nl80211_interface iface;
    if (fill->list->count >= fill->capacity || nl80211_parse_interface(nlh, &iface) < 0)
        return MNL_CB_OK;
    if (iface.wiphy != fill->radio_wiphy ||
        (iface.iftype != NL80211_IFTYPE_AP_VLAN && iface.iftype != NL80211_IFTYPE_WDS))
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

int linux_wireless_get_radio_state(const char *ifname, int /*flags*/, int32_t *state) {
    if (!state || !sysfs_valid_name(ifname)) {
        errno = EINVAL;
        return -1;
    }
    char path[PATH_MAX];
    if (sysfs_net_path(path, sizeof path, ifname, "operstate") < 0)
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
    text[strcspn(text, "\n")] = '\0';
    *state = std::strcmp(text, "up") == 0 ? 1 : 2;
    return 0;
}

// DWDS peers are set up by the device's own wireless stack; nothing in the
// state of a Linux system names them, so this back end has none.
int linux_wireless_get_wds_peer_mac(const char * /*ifname*/, uint8_t * /*peermac*/,
                                    char * /*ap_name*/) {
    errno = ENOTSUP;
    return -1;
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
    wds_fill fill{radio, 0, false, station_nl.get(), family, list, capacity};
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

int linux_wireless_get_wds_info(const char *radio, const uint8_t mac[6], struct sta_info *info) {
    if (!radio || !mac || !info) {
        errno = EINVAL;
        return -1;
    }
    return station_get(radio, mac, info);
}

int linux_wireless_get_bss_sta_info(const char *ap_name, const uint8_t mac[6],
                                    struct sta_info *info) {
    if (!ap_name || !mac || !info) {
        errno = EINVAL;
        return -1;
    }
    return station_get(ap_name, mac, info);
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
