// nl80211 and generic netlink messages built with libmnl as the kernel
// sends them; the controller asked for families; and the calls on
// interfaces that have no wireless side.
#include "platform/linux/genl.h"
#include "platform/linux/nl80211_msg.h"
#include "platform/quenstal/backend.h"

#include "platform/c_ptr.h"

#include <gtest/gtest.h>

#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::array<uint8_t, 6> kMac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// 0x1c is 28, above NLMSG_MIN_TYPE (16), so `put` below builds a reply with this type and not a
// control message.
constexpr uint16_t kFamily = 0x1c;

// Messages built in place with libmnl, one after another as in a datagram.
struct datagram {
    alignas(nlmsghdr) char buf[1024] = {};
    // Where the next message starts. `start` does not move it, since the message is still growing
    // then; `put` does once the message is complete. Tests with one message leave it at 0.
    size_t len = 0;

    nlmsghdr *start(uint16_t type, uint32_t seq) {
        nlmsghdr *nlh = mnl_nlmsg_put_header(buf + len);
        nlh->nlmsg_type = type;
        nlh->nlmsg_seq = seq;
        return nlh;
    }
    // The interface and controller tests use this command too and still expect success, so their
    // parsers must not depend on it.
    nlmsghdr *start_genl(uint32_t seq = 0) {
        nlmsghdr *nlh = start(kFamily, seq);
        auto *genl = static_cast<genlmsghdr *>(mnl_nlmsg_put_extra_header(nlh, GENL_HDRLEN));
        genl->cmd = NL80211_CMD_NEW_STATION;
        return nlh;
    }
    // A copy of the first `size` bytes, so that a read past them is caught
    // by the address sanitizer. Messages are read up to their padding.
    std::unique_ptr<uint8_t[]> exact(size_t size) const {
        // The bytes start out unset and are then overwritten in full. `size` must not exceed the
        // 1024 bytes of `buf`.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
        std::memcpy(copy.get(), buf, size);
        return copy;
    }
    const nlmsghdr *first() const { return reinterpret_cast<const nlmsghdr *>(buf); }
};

// The low `size` bytes of `value`: an attribute of 0, 1, 2 or 4 bytes.
void put_fixed(nlmsghdr *nlh, uint16_t type, size_t size, uint32_t value) {
    // Copying from the address of `value` takes its low bytes first only on a little-endian
    // machine. With size 2, 1350 (0x0546) is copied as 46 05, which reads back as 1350.
    static_assert(std::endian::native == std::endian::little);
    mnl_attr_put(nlh, type, size, &value);
}

// The interface and MAC of a station message, then its open station info.
nlattr *station_head(nlmsghdr *nlh) {
    mnl_attr_put_u32(nlh, NL80211_ATTR_IFINDEX, 3);
    mnl_attr_put(nlh, NL80211_ATTR_MAC, kMac.size(), kMac.data());
    // The nest is left open for the caller to add to. It must be passed to mnl_attr_nest_end,
    // which writes its final length.
    return mnl_attr_nest_start(nlh, NL80211_ATTR_STA_INFO);
}

// Parses a heap copy that ends where the padded message ends. The length is taken from the header
// after the test has altered it, so a message cut by two bytes is rounded up again and keeps its
// padding.
int parse_station(const datagram &d, sta_info *info) {
    auto exact = d.exact(MNL_ALIGN(d.first()->nlmsg_len));
    return nl80211_parse_station(reinterpret_cast<const nlmsghdr *>(exact.get()), info);
}

struct fixed_attr {
    uint16_t type;
    // 0 makes an attribute without payload, as the kernel uses for flags.
    size_t size;
    uint32_t value;
};

// Bitrates arrive in units of 100 kbit/s and are expected in kbit/s, so 540 becomes 54000. The
// mode follows from which MCS attribute is there, not from the rate: a lone MCS still gives HT
// with rate 0.
TEST(NetlinkStation, RateInfoGivesRateAndMode) {
    struct rate_case {
        const char *label;
        std::vector<fixed_attr> rate_info;
        uint32_t phymode;
        int32_t phyrate;
    };
    const fixed_attr mcs{NL80211_RATE_INFO_MCS, 1, 7};
    // Two rows reach past 16 bits: 96078 and 70000 fit the 32-bit attribute alone. In the row with
    // both attributes the 16-bit one comes first, so taking the first found would give 6553500. A
    // bitrate of the wrong size, or one whose product does not fit phyrate, counts as no rate and
    // does not spoil the message: the largest that fits is 21474836, as 2147483600 is below the
    // int32_t limit.
    const rate_case cases[] = {
        {"legacy", {{NL80211_RATE_INFO_BITRATE, 2, 540}}, 0, 54000},
        {"HT",
         {{NL80211_RATE_INFO_BITRATE, 2, 1350}, mcs, {NL80211_RATE_INFO_40_MHZ_WIDTH, 0, 0}},
         3,
         135000},
        {"VHT",
         {{NL80211_RATE_INFO_BITRATE32, 4, 8667},
          {NL80211_RATE_INFO_BITRATE, 2, 8667},
          {NL80211_RATE_INFO_VHT_MCS, 1, 9},
          {NL80211_RATE_INFO_VHT_NSS, 1, 2}},
         7,
         866700},
        {"HE above 16 bits",
         {{NL80211_RATE_INFO_BITRATE32, 4, 96078}, {NL80211_RATE_INFO_HE_MCS, 1, 11}},
         8,
         9607800},
        {"EHT",
         {{NL80211_RATE_INFO_BITRATE32, 4, 24019}, {NL80211_RATE_INFO_EHT_MCS, 1, 13}},
         9,
         2401900},
        {"32-bit rate wins over 16-bit",
         {{NL80211_RATE_INFO_BITRATE, 2, 65535}, {NL80211_RATE_INFO_BITRATE32, 4, 70000}, mcs},
         3,
         7000000},
        {"no bitrate", {mcs}, 3, 0},
        {"bitrate of the wrong size", {{NL80211_RATE_INFO_BITRATE, 1, 54}}, 0, 0},
        {"rate too large for kbit/s", {{NL80211_RATE_INFO_BITRATE32, 4, ~0u}}, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        datagram d;
        nlmsghdr *nlh = d.start_genl();
        nlattr *sta = station_head(nlh);
        // The signal travels as one byte, here 195, and has to be read as signed to come back as
        // -61.
        mnl_attr_put_u8(nlh, NL80211_STA_INFO_SIGNAL, static_cast<uint8_t>(-61));
        nlattr *rate = mnl_attr_nest_start(nlh, NL80211_STA_INFO_TX_BITRATE);
        for (const auto &a : c.rate_info)
            put_fixed(nlh, a.type, a.size, a.value);
        mnl_attr_nest_end(nlh, rate);
        mnl_attr_nest_end(nlh, sta);

        sta_info info;
        // The filler shows up any checked field the parser leaves alone. The empty `ifname` below
        // depends on it, as the parser has to clear a name that it does not fill in.
        std::memset(&info, 0xee, sizeof info);
        ASSERT_EQ(parse_station(d, &info), 0);
        EXPECT_EQ(info.phymode, c.phymode);
        EXPECT_EQ(info.phyrate, c.phyrate);
        EXPECT_EQ(info.rssi, -61);
        EXPECT_EQ(info.link_up, 1);
        EXPECT_EQ(std::memcmp(info.mac, kMac.data(), 6), 0);
        EXPECT_EQ(info.ifname[0], '\0');
    }
}

// Missing rate and signal are no error and read as 0. The 10 ms of inactivity are far below the
// limit, so the link stays up.
TEST(NetlinkStation, StationWithoutRateOrSignal) {
    datagram d;
    nlmsghdr *nlh = d.start_genl();
    nlattr *sta = station_head(nlh);
    mnl_attr_put_u32(nlh, NL80211_STA_INFO_INACTIVE_TIME, 10);
    mnl_attr_nest_end(nlh, sta);
    sta_info info;
    ASSERT_EQ(parse_station(d, &info), 0);
    EXPECT_EQ(info.phyrate, 0);
    EXPECT_EQ(info.phymode, 0u);
    EXPECT_EQ(info.rssi, 0);
    EXPECT_EQ(info.link_up, 1);
}

// The kernel's flags and inactive time decide whether the peer is there.
TEST(NetlinkStation, FlagsAndInactivityGiveTheLinkState) {
    // The enumerators are bit numbers, so they are shifted into masks.
    constexpr uint32_t assoc = 1u << NL80211_STA_FLAG_ASSOCIATED;
    constexpr uint32_t auth = 1u << NL80211_STA_FLAG_AUTHORIZED;
    constexpr uint32_t wmm = 1u << NL80211_STA_FLAG_WME;
    struct link_case {
        const char *label;
        bool has_flags;
        // Two masks: first the flags the kernel reports on, then those of them that are set.
        nl80211_sta_flag_update flags;
        bool has_inactive;
        uint32_t inactive_ms;
        uint8_t link_up;
    };
    // A flag counts against the station only if it is in the first mask and not in the second.
    // {assoc | auth, assoc} reports authorization as missing, so the link is down; {wmm, 0} says
    // nothing about either flag, so it stays up. For inactivity the limit itself already counts as
    // gone: 299999 ms is up, 300000 ms is down.
    const link_case cases[] = {
        {"neither", false, {}, false, 0, 1},
        {"associated and authorized", true, {assoc | auth | wmm, assoc | auth}, true, 10, 1},
        {"not authorized", true, {assoc | auth, assoc}, false, 0, 0},
        {"not associated", true, {assoc | auth, auth}, false, 0, 0},
        {"flags the kernel did not report", true, {wmm, 0}, false, 0, 1},
        {"inactive just below the limit", false, {}, true, NL80211_STATION_INACTIVE_MS - 1, 1},
        {"inactive at the limit", false, {}, true, NL80211_STATION_INACTIVE_MS, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        datagram d;
        nlmsghdr *nlh = d.start_genl();
        nlattr *sta = station_head(nlh);
        // The has_ fields keep an attribute that is absent apart from one that is present with
        // value 0.
        if (c.has_flags)
            mnl_attr_put(nlh, NL80211_STA_INFO_STA_FLAGS, sizeof c.flags, &c.flags);
        if (c.has_inactive)
            mnl_attr_put_u32(nlh, NL80211_STA_INFO_INACTIVE_TIME, c.inactive_ms);
        mnl_attr_nest_end(nlh, sta);
        sta_info info;
        ASSERT_EQ(parse_station(d, &info), 0);
        EXPECT_EQ(info.link_up, c.link_up);
    }
}

// A whole station message whose last attribute is its station info.
nlattr *good_station(nlmsghdr *nlh) {
    nlattr *sta = station_head(nlh);
    mnl_attr_put_u8(nlh, NL80211_STA_INFO_SIGNAL, static_cast<uint8_t>(-40));
    nlattr *rate = mnl_attr_nest_start(nlh, NL80211_STA_INFO_TX_BITRATE);
    mnl_attr_put_u16(nlh, NL80211_RATE_INFO_BITRATE, 540);
    mnl_attr_nest_end(nlh, rate);
    mnl_attr_nest_end(nlh, sta);
    // Returned closed, so that a case can still falsify its length in place.
    return sta;
}

TEST(NetlinkStation, MalformedMessagesAreRefused) {
    struct bad_case {
        const char *label;
        // A plain function pointer, which the lambdas below convert to because they capture
        // nothing.
        void (*build)(nlmsghdr *nlh);
    };
    // Each row breaks one thing, and the expected answer is the same for all: -1 with EBADMSG.
    // Besides damaged lengths, the rows cover messages that are well formed but lack the MAC or
    // the station info, or have a MAC of the wrong size.
    const bad_case cases[] = {
        {"station info past the end", [](nlmsghdr *nlh) { good_station(nlh)->nla_len += 4; }},
        {"cut inside an attribute",
         [](nlmsghdr *nlh) {
             good_station(nlh);
             // The nests count the padding of their last attribute in their length, so with two
             // bytes gone the station info claims more than the message holds.
             nlh->nlmsg_len -= 2;
         }},
        {"cut inside a header",
         [](nlmsghdr *nlh) {
             good_station(nlh);
             // Leaves 2 bytes after the generic header, less than the 4 of an attribute header.
             nlh->nlmsg_len = mnl_nlmsg_size(GENL_HDRLEN) + 2;
         }},
        {"no generic header", [](nlmsghdr *nlh) { nlh->nlmsg_len = mnl_nlmsg_size(2); }},
        {"rate past its nest",
         [](nlmsghdr *nlh) {
             nlattr *sta = station_head(nlh);
             nlattr *rate = mnl_attr_nest_start(nlh, NL80211_STA_INFO_TX_BITRATE);
             mnl_attr_put_u16(nlh, NL80211_RATE_INFO_BITRATE, 540);
             mnl_attr_nest_end(nlh, rate);
             // The bitrate claims the signal that follows its nest.
             reinterpret_cast<nlattr *>(mnl_attr_get_payload(rate))->nla_len = 12;
             // The rate nest has 8 bytes of payload and its bitrate now claims 12. This attribute
             // supplies the missing 4, so the claim stays inside both the station info and the
             // message, and only a check against the end of the rate nest can find it.
             mnl_attr_put_u8(nlh, NL80211_STA_INFO_SIGNAL, static_cast<uint8_t>(-40));
             mnl_attr_nest_end(nlh, sta);
         }},
        {"no MAC",
         [](nlmsghdr *nlh) {
             nlattr *sta = mnl_attr_nest_start(nlh, NL80211_ATTR_STA_INFO);
             mnl_attr_put_u8(nlh, NL80211_STA_INFO_SIGNAL, 1);
             mnl_attr_nest_end(nlh, sta);
         }},
        {"short MAC",
         [](nlmsghdr *nlh) {
             // Five bytes: copying the usual six would take in a byte of padding and give a wrong
             // address without any error.
             mnl_attr_put(nlh, NL80211_ATTR_MAC, 5, kMac.data());
             nlattr *sta = mnl_attr_nest_start(nlh, NL80211_ATTR_STA_INFO);
             mnl_attr_nest_end(nlh, sta);
         }},
        {"no station info",
         [](nlmsghdr *nlh) { mnl_attr_put(nlh, NL80211_ATTR_MAC, kMac.size(), kMac.data()); }},
        {"attribute length below its header",
         [](nlmsghdr *nlh) {
             mnl_attr_put_u16(nlh, NL80211_ATTR_MAC, 0);
             // A length of 2 is less than the attribute's own header of 4, so subtracting the
             // header from it would give a negative payload size.
             static_cast<nlattr *>(mnl_nlmsg_get_payload_offset(nlh, GENL_HDRLEN))->nla_len = 2;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        datagram d;
        c.build(d.start_genl());
        sta_info info;
        // Cleared so that the value checked below comes from this row and not from the one before.
        errno = 0;
        EXPECT_EQ(parse_station(d, &info), -1);
        EXPECT_EQ(errno, EBADMSG);
    }
}

TEST(NetlinkInterface, ReadsIndexWiphyTypeAndName) {
    // The payload length is passed apart from the text, so that a case can leave out the
    // terminator or put bytes after it.
    auto parse = [](const char *name, size_t len, nl80211_interface *iface) {
        datagram d;
        nlmsghdr *nlh = d.start_genl();
        mnl_attr_put_u32(nlh, NL80211_ATTR_IFINDEX, 7);
        mnl_attr_put(nlh, NL80211_ATTR_IFNAME, len, name);
        mnl_attr_put_u32(nlh, NL80211_ATTR_WIPHY, 1);
        mnl_attr_put_u32(nlh, NL80211_ATTR_IFTYPE, NL80211_IFTYPE_AP_VLAN);
        auto exact = d.exact(MNL_ALIGN(nlh->nlmsg_len));
        return nl80211_parse_interface(reinterpret_cast<const nlmsghdr *>(exact.get()), iface);
    };
    nl80211_interface iface;
    // Eight characters and the terminator make 9.
    ASSERT_EQ(parse("wl0.sta1", 9, &iface), 0);
    EXPECT_EQ(iface.ifindex, 7u);
    EXPECT_EQ(iface.wiphy, 1u);
    EXPECT_EQ(iface.iftype, static_cast<uint32_t>(NL80211_IFTYPE_AP_VLAN));
    EXPECT_STREQ(iface.name, "wl0.sta1");

    // Names the interface record cannot hold whole, or that are not one string.
    struct name_case {
        const char *text;
        size_t len;
    };
    // In turn: no terminator; 16 characters and a terminator, one byte more than IFNAMSIZ; a
    // terminator in the middle; no payload at all; and an empty string, which has its terminator
    // but names nothing.
    for (const auto &c : {name_case{"wl0", 3}, name_case{"abcdefghijklmnop", 17},
                          name_case{"a\0b", 4}, name_case{"", 0}, name_case{"", 1}}) {
        SCOPED_TRACE(c.text);
        errno = 0;
        EXPECT_EQ(parse(c.text, c.len, &iface), -1);
        EXPECT_EQ(errno, EBADMSG);
    }
}

// hostapd's per-station interface: the BSS's MAC and the 4-address flag.
TEST(NetlinkInterface, ReadsMacAndFourAddressFlag) {
    struct extra_case {
        const char *label;
        // A length of 0 leaves the attribute out of the message.
        size_t mac_len;
        size_t flag_len;
        uint8_t flag;
        int result;
        bool four_address;
    };
    // The flag is a byte whose value matters, not its presence: present with 0 it reads as false.
    // Both attributes may be missing, but one with a wrong size makes the whole message fail.
    const extra_case cases[] = {
        {"neither", 0, 0, 0, 0, false},
        {"MAC and flag set", 6, 1, 1, 0, true},
        {"flag clear", 6, 1, 0, 0, false},
        {"short MAC", 5, 0, 0, -1, false},
        {"flag of the wrong size", 6, 4, 1, -1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        datagram d;
        nlmsghdr *nlh = d.start_genl();
        mnl_attr_put_u32(nlh, NL80211_ATTR_IFINDEX, 8);
        mnl_attr_put_strz(nlh, NL80211_ATTR_IFNAME, "dwds0.sta1");
        mnl_attr_put_u32(nlh, NL80211_ATTR_WIPHY, 0);
        mnl_attr_put_u32(nlh, NL80211_ATTR_IFTYPE, NL80211_IFTYPE_AP_VLAN);
        if (c.mac_len)
            mnl_attr_put(nlh, NL80211_ATTR_MAC, c.mac_len, kMac.data());
        if (c.flag_len)
            put_fixed(nlh, NL80211_ATTR_4ADDR, c.flag_len, c.flag);
        auto exact = d.exact(MNL_ALIGN(nlh->nlmsg_len));
        nl80211_interface iface;
        ASSERT_EQ(nl80211_parse_interface(reinterpret_cast<const nlmsghdr *>(exact.get()), &iface),
                  c.result);
        if (c.result < 0) {
            EXPECT_EQ(errno, EBADMSG);
            // After a refusal the contents of `iface` are not promised, so they are not looked at.
            continue;
        }
        EXPECT_EQ(iface.four_address, c.four_address);
        // Stays zero for a message without a MAC. `iface` had no value before the call, so the
        // parser itself must write those zeros.
        std::array<uint8_t, 6> want{};
        if (c.mac_len == 6)
            want = kMac;
        EXPECT_EQ(std::memcmp(iface.mac, want.data(), 6), 0);
    }
}

// The sequence number and port id the walk is told to expect. The numbers themselves are
// arbitrary; the rows below vary from them.
constexpr uint32_t kSeq = 41;
constexpr uint32_t kPort = 7000;

// The interface index of each reply, 0 for one unread; the callback fails
// on reply `fail_at`.
struct walk_result {
    std::vector<uint32_t> replies;
    int fail_at = -1;
};

int record_reply(const nlmsghdr *nlh, void *data) {
    auto *result = static_cast<walk_result *>(data);
    // Like the back end's own callbacks, this one skips what it cannot read.
    const nlattr *table[NL80211_ATTR_IFINDEX + 1];
    // Stays 0 when the message cannot be parsed or has no index, which is what marks a reply as
    // unread.
    uint32_t ifindex = 0;
    if (genl_parse(nlh, table, NL80211_ATTR_IFINDEX) == 0)
        genl_attr_read(table[NL80211_ATTR_IFINDEX], &ifindex);
    result->replies.push_back(ifindex);
    // The reply was stored just above, so the size less one is its own position, counted from 0. A
    // `fail_at` of -1 never matches. The failing reply is therefore in the list as well.
    if (static_cast<int>(result->replies.size()) - 1 == result->fail_at) {
        errno = ENOMEM;
        return MNL_CB_ERROR;
    }
    return MNL_CB_OK;
}

// One message of a datagram: a reply with an interface index of `value`,
// or an error or NLMSG_DONE with the error `value`. A `len` given replaces
// the message's length once it is built.
struct message {
    uint16_t type;
    uint32_t seq;
    int32_t value;
    // 0 keeps the length libmnl wrote.
    uint32_t len = 0;
    // 0 is the kernel's own port id, and the walk accepts it.
    uint32_t pid = 0;
};

void put(datagram &d, const message &m) {
    // Types below NLMSG_MIN_TYPE are netlink's control messages, which have no generic header.
    bool is_reply = m.type >= NLMSG_MIN_TYPE;
    nlmsghdr *nlh = is_reply ? d.start_genl(m.seq) : d.start(m.type, m.seq);
    if (is_reply)
        mnl_attr_put_u32(nlh, NL80211_ATTR_IFINDEX, static_cast<uint32_t>(m.value));
    else if (m.type == NLMSG_DONE)
        *static_cast<int32_t *>(mnl_nlmsg_put_extra_header(nlh, 4)) = m.value;
    else if (m.type == NLMSG_ERROR)
        static_cast<nlmsgerr *>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr)))->error = m.value;
    nlh->nlmsg_pid = m.pid;
    // The length has to be saved before it is overwritten, as it tells how many bytes really
    // exist.
    uint32_t built = nlh->nlmsg_len;
    if (m.len)
        nlh->nlmsg_len = m.len;
    // Advances by the smaller of the true and the stated length. A reply is 28 bytes, so one
    // claiming 100 still adds 28 and runs past the end of the datagram; one claiming 15 adds 16
    // after rounding, enough for the header to be read and its length found too short.
    d.len += MNL_ALIGN(std::min(built, nlh->nlmsg_len));
}

// Runs the walk over whole datagrams and compares its verdict, the replies handed to the callback
// and, for failures, errno.
TEST(NetlinkReplyWalk, EndsOnDoneAcknowledgementOrError) {
    constexpr uint32_t kOther = kSeq - 1;
    struct walk_case {
        const char *label;
        std::vector<message> datagram;
        genl_walk result;
        std::vector<uint32_t> replies;
        int error;
    };
    // Errors arrive as negative errno values; INT32_MIN cannot be negated, so it becomes EPROTO.
    // An error of 0 is an acknowledgement and ends the walk like NLMSG_DONE. Messages with another
    // sequence number are passed over even when they are errors or ends of a dump. In the rows
    // with a bad length in the second message the good first reply is not delivered either, so the
    // lengths must be checked throughout before the callback first runs.
    const walk_case cases[] = {
        {"part of a dump", {{kFamily, kSeq, 1}, {kFamily, kSeq, 2}}, genl_walk::more, {1, 2}, 0},
        {"end of a dump", {{kFamily, kSeq, 1}, {NLMSG_DONE, kSeq, 0}}, genl_walk::done, {1}, 0},
        {"dump that failed part-way", {{NLMSG_DONE, kSeq, -EINTR}}, genl_walk::failed, {}, EINTR},
        {"reply and acknowledgement",
         {{kFamily, kSeq, 1}, {NLMSG_ERROR, kSeq, 0}},
         genl_walk::done,
         {1},
         0},
        {"error", {{NLMSG_ERROR, kSeq, -ENODEV}}, genl_walk::failed, {}, ENODEV},
        {"error of no errno", {{NLMSG_ERROR, kSeq, INT32_MIN}}, genl_walk::failed, {}, EPROTO},
        {"other request's messages are skipped",
         {{kFamily, kOther, 1},
          {NLMSG_ERROR, kOther, -ENODEV},
          {NLMSG_DONE, kOther, 0},
          {kFamily, kSeq, 2}},
         genl_walk::more,
         {2},
         0},
        {"another port's message",
         {{kFamily, kSeq, 1, 0, kPort + 1}},
         genl_walk::failed,
         {},
         ESRCH},
        {"message longer than the datagram",
         {{kFamily, kSeq, 1, 100}},
         genl_walk::failed,
         {},
         EBADMSG},
        {"length with its top bit set",
         {{kFamily, kSeq, 1, 0x80000010}},
         genl_walk::failed,
         {},
         EBADMSG},
        {"length that wraps a pointer",
         {{kFamily, kSeq, 1}, {kFamily, kSeq, 2, 0xFFFFFFF0}},
         genl_walk::failed,
         {},
         EBADMSG},
        {"header cut short",
         {{kFamily, kSeq, 1}, {kFamily, kSeq, 2, NLMSG_HDRLEN - 1}},
         genl_walk::failed,
         {},
         EBADMSG},
        {"no generic header",
         {{kFamily, kSeq, 1, NLMSG_HDRLEN + 2}},
         genl_walk::failed,
         {},
         EBADMSG},
        {"short error message",
         {{NLMSG_ERROR, kSeq, 0, NLMSG_HDRLEN}},
         genl_walk::failed,
         {},
         EBADMSG},
        {"overrun", {{NLMSG_OVERRUN, kSeq, 0}}, genl_walk::failed, {}, EBADMSG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        datagram d;
        for (const auto &m : c.datagram)
            put(d, m);
        // The copy is exactly as long as the datagram, so following an overstated length would
        // read outside the allocation.
        auto exact = d.exact(d.len);
        walk_result result;
        errno = 0;
        EXPECT_EQ(genl_reply_walk(exact.get(), d.len, kSeq, kPort, record_reply, &result),
                  c.result);
        EXPECT_EQ(result.replies, c.replies);
        if (c.result == genl_walk::failed) {
            EXPECT_EQ(errno, c.error);
        }
    }

    // The callback's failure ends the walk at once.
    datagram d;
    put(d, {kFamily, kSeq, 1});
    put(d, {kFamily, kSeq, 2});
    walk_result result;
    // Fails on the first reply. The second is valid and waiting, so its absence from the list
    // shows that the walk stopped there.
    result.fail_at = 0;
    EXPECT_EQ(genl_reply_walk(d.buf, d.len, kSeq, kPort, record_reply, &result), genl_walk::failed);
    EXPECT_EQ(result.replies, std::vector<uint32_t>{1});
}

TEST(NetlinkRequest, CarriesItsAttributes) {
    // The requests are built inside this object, one over the other, so `nlh` and the table
    // entries are good only until the next request is built.
    genl_request req;
    const nlmsghdr *nlh = nl80211_station_request(&req, kFamily, 4, kMac.data());
    EXPECT_EQ(static_cast<const void *>(nlh), req.buf);
    EXPECT_EQ(nlh->nlmsg_type, kFamily);
    // One station is asked for with an acknowledgement, a dump without: NLMSG_DONE ends the dump.
    // These are the two ways in which the reply walk finishes successfully.
    EXPECT_EQ(nlh->nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    auto *genl = static_cast<const genlmsghdr *>(mnl_nlmsg_get_payload(nlh));
    EXPECT_EQ(genl->cmd, NL80211_CMD_GET_STATION);
    EXPECT_EQ(genl->version, 1);

    // Indexed by attribute type, hence one more entry than the highest type wanted.
    const nlattr *table[NL80211_ATTR_MAC + 1];
    ASSERT_EQ(genl_parse(nlh, table, NL80211_ATTR_MAC), 0);
    ASSERT_TRUE(table[NL80211_ATTR_IFINDEX]);
    EXPECT_EQ(mnl_attr_get_u32(table[NL80211_ATTR_IFINDEX]), 4u);
    ASSERT_TRUE(table[NL80211_ATTR_MAC]);
    ASSERT_EQ(mnl_attr_get_payload_len(table[NL80211_ATTR_MAC]), 6u);
    EXPECT_EQ(std::memcmp(mnl_attr_get_payload(table[NL80211_ATTR_MAC]), kMac.data(), 6), 0);

    // Without a MAC the same function asks for a dump, and the attribute must be missing
    // altogether rather than sent as zeros.
    nlh = nl80211_station_request(&req, kFamily, 4, nullptr);
    EXPECT_EQ(nlh->nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
    ASSERT_EQ(genl_parse(nlh, table, NL80211_ATTR_MAC), 0);
    EXPECT_FALSE(table[NL80211_ATTR_MAC]);

    nlh = nl80211_interface_request(&req, kFamily);
    EXPECT_EQ(nlh->nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(static_cast<const genlmsghdr *>(mnl_nlmsg_get_payload(nlh))->cmd,
              NL80211_CMD_GET_INTERFACE);
    // 16 bytes of netlink header and 4 of generic header: no interface is named, which makes the
    // dump cover them all.
    EXPECT_EQ(nlh->nlmsg_len, mnl_nlmsg_size(GENL_HDRLEN));
}

TEST(NetlinkFamily, ReplyGivesTheId) {
    struct family_case {
        const char *label;
        size_t id_size; // 0: no id
        int result;
    };
    // The id must be exactly 16 bits wide. One of 4 bytes is refused although its value would fit.
    for (const auto &c : {family_case{"id", 2, 0}, family_case{"no id", 0, -1},
                          family_case{"id of the wrong size", 4, -1}}) {
        SCOPED_TRACE(c.label);
        datagram d;
        nlmsghdr *nlh = d.start_genl();
        mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, "nl80211");
        if (c.id_size)
            put_fixed(nlh, CTRL_ATTR_FAMILY_ID, c.id_size, 0x1c);
        // Starts at 0 so that the check below can tell that a failed call wrote nothing to it.
        uint16_t id = 0;
        errno = 0;
        ASSERT_EQ(genl_family_id(nlh, &id), c.result);
        EXPECT_EQ(id, c.result == 0 ? 0x1c : 0);
        EXPECT_EQ(errno, c.result == 0 ? 0 : EBADMSG);
    }
}

// The kernel's own controller answers for the families it has; what another
// process sends to our port is no answer.
TEST(NetlinkFamily, ResolvedByTheKernel) {
    nl_socket nl = nl_open(NETLINK_GENERIC);
    if (!nl && errno == EPROTONOSUPPORT)
        GTEST_SKIP() << "no generic netlink here (qemu-user passes only rtnetlink through)";
    // A second socket plays the other process and sends to the port of the first.
    nl_socket other = nl_open(NETLINK_GENERIC);
    ASSERT_TRUE(nl && other) << std::strerror(errno);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = mnl_socket_get_portid(nl.get());
    // Shorter than a netlink header. It is queued before the request is sent, so it lies ahead of
    // the kernel's answer when genl_resolve starts to read.
    const char garbage[3] = {1, 2, 3};
    ASSERT_EQ(::sendto(mnl_socket_get_fd(other.get()), garbage, sizeof garbage, 0,
                       reinterpret_cast<const sockaddr *>(&to), sizeof to),
              3)
        << std::strerror(errno);
    uint16_t id = 0;
    // The controller is a family itself, with the fixed id GENL_ID_CTRL, so the expected answer
    // does not depend on the drivers loaded.
    ASSERT_EQ(genl_resolve(nl.get(), "nlctrl", &id), 0) << std::strerror(errno);
    EXPECT_EQ(id, GENL_ID_CTRL);
    errno = 0;
    // The same socket goes on being used, so the earlier exchanges must not have left an unread
    // message that would be taken for this answer.
    EXPECT_EQ(genl_resolve(nl.get(), "trelmo-none", &id), -1);
    EXPECT_EQ(errno, ENOENT);
    // 200 characters cannot fit a generic netlink family name, whose limit is 16 bytes with the
    // terminator; the error differs from that for an unknown family.
    EXPECT_EQ(genl_resolve(nl.get(), std::string(200, 'a').c_str(), &id), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// This machine has no wireless device: every query on an interface that is
// missing or not wireless must fail cleanly and report nothing.
TEST(NetlinkLive, FailWithoutAWirelessInterface) {
    c_ptr<sta_info_list> list(static_cast<sta_info_list *>(std::calloc(1, STA_INFO_LIST_SIZE(8))));
    ASSERT_TRUE(list);
    // A missing interface, one without a wireless side, a name that would leave its directory if
    // put into a path, and an empty name.
    for (const char *ifname : {"nosuchif0", "lo", "../lo", ""}) {
        SCOPED_TRACE(ifname);
        // Set to 8 again before each list call, so that the 0 expected afterwards must come from
        // the failing call and a caller who ignores the result finds an empty list.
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
    // Only a 4-address AP_VLAN interface has a DWDS peer.
    uint8_t peer[6];
    char ap_name[17];
    for (const char *ifname : {"dwds0", "lo", "../lo", ""}) {
        SCOPED_TRACE(ifname);
        EXPECT_EQ(quenstal_linux_wireless.get_wds_peer_mac(ifname, peer, ap_name), -1);
    }
}

} // namespace
