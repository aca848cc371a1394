// Wireless data of a Linux system: radio state from sysfs operstate,
// stations and WDS links from nl80211 over a raw generic netlink socket.
//
// Each call opens its own socket, resolves the "nl80211" family and closes
// the socket again, so nothing is kept between calls.
#include "platform/quenstal/backend.h"

#include "platform/c_ptr.h"
#include "platform/linux/genl.h"
#include "platform/linux/nl80211_msg.h"
#include "platform/linux/sysfs.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Replies larger than this are refused rather than allocated.
constexpr size_t kMaxDatagram = 1 << 20;

unique_fd genl_open() {
    unique_fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC));
    if (!fd)
        return fd;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) < 0)
        return unique_fd();
    return fd;
}

int genl_send(int fd, const genl_request &req) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t n;
    do {
        n = ::sendto(fd, req.buf, req.len, 0, reinterpret_cast<const sockaddr *>(&kernel),
                     sizeof kernel);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    if (static_cast<size_t>(n) != req.len) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// Receives one datagram, sized by a peek first. Datagrams from anyone but
// the kernel (another process may write to our port) come back as size 0.
ssize_t genl_receive(int fd, c_ptr<uint8_t> *buf) {
    ssize_t size;
    do {
        size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    } while (size < 0 && errno == EINTR);
    if (size < 0)
        return -1;
    if (static_cast<size_t>(size) > kMaxDatagram) {
        errno = EMSGSIZE;
        return -1;
    }
    buf->reset(static_cast<uint8_t *>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1)));
    if (!*buf) {
        errno = ENOMEM;
        return -1;
    }
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    ssize_t n;
    do {
        n = ::recvfrom(fd, buf->get(), static_cast<size_t>(size), 0,
                       reinterpret_cast<sockaddr *>(&from), &from_len);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    if (from_len != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0)
        return 0;
    return n;
}

// Sends `req` and hands every reply to `fn` until the answer is complete.
int genl_transact(int fd, genl_request &req, genl_reply_fn fn, void *user) {
    static uint32_t last_seq;
    uint32_t seq = ++last_seq;
    std::memcpy(req.buf + offsetof(nlmsghdr, nlmsg_seq), &seq, sizeof seq);
    if (genl_send(fd, req) < 0)
        return -1;
    for (;;) {
        c_ptr<uint8_t> buf;
        ssize_t n = genl_receive(fd, &buf);
        if (n < 0)
            return -1;
        switch (genl_reply_walk(buf.get(), static_cast<size_t>(n), seq, fn, user)) {
        case genl_walk::more:
            continue;
        case genl_walk::done:
            return 0;
        case genl_walk::failed:
            return -1;
        }
    }
}

int family_reply(const uint8_t *attrs, size_t len, void *user) {
    return genl_family_id(attrs, len, static_cast<uint16_t *>(user));
}

// An open socket and the nl80211 family id; the socket is closed on failure.
int nl80211_open(unique_fd *fd, uint16_t *family) {
    *fd = genl_open();
    if (!*fd)
        return -1;
    genl_request req;
    genl_request_init(&req, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_ACK, 0);
    genl_request_put_string(&req, CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME);
    *family = 0;
    if (genl_transact(fd->get(), req, family_reply, family) < 0) {
        fd->reset();
        return -1;
    }
    if (*family == 0) {
        errno = ENOENT;
        fd->reset();
        return -1;
    }
    return 0;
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
int station_entry(const uint8_t *attrs, size_t len, void *user) {
    auto *fill = static_cast<station_fill *>(user);
    if (fill->filled >= fill->capacity)
        return 0;
    sta_info *info = &fill->entries[fill->filled];
    if (nl80211_parse_station(attrs, len, info) < 0) {
        std::memset(info, 0, sizeof *info);
        return 0;
    }
    set_ifname(info, fill->ifname);
    fill->filled++;
    return 0;
}

// Up to `capacity` stations of `ifname` into `entries`; their number, or -1.
int station_dump(int fd, uint16_t family, const char *ifname, sta_info *entries,
                 uint32_t capacity) {
    unsigned ifindex = interface_index(ifname);
    if (ifindex == 0)
        return -1;
    genl_request req;
    nl80211_station_request(&req, family, 0, ifindex, nullptr);
    station_fill fill{entries, capacity, 0, ifname};
    if (genl_transact(fd, req, station_entry, &fill) < 0)
        return -1;
    return static_cast<int>(fill.filled);
}

struct station_match {
    const uint8_t *mac;
    sta_info *info;
    bool found;
};

int station_one(const uint8_t *attrs, size_t len, void *user) {
    auto *match = static_cast<station_match *>(user);
    sta_info candidate;
    if (nl80211_parse_station(attrs, len, &candidate) < 0 ||
        std::memcmp(candidate.mac, match->mac, sizeof candidate.mac) != 0)
        return 0;
    *match->info = candidate;
    match->found = true;
    return 0;
}

int station_get(const char *ifname, const uint8_t mac[6], sta_info *info) {
    unsigned ifindex = interface_index(ifname);
    unique_fd fd;
    uint16_t family;
    if (ifindex == 0 || nl80211_open(&fd, &family) < 0)
        return -1;
    genl_request req;
    nl80211_station_request(&req, family, 0, ifindex, mac);
    sta_info found{};
    station_match match{mac, &found, false};
    if (genl_transact(fd.get(), req, station_one, &match) < 0)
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
    unique_fd fd;
    uint16_t family;
    if (!ifname || nl80211_open(&fd, &family) < 0)
        return -1;
    int filled = station_dump(fd.get(), family, ifname, list->sta, capacity);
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
    int station_fd;
    uint16_t family;
    sta_info_list *list;
    uint32_t capacity;
};

int wds_radio(const uint8_t *attrs, size_t len, void *user) {
    auto *fill = static_cast<wds_fill *>(user);
    nl80211_interface iface;
    if (nl80211_parse_interface(attrs, len, &iface) == 0 &&
        std::strcmp(iface.name, fill->radio) == 0) {
        fill->radio_wiphy = iface.wiphy;
        fill->radio_seen = true;
    }
    return 0;
}

int wds_peer(const uint8_t *attrs, size_t len, void *user) {
    auto *fill = static_cast<wds_fill *>(user);
    nl80211_interface iface;
    if (fill->list->count >= fill->capacity || nl80211_parse_interface(attrs, len, &iface) < 0)
        return 0;
    if (iface.wiphy != fill->radio_wiphy ||
        (iface.iftype != NL80211_IFTYPE_AP_VLAN && iface.iftype != NL80211_IFTYPE_WDS))
        return 0;
    // A 4-address interface carries exactly one peer; without one yet it has
    // no link to report.
    sta_info *entry = &fill->list->sta[fill->list->count];
    if (station_dump(fill->station_fd, fill->family, iface.name, entry, 1) != 1) {
        std::memset(entry, 0, sizeof *entry);
        return 0;
    }
    fill->list->count++;
    return 0;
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
    unique_fd fd;
    uint16_t family;
    if (nl80211_open(&fd, &family) < 0)
        return -1;
    unique_fd station_fd = genl_open();
    if (!station_fd)
        return -1;
    wds_fill fill{radio, 0, false, station_fd.get(), family, list, capacity};
    genl_request req;
    nl80211_interface_request(&req, family, 0);
    if (genl_transact(fd.get(), req, wds_radio, &fill) < 0)
        return -1;
    if (!fill.radio_seen) {
        errno = ENODEV;
        return -1;
    }
    nl80211_interface_request(&req, family, 0);
    if (genl_transact(fd.get(), req, wds_peer, &fill) < 0) {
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
    linux_wireless_get_radio_state,  linux_wireless_get_wds_peer_mac,
    linux_wireless_get_wds_info_all, linux_wireless_get_bss_sta_info_all,
    linux_wireless_get_wds_info,     linux_wireless_get_bss_sta_info,
};
