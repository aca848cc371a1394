// Wireless data of a Linux system: radio state from the interface flags in
// sysfs, stations, WDS and DWDS links from nl80211 over generic netlink.
//
// Each call opens its own sockets, resolves the "nl80211" family and closes
// them again, so nothing is kept between calls.
#include "platform/linux/wireless.h"

#include "platform/linux/genl.h"
#include "platform/linux/nl80211_msg.h"
#include "platform/linux/sysfs.h"
#include "platform/quenstal/backend.h"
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

bool same_mac(const uint8_t *a, const uint8_t *b) {
    return std::memcmp(a, b, 6) == 0;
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

// Stations past the capacity are read and dropped: the answer must still
// be consumed to its end. A station message that cannot be read is left out.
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
int station_dump(nl80211_source &source, const char *ifname, sta_info *entries, uint32_t capacity) {
    station_fill fill{entries, capacity, 0, ifname};
    if (source.stations(ifname, nullptr, station_entry, &fill) < 0)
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
    if (nl80211_parse_station(nlh, &candidate) < 0 || !same_mac(candidate.mac, match->mac))
        return MNL_CB_OK;
    *match->info = candidate;
    match->found = true;
    return MNL_CB_OK;
}

// What nl80211 says of the interface `name`: found, or -1 with errno
// (ENODEV when no wireless interface has that name).
struct interface_search {
    const char *name;
    nl80211_interface *iface;
    bool found;
};

int interface_named(const nlmsghdr *nlh, void *data) {
    auto *search = static_cast<interface_search *>(data);
    nl80211_interface iface;
    if (!search->found && nl80211_parse_interface(nlh, &iface) == 0 &&
        std::strcmp(iface.name, search->name) == 0) {
        *search->iface = iface;
        search->found = true;
    }
    return MNL_CB_OK;
}

int interface_get(nl80211_source &source, const char *name, nl80211_interface *iface) {
    interface_search search{name, iface, false};
    if (source.interfaces(interface_named, &search) < 0)
        return -1;
    if (!search.found) {
        errno = ENODEV;
        return -1;
    }
    return 0;
}

bool is_managed_four_address(const nl80211_interface &iface) {
    return iface.iftype == NL80211_IFTYPE_STATION && iface.four_address;
}

// The links of an access point: its WDS interfaces, and the AP_VLAN
// interfaces in 4-address mode that belong to its BSS (hostapd's wds_sta
// makes one per 4-address station, with the BSS's own MAC address, which
// is how the kernel ties it to that BSS).
bool is_wds_link_of(const nl80211_interface &iface, const nl80211_interface &ap) {
    if (iface.wiphy != ap.wiphy || iface.ifindex == ap.ifindex)
        return false;
    if (iface.iftype == NL80211_IFTYPE_WDS)
        return true;
    return iface.iftype == NL80211_IFTYPE_AP_VLAN && iface.four_address &&
           same_mac(iface.mac, ap.mac);
}

struct wds_fill {
    nl80211_source *source;
    const nl80211_interface *ap;
    sta_info_list *list;
    uint32_t capacity;
};

int wds_peer(const nlmsghdr *nlh, void *data) {
    auto *fill = static_cast<wds_fill *>(data);
    nl80211_interface iface;
    if (fill->list->count >= fill->capacity || nl80211_parse_interface(nlh, &iface) < 0 ||
        !is_wds_link_of(iface, *fill->ap))
        return MNL_CB_OK;
    // A 4-address interface carries exactly one peer; without one yet it has
    // no link to report.
    sta_info *entry = &fill->list->sta[fill->list->count];
    if (station_dump(*fill->source, iface.name, entry, 1) != 1) {
        std::memset(entry, 0, sizeof *entry);
        return MNL_CB_OK;
    }
    fill->list->count++;
    return MNL_CB_OK;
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

int vlan_station(nl80211_source &source, const char *ifname, sta_info *station) {
    for (int attempt = 0; attempt < kStationWaitTries; ++attempt) {
        int found = station_dump(source, ifname, station, 1);
        if (found != 0)
            return found < 0 ? -1 : 0;
        ::usleep(kStationWaitStepUs);
    }
    errno = ENOENT;
    return -1;
}

} // namespace

int nl80211_wds_links(nl80211_source &source, const char *name, sta_info_list *list) {
    uint32_t capacity = list->count;
    list->count = 0;
    nl80211_interface iface;
    if (interface_get(source, name, &iface) < 0)
        return -1;
    if (is_managed_four_address(iface)) {
        // Its one station is the access point; none before it associates.
        if (capacity == 0)
            return 0;
        int found = station_dump(source, name, list->sta, 1);
        if (found < 0)
            return -1;
        if (found == 1)
            set_ifname(&list->sta[0], name);
        list->count = static_cast<uint32_t>(found);
        return 0;
    }
    if (iface.iftype != NL80211_IFTYPE_AP)
        return 0;
    wds_fill fill{&source, &iface, list, capacity};
    if (source.interfaces(wds_peer, &fill) < 0) {
        list->count = 0;
        return -1;
    }
    return 0;
}

int nl80211_dwds_peer(nl80211_source &source, const char *ifname, uint8_t peermac[6],
                      char ap_name[17]) {
    nl80211_interface vlan;
    if (interface_get(source, ifname, &vlan) < 0)
        return -1;
    if (vlan.iftype != NL80211_IFTYPE_AP_VLAN || !vlan.four_address) {
        errno = ENOTSUP;
        return -1;
    }
    bss_search search{&vlan, {}, false};
    if (source.interfaces(bss_of_vlan, &search) < 0)
        return -1;
    if (!search.found) {
        errno = ENODEV;
        return -1;
    }
    sta_info station{};
    if (vlan_station(source, ifname, &station) < 0)
        return -1;
    std::memcpy(peermac, station.mac, sizeof station.mac);
    // IFNAMSIZ is 16 with the NUL: it fits the caller's 17 bytes.
    std::memcpy(ap_name, search.name, sizeof search.name);
    return 0;
}

int nl80211_station(nl80211_source &source, const char *ifname, const uint8_t mac[6],
                    sta_info *info) {
    sta_info found{};
    station_match match{mac, &found, false};
    if (source.stations(ifname, mac, station_one, &match) < 0)
        return -1;
    if (!match.found) {
        errno = ENOENT;
        return -1;
    }
    set_ifname(&found, ifname);
    *info = found;
    return 0;
}

int nl80211_link_station(nl80211_source &source, const char *master, const uint8_t mac[6],
                         sta_info *info) {
    if (nl80211_station(source, master, mac, info) == 0)
        return 0;
    if (errno != ENOENT)
        return -1;
    // A managed interface's link is its association, whichever access
    // point that is now.
    nl80211_interface iface;
    if (interface_get(source, master, &iface) == 0 && is_managed_four_address(iface) &&
        station_dump(source, master, info, 1) == 1)
        return 0;
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->mac, mac, sizeof info->mac);
    set_ifname(info, master);
    return 0;
}

int nl80211_stations(nl80211_source &source, const char *ifname, sta_info_list *list) {
    uint32_t capacity = list->count;
    list->count = 0;
    int filled = station_dump(source, ifname, list->sta, capacity);
    if (filled < 0)
        return -1;
    list->count = static_cast<uint32_t>(filled);
    // nl80211 tells no 4-address mode of a station; a station is in it when
    // the interface it is on is (hostapd moves each 4-address station onto
    // an AP_VLAN of its own, so an access point's own list has none).
    nl80211_interface iface;
    if (filled > 0 && interface_get(source, ifname, &iface) == 0 && iface.four_address) {
        for (uint32_t i = 0; i < list->count; ++i)
            list->sta[i].flags |= STA_INFO_FLAG_FOUR_ADDR;
    }
    return 0;
}

namespace {

// The running kernel, asked on sockets opened on first use: one for the
// interface dump and one for station requests, which may be made while
// that dump is read.
class kernel_nl80211 final : public nl80211_source {
  public:
    int interfaces(mnl_cb_t cb, void *data) override {
        if (!open(&dump_))
            return -1;
        genl_request req;
        return genl_transact(dump_.get(), nl80211_interface_request(&req, family_), cb, data);
    }

    int stations(const char *ifname, const uint8_t *mac, mnl_cb_t cb, void *data) override {
        unsigned ifindex = interface_index(ifname);
        if (ifindex == 0 || !open(&station_))
            return -1;
        genl_request req;
        return genl_transact(station_.get(), nl80211_station_request(&req, family_, ifindex, mac),
                             cb, data);
    }

  private:
    // The index of a valid interface name, or 0 with errno set.
    static unsigned interface_index(const char *ifname) {
        if (!sysfs_valid_name(ifname)) {
            errno = EINVAL;
            return 0;
        }
        return if_nametoindex(ifname);
    }

    bool open(nl_socket *nl) {
        if (*nl)
            return true;
        *nl = nl_open(NETLINK_GENERIC);
        if (!*nl)
            return false;
        if (family_ == 0 && genl_resolve(nl->get(), NL80211_GENL_NAME, &family_) < 0) {
            // ENOENT is the answer for a station that is not there; a
            // kernel without nl80211 is another matter.
            if (errno == ENOENT)
                errno = EPROTONOSUPPORT;
            nl->reset();
            return false;
        }
        return true;
    }

    nl_socket dump_;
    nl_socket station_;
    uint16_t family_ = 0;
};

// The radio is on when its interface is up (IFF_UP). Its operstate is no
// guide: hostapd adds an access point to the bridge before its carrier
// comes, and a radio found up is not asked again until it gives no sample.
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

int linux_wireless_get_wds_peer_mac(const char *ifname, uint8_t *peermac, char *ap_name) {
    if (!peermac || !ap_name || !sysfs_valid_name(ifname)) {
        errno = EINVAL;
        return -1;
    }
    kernel_nl80211 kernel;
    return nl80211_dwds_peer(kernel, ifname, peermac, ap_name);
}

int linux_wireless_get_wds_info_all(const char *radio, struct sta_info_list *list) {
    if (!list) {
        errno = EINVAL;
        return -1;
    }
    if (!sysfs_valid_name(radio)) {
        list->count = 0;
        errno = EINVAL;
        return -1;
    }
    kernel_nl80211 kernel;
    return nl80211_wds_links(kernel, radio, list);
}

int linux_wireless_get_bss_sta_info_all(const char *ifname, struct sta_info_list *list) {
    if (!list) {
        errno = EINVAL;
        return -1;
    }
    if (!ifname) {
        list->count = 0;
        errno = EINVAL;
        return -1;
    }
    kernel_nl80211 kernel;
    return nl80211_stations(kernel, ifname, list);
}

int linux_wireless_get_wds_info(const char *radio, const uint8_t mac[6], struct sta_info *info) {
    if (!radio || !mac || !info) {
        errno = EINVAL;
        return -1;
    }
    kernel_nl80211 kernel;
    return nl80211_link_station(kernel, radio, mac, info);
}

int linux_wireless_get_bss_sta_info(const char *ap_name, const uint8_t mac[6],
                                    struct sta_info *info) {
    if (!ap_name || !mac || !info) {
        errno = EINVAL;
        return -1;
    }
    kernel_nl80211 kernel;
    return nl80211_station(kernel, ap_name, mac, info);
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
