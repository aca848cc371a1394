// The WDS and DWDS look-ups of the Linux back end, fed canned nl80211
// answers: which interfaces are links of a radio, where a DWDS peer is
// found, and the station at the far end of a link.
#include "platform/linux/wireless.h"

#include <gtest/gtest.h>

#include <linux/genetlink.h>
#include <linux/nl80211.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using mac_address = std::array<uint8_t, 6>;

// Generic netlink families get their id at run time and messages carry it in nlmsg_type; the
// canned answers all use this one.
constexpr uint16_t kFamily = 0x1c;
constexpr mac_address kBssFront{0x02, 0, 0, 0, 0, 0x01}; // wlan0's BSS
constexpr mac_address kBssBack{0x02, 0, 0, 0, 0, 0x02};  // dwds0's BSS on the same wiphy
// The access points at the far end of an uplink: the one first known, and the one a station
// interface has since moved to.
constexpr mac_address kUplinkAp{0x02, 0, 0, 0, 0, 0x0a};
constexpr mac_address kRoamedAp{0x02, 0, 0, 0, 0, 0x0b};

// The alignment lets header() view the bytes as an nlmsghdr. The mnl_attr_put calls used here do
// not check for the end of the buffer, so whatever goes into one message must fit in 256 bytes.
struct message_buf {
    alignas(nlmsghdr) char bytes[256] = {};
    const nlmsghdr *header() const { return reinterpret_cast<const nlmsghdr *>(bytes); }
};

// Puts the netlink header and then the generic netlink header, in that order, because attributes
// are appended at the current end of the message. The returned pointer leads into m and holds only
// while m stays where it is.
nlmsghdr *start(message_buf &m, uint8_t cmd) {
    nlmsghdr *nlh = mnl_nlmsg_put_header(m.bytes);
    nlh->nlmsg_type = kFamily;
    auto *genl = static_cast<genlmsghdr *>(mnl_nlmsg_put_extra_header(nlh, GENL_HDRLEN));
    genl->cmd = cmd;
    return nlh;
}

// For an AP_VLAN, mac is the address of the BSS it belongs to, which is how the cases tie one to
// wlan0 or dwds0.
struct canned_interface {
    std::string name;
    uint32_t wiphy;
    uint32_t iftype;
    mac_address mac;
    bool four_address;
};

// A station belongs to the interface named here. For a managed interface the entry is the access
// point it is associated with, as nl80211 lists it.
struct canned_station {
    std::string ifname;
    mac_address mac;
    uint32_t bitrate; // 100 kbit/s
};

// nl80211 as a list of interfaces and of stations, answering as the kernel
// does: a station request for a MAC it does not know fails with ENOENT.
class canned_nl80211 final : public nl80211_source {
  public:
    canned_nl80211(const std::vector<canned_interface> &ifaces,
                   const std::vector<canned_station> &stations) {
        // Indexes start at 1, as 0 is no valid interface index on Linux.
        uint32_t ifindex = 1;
        for (const canned_interface &i : ifaces) {
            // Growing the vector may move earlier messages. That does no harm, as nlh is used only
            // until the next one is started.
            nlmsghdr *nlh = start(interfaces_.emplace_back(), NL80211_CMD_NEW_INTERFACE);
            mnl_attr_put_u32(nlh, NL80211_ATTR_IFINDEX, ifindex++);
            mnl_attr_put_strz(nlh, NL80211_ATTR_IFNAME, i.name.c_str());
            mnl_attr_put_u32(nlh, NL80211_ATTR_WIPHY, i.wiphy);
            mnl_attr_put_u32(nlh, NL80211_ATTR_IFTYPE, i.iftype);
            mnl_attr_put(nlh, NL80211_ATTR_MAC, i.mac.size(), i.mac.data());
            mnl_attr_put_u8(nlh, NL80211_ATTR_4ADDR, i.four_address ? 1 : 0);
        }
        for (const canned_station &s : stations) {
            // Name, MAC and message are appended together, so one index finds all three in
            // stations().
            station_names_.push_back(s.ifname);
            station_macs_.push_back(s.mac);
            nlmsghdr *nlh = start(stations_.emplace_back(), NL80211_CMD_NEW_STATION);
            mnl_attr_put(nlh, NL80211_ATTR_MAC, s.mac.size(), s.mac.data());
            nlattr *info = mnl_attr_nest_start(nlh, NL80211_ATTR_STA_INFO);
            // The attribute is an unsigned byte holding a signed dBm value: -40 is stored as 216.
            mnl_attr_put_u8(nlh, NL80211_STA_INFO_SIGNAL, static_cast<uint8_t>(-40));
            nlattr *rate = mnl_attr_nest_start(nlh, NL80211_STA_INFO_TX_BITRATE);
            mnl_attr_put_u32(nlh, NL80211_RATE_INFO_BITRATE32, s.bitrate);
            mnl_attr_put_u8(nlh, NL80211_RATE_INFO_MCS, 7);
            // The inner nest is closed before the outer one, since closing a nest sets its length
            // from the current end of the message.
            mnl_attr_nest_end(nlh, rate);
            mnl_attr_nest_end(nlh, info);
        }
    }

    // Hands every message to the callback in the order of construction and ignores what it
    // returns, so a callback cannot cut the dump short. A set failure is reported before any
    // message is delivered.
    int interfaces(mnl_cb_t cb, void *data) override {
        if (fail_errno_) {
            errno = fail_errno_;
            return -1;
        }
        for (const message_buf &m : interfaces_)
            cb(m.header(), data);
        return 0;
    }

    // With a MAC this is a request for one station, with null a dump of all stations of the
    // interface.
    int stations(const char *ifname, const uint8_t *mac, mnl_cb_t cb, void *data) override {
        if (fail_errno_) {
            errno = fail_errno_;
            return -1;
        }
        bool any = false;
        for (size_t i = 0; i < stations_.size(); ++i) {
            if (station_names_[i] != ifname ||
                (mac && std::memcmp(station_macs_[i].data(), mac, 6) != 0))
                continue;
            any = true;
            cb(stations_[i].header(), data);
        }
        // An empty dump is a success, while a request for one station that matched nothing is an
        // error.
        if (mac && !any) {
            errno = ENOENT;
            return -1;
        }
        return 0;
    }

    // The error applies to both kinds of request and stays until it is set again; 0 ends it.
    void fail_with(int error) { fail_errno_ = error; }

  private:
    std::vector<message_buf> interfaces_;
    std::vector<message_buf> stations_;
    std::vector<std::string> station_names_;
    std::vector<mac_address> station_macs_;
    int fail_errno_ = 0;
};

// The 0x03 in the fifth byte keeps stations apart from the BSS and access point addresses above,
// which have 0 there.
mac_address station_mac(uint8_t last) {
    return {0x02, 0, 0, 0, 0x03, last};
}

// The front BSS wlan0 and a second BSS dwds0 of wiphy 0; what each case adds
// comes after them.
std::vector<canned_interface> two_bss(std::vector<canned_interface> more) {
    // Both share wiphy 0 and differ in MAC, so a look-up that goes by the wiphy alone would mix
    // them up.
    std::vector<canned_interface> all = {
        {"wlan0", 0, NL80211_IFTYPE_AP, kBssFront, false},
        {"dwds0", 0, NL80211_IFTYPE_AP, kBssBack, false},
    };
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// Storage for a sta_info_list together with the entries that follow its header. The member list
// points into the object's own bytes, so it is to be used in place: a copy would still point at
// the original.
struct wds_list {
    wds_list() { std::memset(room.bytes, 0, sizeof room.bytes); }
    struct {
        // There is room for eight entries, so a test must not announce a count above 8.
        alignas(sta_info_list) unsigned char bytes[STA_INFO_LIST_SIZE(8)];
    } room;
    sta_info_list *list = reinterpret_cast<sta_info_list *>(room.bytes);

    // Takes count as the number of entries filled in, so it is meaningful only after a call has
    // replaced the capacity put there.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < list->count; ++i)
            out.emplace_back(list->sta[i].ifname);
        return out;
    }
};

// Each case asks wlan0 about one further interface, v. An AP_VLAN needs the same wiphy, the BSS's
// MAC, 4-address mode and a station. A WDS interface on the same wiphy counts with its 4-address
// flag off.
TEST(LinuxWdsLinks, AnAccessPointCarriesOnlyTheFourAddressInterfacesOfItsOwnBss) {
    const mac_address peer = station_mac(1);
    struct link_case {
        const char *what;
        canned_interface candidate;
        bool has_station;
        bool is_link;
    };
    const link_case cases[] = {
        {"a 4-address AP_VLAN of its BSS",
         {"v", 0, NL80211_IFTYPE_AP_VLAN, kBssFront, true},
         true,
         true},
        {"a WDS interface of its wiphy",
         {"v", 0, NL80211_IFTYPE_WDS, kBssFront, false},
         true,
         true},
        {"another BSS's MAC", {"v", 0, NL80211_IFTYPE_AP_VLAN, kBssBack, true}, true, false},
        {"another wiphy", {"v", 1, NL80211_IFTYPE_AP_VLAN, kBssFront, true}, true, false},
        {"a WDS interface of another wiphy",
         {"v", 1, NL80211_IFTYPE_WDS, kBssFront, false},
         true,
         false},
        {"an AP_VLAN without 4-address mode",
         {"v", 0, NL80211_IFTYPE_AP_VLAN, kBssFront, false},
         true,
         false},
        {"a 4-address AP_VLAN without its station yet",
         {"v", 0, NL80211_IFTYPE_AP_VLAN, kBssFront, true},
         false,
         false},
        {"a managed 4-address interface of its wiphy",
         {"v", 0, NL80211_IFTYPE_STATION, kBssFront, true},
         true,
         false},
    };
    for (const link_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<canned_station> stations;
        // The station is the far end of the link. Without it there is no peer to report, even if
        // the interface fits in every other way.
        if (c.has_station)
            stations.push_back({"v", peer, 1350});
        canned_nl80211 source(two_bss({c.candidate}), stations);
        wds_list room;
        // count works both ways: the capacity of the list on entry, the number of links on return.
        room.list->count = 8;

        ASSERT_EQ(nl80211_wds_links(source, "wlan0", room.list), 0);

        if (!c.is_link) {
            // Finding no link is still a success, with an empty list.
            EXPECT_EQ(room.list->count, 0u);
            continue;
        }
        ASSERT_EQ(room.names(), std::vector<std::string>{"v"});
        // The entry carries the MAC of the station, not that of the interface, which is kBssFront
        // here.
        EXPECT_EQ(std::memcmp(room.list->sta[0].mac, peer.data(), 6), 0);
        // The canned rate of 1350 is in units of 100 kbit/s, and phyrate is in kbit/s: 1350 * 100
        // = 135000.
        EXPECT_EQ(room.list->sta[0].phyrate, 135000);
    }
}

TEST(LinuxWdsLinks, EachBssHasItsOwnAndTheListIsBounded) {
    // The interfaces of the two BSSs alternate, so the one for dwds0 has to be passed over between
    // the two for wlan0.
    canned_nl80211 source(two_bss({
                              {"wlan0.sta1", 0, NL80211_IFTYPE_AP_VLAN, kBssFront, true},
                              {"dwds0.sta1", 0, NL80211_IFTYPE_AP_VLAN, kBssBack, true},
                              {"wlan0.sta2", 0, NL80211_IFTYPE_AP_VLAN, kBssFront, true},
                          }),
                          {{"wlan0.sta1", station_mac(1), 60},
                           {"dwds0.sta1", station_mac(2), 60},
                           {"wlan0.sta2", station_mac(3), 60}});
    wds_list room;
    room.list->count = 8;
    ASSERT_EQ(nl80211_wds_links(source, "wlan0", room.list), 0);
    EXPECT_EQ(room.names(), (std::vector<std::string>{"wlan0.sta1", "wlan0.sta2"}));
    // The call before left its result, 2, in count, so the capacity has to be set again.
    room.list->count = 8;
    ASSERT_EQ(nl80211_wds_links(source, "dwds0", room.list), 0);
    EXPECT_EQ(room.names(), std::vector<std::string>{"dwds0.sta1"});
    // With room for one, the second link is dropped without an error and the first of the dump is
    // kept.
    room.list->count = 1;
    ASSERT_EQ(nl80211_wds_links(source, "wlan0", room.list), 0);
    EXPECT_EQ(room.names(), std::vector<std::string>{"wlan0.sta1"});
}

// The uplink of an extender: a managed interface in 4-address mode carries
// its own link, to the access point it is associated with.
TEST(LinuxWdsLinks, AManagedFourAddressInterfaceCarriesItsOwnLink) {
    struct uplink_case {
        const char *what;
        canned_interface iface;
        bool associated;
        std::vector<std::string> links;
    };
    // Only the first case has all it takes: managed type, 4-address mode and an access point. The
    // last has the mode and a station but the wrong type, as an AP_VLAN is a link of its access
    // point and has none of its own.
    const uplink_case cases[] = {
        {"associated", {"wds0", 0, NL80211_IFTYPE_STATION, kBssFront, true}, true, {"wds0"}},
        {"not associated yet", {"wds0", 0, NL80211_IFTYPE_STATION, kBssFront, true}, false, {}},
        {"without 4-address mode", {"wds0", 0, NL80211_IFTYPE_STATION, kBssFront, false}, true, {}},
        {"a 4-address AP_VLAN asked itself",
         {"wds0", 0, NL80211_IFTYPE_AP_VLAN, kBssFront, true},
         true,
         {}},
    };
    for (const uplink_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<canned_station> stations;
        if (c.associated)
            stations.push_back({"wds0", kUplinkAp, 1350});
        // A sibling AP_VLAN of the same BSS is no link of the one asked.
        canned_nl80211 source(
            two_bss({c.iface, {"wlan0.sta1", 0, NL80211_IFTYPE_AP_VLAN, kBssFront, true}}),
            stations);
        wds_list room;
        room.list->count = 8;
        ASSERT_EQ(nl80211_wds_links(source, "wds0", room.list), 0);
        ASSERT_EQ(room.names(), c.links);
        // The far end of an uplink is the access point, so its MAC is expected, not that of wds0.
        if (!c.links.empty()) {
            EXPECT_EQ(std::memcmp(room.list->sta[0].mac, kUplinkAp.data(), 6), 0);
        }
    }
}

// Both failures must set count to 0, so that a caller who reads the list anyway does not take the
// capacity of 8 for eight links.
TEST(LinuxWdsLinks, UnknownInterfaceOrFailedDumpIsAFailure) {
    canned_nl80211 source(two_bss({}), {});
    wds_list room;
    room.list->count = 8;
    EXPECT_EQ(nl80211_wds_links(source, "wlan9", room.list), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(room.list->count, 0u);
    source.fail_with(ENOBUFS);
    room.list->count = 8;
    EXPECT_EQ(nl80211_wds_links(source, "wlan0", room.list), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(room.list->count, 0u);
}

TEST(LinuxDwdsPeer, TheStationOfAFourAddressVlanAndTheBssItBelongsTo) {
    // error and ap_name each matter for one outcome only: error where result is -1, ap_name where
    // it is 0.
    struct peer_case {
        const char *what;
        canned_interface vlan;
        int result;
        int error;
        const char *ap_name;
    };
    // The two errors tell the causes apart. ENOTSUP means the interface is no 4-address AP_VLAN;
    // ENODEV means it is one, but no access point on its wiphy has its MAC.
    const peer_case cases[] = {
        // Found by its MAC: the second BSS, not the first AP of the wiphy.
        {"a 4-address AP_VLAN of the second BSS",
         {"v", 0, NL80211_IFTYPE_AP_VLAN, kBssBack, true},
         0,
         0,
         "dwds0"},
        {"another wiphy than its BSS's",
         {"v", 1, NL80211_IFTYPE_AP_VLAN, kBssBack, true},
         -1,
         ENODEV,
         nullptr},
        {"an AP_VLAN without 4-address mode",
         {"v", 0, NL80211_IFTYPE_AP_VLAN, kBssBack, false},
         -1,
         ENOTSUP,
         nullptr},
        {"a managed 4-address interface",
         {"v", 0, NL80211_IFTYPE_STATION, kBssBack, true},
         -1,
         ENOTSUP,
         nullptr},
    };
    const mac_address peer = station_mac(7);
    for (const peer_case &c : cases) {
        SCOPED_TRACE(c.what);
        // v has its station in every case, so a failure can only come from the interface.
        canned_nl80211 source(two_bss({c.vlan}), {{"v", peer, 60}});
        uint8_t peermac[6] = {};
        char ap_name[17] = {};
        errno = 0;
        ASSERT_EQ(nl80211_dwds_peer(source, "v", peermac, ap_name), c.result);
        if (c.result < 0) {
            EXPECT_EQ(errno, c.error);
            continue;
        }
        EXPECT_EQ(std::memcmp(peermac, peer.data(), 6), 0);
        EXPECT_STREQ(ap_name, c.ap_name);
    }
}

TEST(LinuxDwdsPeer, NoStationOrNoInterface) {
    // v qualifies but has no station, which gives ENOENT; w is not among the interfaces, which
    // gives ENODEV.
    canned_nl80211 source(two_bss({{"v", 0, NL80211_IFTYPE_AP_VLAN, kBssBack, true}}), {});
    uint8_t peermac[6];
    char ap_name[17];
    EXPECT_EQ(nl80211_dwds_peer(source, "v", peermac, ap_name), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(nl80211_dwds_peer(source, "w", peermac, ap_name), -1);
    EXPECT_EQ(errno, ENODEV);
}

// The flag follows the mode of the interface a station is listed on, be it an AP_VLAN or a managed
// one. The canned station entries carry nothing about 4-address mode themselves.
TEST(LinuxStations, FourAddressWhereTheirInterfaceIs) {
    canned_nl80211 source(two_bss({{"dwds0.sta1", 0, NL80211_IFTYPE_AP_VLAN, kBssBack, true},
                                   {"wds0", 0, NL80211_IFTYPE_STATION, kBssFront, true}}),
                          {{"wlan0", station_mac(1), 60},
                           {"wlan0", station_mac(2), 60},
                           {"dwds0.sta1", station_mac(3), 60},
                           {"wds0", kUplinkAp, 60}});
    // dwds0 has no stations of its own: the one on dwds0.sta1 is not counted for its access point,
    // and the empty list is a success.
    const struct {
        const char *ifname;
        uint32_t count;
        uint8_t flags;
    } cases[] = {{"wlan0", 2, 0},
                 {"dwds0.sta1", 1, STA_INFO_FLAG_FOUR_ADDR},
                 {"wds0", 1, STA_INFO_FLAG_FOUR_ADDR},
                 {"dwds0", 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ifname);
        wds_list room;
        room.list->count = 8;
        ASSERT_EQ(nl80211_stations(source, c.ifname, room.list), 0);
        ASSERT_EQ(room.list->count, c.count);
        for (uint32_t i = 0; i < c.count; ++i)
            EXPECT_EQ(room.list->sta[i].flags, c.flags);
    }
}

TEST(LinuxLinkStation, ThePeerOrALinkThatIsDown) {
    const mac_address peer = station_mac(1);
    canned_nl80211 source(
        two_bss({{"wlan0.sta1", 0, NL80211_IFTYPE_AP_VLAN, kBssFront, true},
                 {"wds0", 0, NL80211_IFTYPE_STATION, kBssFront, true},
                 {"wds1", 0, NL80211_IFTYPE_STATION, kBssFront, false}}),
        {{"wlan0", peer, 1350}, {"wds0", kRoamedAp, 3000}, {"wds1", kRoamedAp, 3000}});
    // The same info serves all the calls, so each must overwrite what the last one left; the rate
    // of 0 expected below follows one of 135000.
    sta_info info{};
    ASSERT_EQ(nl80211_link_station(source, "wlan0", peer.data(), &info), 0);
    EXPECT_EQ(info.phyrate, 135000);
    EXPECT_EQ(info.link_up, 1);
    EXPECT_STREQ(info.ifname, "wlan0");

    // A peer the access point does not know: down, its MAC kept.
    const mac_address gone = station_mac(9);
    // The source answers ENOENT for this MAC, and the look-up turns that into a success that
    // reports the link as down.
    ASSERT_EQ(nl80211_link_station(source, "wlan0", gone.data(), &info), 0);
    EXPECT_EQ(info.link_up, 0);
    EXPECT_EQ(info.phyrate, 0);
    EXPECT_EQ(std::memcmp(info.mac, gone.data(), 6), 0);

    // The uplink associated with another access point since: its link now.
    ASSERT_EQ(nl80211_link_station(source, "wds0", kUplinkAp.data(), &info), 0);
    // The call asked for kUplinkAp, which wds0 no longer lists. The result describes kRoamedAp
    // instead, with its MAC and its rate, 3000 * 100 = 300000.
    EXPECT_EQ(info.link_up, 1);
    EXPECT_EQ(info.phyrate, 300000);
    EXPECT_EQ(std::memcmp(info.mac, kRoamedAp.data(), 6), 0);
    // Not so a station interface without 4-address mode, nor an AP.
    ASSERT_EQ(nl80211_link_station(source, "wds1", kUplinkAp.data(), &info), 0);
    // wds1 differs from wds0 only in its name and the missing 4-address mode, and has the same
    // station, so the mode alone decides whether another access point is accepted.
    EXPECT_EQ(info.link_up, 0);

    // Only an unknown station counts as a link that is down. Another error, such as EIO, is passed
    // on as a failure with errno kept.
    source.fail_with(EIO);
    EXPECT_EQ(nl80211_link_station(source, "wlan0", peer.data(), &info), -1);
    EXPECT_EQ(errno, EIO);
}

} // namespace
