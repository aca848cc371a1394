// nl80211 and generic netlink messages as byte buffers, built here with the
// kernel's layout; and the calls on interfaces that have no wireless side.
#include "platform/linux/genl.h"
#include "platform/linux/nl80211_msg.h"
#include "platform/quenstal/backend.h"

#include "platform/c_ptr.h"

#include <gtest/gtest.h>

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// One attribute with its payload, padded to four bytes.
bytes attr(uint16_t type, const bytes &payload) {
    bytes out(4);
    auto len = static_cast<uint16_t>(4 + payload.size());
    std::memcpy(out.data(), &len, 2);
    std::memcpy(out.data() + 2, &type, 2);
    out.insert(out.end(), payload.begin(), payload.end());
    out.resize((out.size() + 3) & ~size_t{3}, 0);
    return out;
}
template <class T>
bytes value(T v) {
    bytes out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
bytes nested(uint16_t type, std::initializer_list<bytes> parts) {
    return attr(type | NLA_F_NESTED, cat(parts));
}

constexpr std::array<uint8_t, 6> kMac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

bytes station(const bytes &station_info) {
    return cat({attr(NL80211_ATTR_IFINDEX, value<uint32_t>(3)),
                attr(NL80211_ATTR_MAC, bytes(kMac.begin(), kMac.end())),
                attr(NL80211_ATTR_STA_INFO | NLA_F_NESTED, station_info)});
}
bytes signal(int8_t dbm) {
    return attr(NL80211_STA_INFO_SIGNAL, value(dbm));
}

// Parses from an allocation of exactly the message's size, so that a read
// past its end is caught by the address sanitizer.
int parse_station(const bytes &msg, sta_info *info) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[msg.size()]);
    std::memcpy(exact.get(), msg.data(), msg.size());
    return nl80211_parse_station(exact.get(), msg.size(), info);
}

TEST(StationMessage, RateInfoGivesRateAndMode) {
    const bytes bitrate16 = attr(NL80211_RATE_INFO_BITRATE, value<uint16_t>(1350));
    const bytes mcs = attr(NL80211_RATE_INFO_MCS, value<uint8_t>(7));
    struct rate_case {
        const char *label;
        bytes rate_info;
        uint32_t phymode;
        int32_t phyrate;
    };
    const rate_case cases[] = {
        {"legacy", {attr(NL80211_RATE_INFO_BITRATE, value<uint16_t>(540))}, 0, 54000},
        {"HT", cat({bitrate16, mcs, attr(NL80211_RATE_INFO_40_MHZ_WIDTH, {})}), 3, 135000},
        {"VHT",
         cat({attr(NL80211_RATE_INFO_BITRATE32, value<uint32_t>(8667)),
              attr(NL80211_RATE_INFO_BITRATE, value<uint16_t>(8667)),
              attr(NL80211_RATE_INFO_VHT_MCS, value<uint8_t>(9)),
              attr(NL80211_RATE_INFO_VHT_NSS, value<uint8_t>(2))}),
         7, 866700},
        {"HE above 16 bits",
         cat({attr(NL80211_RATE_INFO_BITRATE32, value<uint32_t>(96078)),
              attr(NL80211_RATE_INFO_HE_MCS, value<uint8_t>(11))}),
         8, 9607800},
        {"EHT",
         cat({attr(NL80211_RATE_INFO_BITRATE32, value<uint32_t>(24019)),
              attr(NL80211_RATE_INFO_EHT_MCS, value<uint8_t>(13))}),
         9, 2401900},
        {"32-bit rate wins over 16-bit",
         cat({attr(NL80211_RATE_INFO_BITRATE, value<uint16_t>(65535)),
              attr(NL80211_RATE_INFO_BITRATE32, value<uint32_t>(70000)), mcs}),
         3, 7000000},
        {"no bitrate", cat({mcs}), 3, 0},
        {"bitrate of the wrong size", {attr(NL80211_RATE_INFO_BITRATE, value<uint8_t>(54))}, 0, 0},
        {"rate too large for kbit/s",
         {attr(NL80211_RATE_INFO_BITRATE32, value<uint32_t>(~0u))},
         0,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        sta_info info;
        std::memset(&info, 0xee, sizeof info);
        bytes sta_info_attrs =
            cat({signal(-61), attr(NL80211_STA_INFO_TX_BITRATE | NLA_F_NESTED, c.rate_info)});
        ASSERT_EQ(parse_station(station(sta_info_attrs), &info), 0);
        EXPECT_EQ(info.phymode, c.phymode);
        EXPECT_EQ(info.phyrate, c.phyrate);
        EXPECT_EQ(info.rssi, -61);
        EXPECT_EQ(info.link_up, 1);
        EXPECT_EQ(std::memcmp(info.mac, kMac.data(), 6), 0);
        EXPECT_EQ(info.ifname[0], '\0');
    }
}

TEST(StationMessage, StationWithoutRateOrSignal) {
    sta_info info;
    ASSERT_EQ(
        parse_station(station(attr(NL80211_STA_INFO_INACTIVE_TIME, value<uint32_t>(10))), &info),
        0);
    EXPECT_EQ(info.phyrate, 0);
    EXPECT_EQ(info.phymode, 0u);
    EXPECT_EQ(info.rssi, 0);
    EXPECT_EQ(info.link_up, 1);
}

TEST(StationMessage, MalformedMessagesAreRefused) {
    const bytes rate = nested(NL80211_STA_INFO_TX_BITRATE,
                              {attr(NL80211_RATE_INFO_BITRATE, value<uint16_t>(540))});
    const bytes good = station(cat({signal(-40), rate}));
    // The station info's own length claims four bytes more than there are.
    bytes overrun = good;
    const size_t sta_at = good.size() - (4 + signal(-40).size() + rate.size());
    uint16_t sta_len;
    std::memcpy(&sta_len, &overrun[sta_at], 2);
    sta_len = static_cast<uint16_t>(sta_len + 4);
    std::memcpy(&overrun[sta_at], &sta_len, 2);
    // The same bytes cut inside the last attribute.
    bytes cut(good.begin(), good.end() - 2);
    // A rate attribute whose length runs past its nest.
    bytes bad_rate = cat({attr(NL80211_RATE_INFO_BITRATE, value<uint16_t>(540))});
    bad_rate[0] = 12;
    struct bad_case {
        const char *label;
        bytes msg;
    };
    const bad_case cases[] = {
        {"station info past the end", overrun},
        {"cut inside an attribute", cut},
        {"cut inside a header", bytes(good.begin(), good.begin() + 2)},
        {"rate past its nest",
         station(cat({attr(NL80211_STA_INFO_TX_BITRATE | NLA_F_NESTED, bad_rate), signal(-40)}))},
        {"no MAC", cat({attr(NL80211_ATTR_STA_INFO | NLA_F_NESTED, rate)})},
        {"short MAC", cat({attr(NL80211_ATTR_MAC, bytes(5, 1)),
                           attr(NL80211_ATTR_STA_INFO | NLA_F_NESTED, rate)})},
        {"no station info", attr(NL80211_ATTR_MAC, bytes(kMac.begin(), kMac.end()))},
        {"attribute length below its header", bytes{2, 0, 1, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        sta_info info;
        errno = 0;
        EXPECT_EQ(parse_station(c.msg, &info), -1);
        EXPECT_EQ(errno, EBADMSG);
    }
}

bytes name_bytes(const std::string &text) {
    return bytes(text.begin(), text.end());
}

TEST(InterfaceMessage, ReadsIndexWiphyTypeAndName) {
    auto iface_msg = [](const bytes &name) {
        return cat({attr(NL80211_ATTR_IFINDEX, value<uint32_t>(7)), attr(NL80211_ATTR_IFNAME, name),
                    attr(NL80211_ATTR_WIPHY, value<uint32_t>(1)),
                    attr(NL80211_ATTR_IFTYPE, value<uint32_t>(NL80211_IFTYPE_AP_VLAN))});
    };
    nl80211_interface iface;
    bytes msg = iface_msg(name_bytes(std::string("wl0.sta1", 9)));
    ASSERT_EQ(nl80211_parse_interface(msg.data(), msg.size(), &iface), 0);
    EXPECT_EQ(iface.ifindex, 7u);
    EXPECT_EQ(iface.wiphy, 1u);
    EXPECT_EQ(iface.iftype, static_cast<uint32_t>(NL80211_IFTYPE_AP_VLAN));
    EXPECT_STREQ(iface.name, "wl0.sta1");

    // Names the interface record cannot hold whole, or that are not one string.
    for (const std::string &name : {std::string("wl0"), std::string("abcdefghijklmnop", 17),
                                    std::string("a\0b", 4), std::string()}) {
        SCOPED_TRACE(name);
        bytes bad = iface_msg(name_bytes(name));
        errno = 0;
        EXPECT_EQ(nl80211_parse_interface(bad.data(), bad.size(), &iface), -1);
        EXPECT_EQ(errno, EBADMSG);
    }
}

// One netlink message around a payload.
bytes message(uint16_t type, uint32_t seq, const bytes &payload) {
    nlmsghdr hdr{};
    hdr.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + payload.size());
    hdr.nlmsg_type = type;
    hdr.nlmsg_seq = seq;
    bytes out(NLMSG_HDRLEN);
    std::memcpy(out.data(), &hdr, sizeof hdr);
    out.insert(out.end(), payload.begin(), payload.end());
    out.resize(NLMSG_ALIGN(out.size()), 0);
    return out;
}
bytes genl_message(uint16_t family, uint32_t seq, const bytes &attrs) {
    genlmsghdr genl{};
    genl.cmd = NL80211_CMD_NEW_STATION;
    return message(family, seq, cat({value(genl), attrs}));
}
bytes error_message(uint32_t seq, int32_t error) {
    return message(NLMSG_ERROR, seq, cat({value(error), bytes(sizeof(nlmsghdr), 0)}));
}

struct walk_result {
    std::vector<bytes> replies;
    int fail_at = -1; // the callback fails on this reply
};

int record_reply(const uint8_t *attrs, size_t len, void *user) {
    auto *result = static_cast<walk_result *>(user);
    result->replies.emplace_back(attrs, attrs + len);
    if (static_cast<int>(result->replies.size()) - 1 == result->fail_at) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

TEST(ReplyWalk, EndsOnDoneAcknowledgementOrError) {
    constexpr uint16_t kFamily = 0x1c;
    constexpr uint32_t kSeq = 41;
    const bytes a = attr(NL80211_ATTR_IFINDEX, value<uint32_t>(1));
    const bytes b = attr(NL80211_ATTR_IFINDEX, value<uint32_t>(2));
    bytes cut_header = genl_message(kFamily, kSeq, a);
    cut_header.resize(NLMSG_HDRLEN - 1);
    bytes long_len = genl_message(kFamily, kSeq, a);
    long_len[0] = static_cast<uint8_t>(long_len[0] + 8);
    struct walk_case {
        const char *label;
        bytes datagram;
        genl_walk result;
        size_t replies;
        int error;
    };
    const walk_case cases[] = {
        {"part of a dump", cat({genl_message(kFamily, kSeq, a), genl_message(kFamily, kSeq, b)}),
         genl_walk::more, 2, 0},
        {"end of a dump",
         cat({genl_message(kFamily, kSeq, a), message(NLMSG_DONE, kSeq, value<int32_t>(0))}),
         genl_walk::done, 1, 0},
        {"dump that failed part-way", message(NLMSG_DONE, kSeq, value<int32_t>(-EINTR)),
         genl_walk::failed, 0, EINTR},
        {"reply and acknowledgement", cat({genl_message(kFamily, kSeq, a), error_message(kSeq, 0)}),
         genl_walk::done, 1, 0},
        {"error", error_message(kSeq, -ENODEV), genl_walk::failed, 0, ENODEV},
        {"other request's messages are skipped",
         cat({genl_message(kFamily, kSeq - 1, a), error_message(kSeq - 1, -ENODEV),
              genl_message(kFamily, kSeq, b)}),
         genl_walk::more, 1, 0},
        {"message longer than the datagram", long_len, genl_walk::failed, 0, EBADMSG},
        {"header cut short", cut_header, genl_walk::failed, 0, EBADMSG},
        {"no generic header", message(kFamily, kSeq, bytes(2, 0)), genl_walk::failed, 0, EBADMSG},
        {"empty error message", message(NLMSG_ERROR, kSeq, {}), genl_walk::failed, 0, EBADMSG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.datagram.size()]);
        std::memcpy(exact.get(), c.datagram.data(), c.datagram.size());
        walk_result result;
        errno = 0;
        EXPECT_EQ(genl_reply_walk(exact.get(), c.datagram.size(), kSeq, record_reply, &result),
                  c.result);
        EXPECT_EQ(result.replies.size(), c.replies);
        if (c.result == genl_walk::failed) {
            EXPECT_EQ(errno, c.error);
        }
    }

    // The callback's failure ends the walk at once.
    walk_result result;
    result.fail_at = 0;
    bytes two = cat({genl_message(kFamily, kSeq, a), genl_message(kFamily, kSeq, b)});
    EXPECT_EQ(genl_reply_walk(two.data(), two.size(), kSeq, record_reply, &result),
              genl_walk::failed);
    EXPECT_EQ(result.replies.size(), 1u);
    EXPECT_EQ(result.replies[0], a);
}

TEST(Requests, CarryTheirAttributes) {
    genl_request req;
    nl80211_station_request(&req, 0x1c, 9, 4, kMac.data());
    ASSERT_GE(req.len, NLMSG_HDRLEN + GENL_HDRLEN);
    nlmsghdr hdr;
    std::memcpy(&hdr, req.buf, sizeof hdr);
    EXPECT_EQ(hdr.nlmsg_len, req.len);
    EXPECT_EQ(hdr.nlmsg_type, 0x1c);
    EXPECT_EQ(hdr.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(hdr.nlmsg_seq, 9u);
    EXPECT_EQ(req.buf[NLMSG_HDRLEN], NL80211_CMD_GET_STATION);

    nl_attr table[NL80211_ATTR_MAC + 1];
    ASSERT_TRUE(nl_attrs_parse(req.buf + NLMSG_HDRLEN + GENL_HDRLEN,
                               req.len - NLMSG_HDRLEN - GENL_HDRLEN, table, NL80211_ATTR_MAC + 1));
    uint32_t ifindex = 0;
    EXPECT_TRUE(nl_attr_u32(table[NL80211_ATTR_IFINDEX], &ifindex));
    EXPECT_EQ(ifindex, 4u);
    ASSERT_EQ(table[NL80211_ATTR_MAC].len, 6u);
    EXPECT_EQ(std::memcmp(table[NL80211_ATTR_MAC].data, kMac.data(), 6), 0);

    nl80211_station_request(&req, 0x1c, 9, 4, nullptr);
    std::memcpy(&hdr, req.buf, sizeof hdr);
    EXPECT_EQ(hdr.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);

    // An attribute that does not fit leaves the request as it was.
    genl_request_init(&req, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0, 1);
    size_t before = req.len;
    EXPECT_FALSE(genl_request_put(&req, CTRL_ATTR_FAMILY_NAME, req.buf, sizeof req.buf));
    EXPECT_EQ(req.len, before);
}

TEST(FamilyReply, GivesTheId) {
    bytes reply = cat({attr(CTRL_ATTR_FAMILY_NAME, name_bytes(std::string("nl80211", 8))),
                       attr(CTRL_ATTR_FAMILY_ID, value<uint16_t>(0x1c))});
    uint16_t id = 0;
    ASSERT_EQ(genl_family_id(reply.data(), reply.size(), &id), 0);
    EXPECT_EQ(id, 0x1c);
    bytes no_id = attr(CTRL_ATTR_FAMILY_NAME, name_bytes(std::string("nl80211", 8)));
    EXPECT_EQ(genl_family_id(no_id.data(), no_id.size(), &id), -1);
}

// This machine has no wireless device: every query on an interface that is
// missing or not wireless must fail cleanly and report nothing.
TEST(LiveQueries, FailWithoutAWirelessInterface) {
    c_ptr<sta_info_list> list(static_cast<sta_info_list *>(std::calloc(1, STA_INFO_LIST_SIZE(8))));
    ASSERT_TRUE(list);
    for (const char *ifname : {"nosuchif0", "lo", "../lo", ""}) {
        SCOPED_TRACE(ifname);
        list->count = 8;
        EXPECT_EQ(quenstal_linux_wireless.get_bss_sta_info_all(ifname, list.get()), -1);
        EXPECT_EQ(list->count, 0u);
        list->count = 8;
        EXPECT_EQ(quenstal_linux_wireless.get_wds_info_all(ifname, list.get()), -1);
        EXPECT_EQ(list->count, 0u);
        sta_info info{};
        EXPECT_EQ(quenstal_linux_wireless.get_wds_info(ifname, kMac.data(), &info), -1);
        EXPECT_EQ(quenstal_linux_wireless.get_bss_sta_info(ifname, kMac.data(), &info), -1);
    }
    uint8_t peer[6];
    char ap_name[17];
    errno = 0;
    EXPECT_EQ(quenstal_linux_wireless.get_wds_peer_mac("dwds0", peer, ap_name), -1);
    EXPECT_EQ(errno, ENOTSUP);
}

} // namespace
