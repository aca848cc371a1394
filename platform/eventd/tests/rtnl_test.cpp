// Parsing of link messages as the kernel sends them, built with libmnl.
#include "platform/eventd/rtnl.h"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One message in a buffer of its own, built attribute by attribute.
class LinkMessage {
  public:
    // The link header has to go in before any attribute, because libmnl appends each piece at the
    // current end of the message and raises nlmsg_len as it goes.
    LinkMessage(uint16_t type, uint8_t family, int32_t ifindex) {
        nlh_ = mnl_nlmsg_put_header(buf_);
        nlh_->nlmsg_type = type;
        auto ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh_, sizeof(ifinfomsg)));
        ifi->ifi_family = family;
        ifi->ifi_index = ifindex;
    }
    LinkMessage &name(const char *name) {
        // The strz form puts the closing NUL into the attribute; the parser refuses a name without
        // it.
        mnl_attr_put_strz(nlh_, IFLA_IFNAME, name);
        return *this;
    }
    LinkMessage &master(uint32_t ifindex) {
        mnl_attr_put_u32(nlh_, IFLA_MASTER, ifindex);
        return *this;
    }
    // The bridge's port attributes, as the kernel nests them.
    LinkMessage &protinfo(uint8_t state, uint16_t cost = 100) {
        nlattr *nest = mnl_attr_nest_start(nlh_, IFLA_PROTINFO);
        // The cost goes in ahead of the state, so the parser has to step over an attribute it does
        // not need to reach the one it does.
        mnl_attr_put_u16(nlh_, IFLA_BRPORT_COST, cost);
        mnl_attr_put_u8(nlh_, IFLA_BRPORT_STATE, state);
        mnl_attr_nest_end(nlh_, nest);
        return *this;
    }
    // Adds a payload of any size under any type, for attributes that the other builders cannot get
    // wrong.
    LinkMessage &raw(uint16_t type, const void *data, size_t len) {
        mnl_attr_put(nlh_, type, len, data);
        return *this;
    }
    nlmsghdr *nlh() { return nlh_; }
    // The message's own length is passed as the buffer's length as well. A test in which the two
    // must differ calls rtnl_parse_link itself.
    int parse(rtnl_link *link) { return rtnl_parse_link(buf_, nlh_->nlmsg_len, link); }

  private:
    // Aligned because the bytes are used as a nlmsghdr. The put calls used here do not check the
    // room left, so a message must stay within the 1024 bytes.
    alignas(nlmsghdr) char buf_[1024] = {};
    nlmsghdr *nlh_;
};

TEST(RtnlParse, BridgePortMessage) {
    LinkMessage m(RTM_NEWLINK, AF_BRIDGE, 12);
    m.name("wl0").master(10).protinfo(3);
    rtnl_link link;
    ASSERT_EQ(m.parse(&link), 0);
    EXPECT_EQ(link.type, RTM_NEWLINK);
    EXPECT_EQ(link.family, AF_BRIDGE);
    EXPECT_EQ(link.ifindex, 12);
    EXPECT_STREQ(link.name, "wl0");
    EXPECT_EQ(link.master, 10);
    EXPECT_EQ(link.stp_state, 3);
}

// An absent attribute is no error. The state has to default to -1, since 0 is a state that a port
// can really have.
TEST(RtnlParse, MissingAttributesLeaveDefaults) {
    LinkMessage m(RTM_DELLINK, AF_UNSPEC, 7);
    rtnl_link link;
    ASSERT_EQ(m.parse(&link), 0);
    EXPECT_EQ(link.type, RTM_DELLINK);
    EXPECT_STREQ(link.name, "");
    EXPECT_EQ(link.master, 0);
    EXPECT_EQ(link.stp_state, -1);
}

// The same attributes as in BridgePortMessage, with only the family changed: the nest is read as
// bridge port data for AF_BRIDGE alone.
TEST(RtnlParse, ProtinfoOfOtherFamiliesIsNotAPortState) {
    LinkMessage m(RTM_NEWLINK, AF_UNSPEC, 12);
    m.name("wl0").master(10).protinfo(3);
    rtnl_link link;
    ASSERT_EQ(m.parse(&link), 0);
    EXPECT_EQ(link.stp_state, -1);
}

TEST(RtnlParse, ProtinfoWithoutStateLeavesItUnknown) {
    LinkMessage m(RTM_NEWLINK, AF_BRIDGE, 12);
    // Nested by hand, because protinfo() always adds a state.
    nlattr *nest = mnl_attr_nest_start(m.nlh(), IFLA_PROTINFO);
    mnl_attr_put_u16(m.nlh(), IFLA_BRPORT_COST, 5);
    mnl_attr_nest_end(m.nlh(), nest);
    rtnl_link link;
    ASSERT_EQ(m.parse(&link), 0);
    EXPECT_EQ(link.stp_state, -1);
}

TEST(RtnlParse, RefusesMalformedMessages) {
    rtnl_link link;
    // A marker for the check at the end: the refused parses that share this record must not write
    // to it, not even the fields read before the error was found.
    link.ifindex = 99;

    LinkMessage whole(RTM_NEWLINK, AF_BRIDGE, 12);
    whole.name("wl0").master(10).protinfo(3);
    // The length is 68: 16 for the netlink header, 16 for ifinfomsg, 8 each for name and master,
    // and 20 for the nest. Cuts at 32, 40 and 48 therefore parse, and the other lengths below 68
    // are refused.
    uint32_t len = whole.nlh()->nlmsg_len;
    // Cut at every length short of the whole message: within the header,
    // within an attribute header, within an attribute's data.
    for (uint32_t cut = 0; cut < len; cut++) {
        LinkMessage m(RTM_NEWLINK, AF_BRIDGE, 12);
        m.name("wl0").master(10).protinfo(3);
        // Set after building, so the bytes behind the cut are still in the buffer. A parser that
        // ignored the length would find them and succeed.
        m.nlh()->nlmsg_len = cut;
        rtnl_link out;
        int r = m.parse(&out);
        // Cuts on an attribute boundary are whole messages with fewer
        // attributes; the rest must be refused.
        bool boundary = cut >= NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg)) &&
                        (cut == NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg)) ||
                         cut == NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg)) + 8 ||
                         cut == NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg)) + 16);
        EXPECT_EQ(r, boundary ? 0 : -1) << "cut at " << cut;
    }

    // The buffer holds less than the header claims: a byte less, or by a
    // length that is negative as an int or moves a pointer by about 4 GiB.
    EXPECT_EQ(rtnl_parse_link(whole.nlh(), len - 1, &link), -1);
    for (uint32_t claimed : {0x80000010u, 0xFFFFFFF0u}) {
        LinkMessage m(RTM_NEWLINK, AF_BRIDGE, 12);
        m.name("wl0").master(10).protinfo(3);
        m.nlh()->nlmsg_len = claimed;
        // The true 68 bytes are passed as the buffer's length, so the claim has to be compared
        // with it as an unsigned number before it is used.
        EXPECT_EQ(rtnl_parse_link(m.nlh(), len, &link), -1) << "length " << claimed;
    }

    struct bad {
        const char *what;
        uint16_t type;
        const void *data;
        size_t len;
    };
    const uint16_t short_master = 1;
    const char unterminated[4] = {'w', 'l', '0', 'x'};
    const char long_name[] = "abcdefghijklmnop"; // 16 characters: one too many
    // Sizes count the NUL, so the long name takes 17 bytes where 16 fit. The empty name is an
    // attribute that holds just the NUL: it is refused, although a message with no name attribute
    // at all is accepted.
    const bad cases[] = {
        {"master of two bytes", IFLA_MASTER, &short_master, sizeof short_master},
        {"name without NUL", IFLA_IFNAME, unterminated, sizeof unterminated},
        {"name too long", IFLA_IFNAME, long_name, sizeof long_name},
        {"empty name", IFLA_IFNAME, "", 1},
    };
    for (const bad &c : cases) {
        LinkMessage m(RTM_NEWLINK, AF_BRIDGE, 12);
        m.raw(c.type, c.data, c.len);
        EXPECT_EQ(m.parse(&link), -1) << c.what;
    }

    // A nested attribute whose inner length runs past the nest.
    LinkMessage nested(RTM_NEWLINK, AF_BRIDGE, 12);
    nlattr *nest = mnl_attr_nest_start(nested.nlh(), IFLA_PROTINFO);
    // The end of the payload is where the next attribute will start, so this points at the state
    // attribute once it is put.
    nlattr *inner = static_cast<nlattr *>(mnl_nlmsg_get_payload_tail(nested.nlh()));
    mnl_attr_put_u8(nested.nlh(), IFLA_BRPORT_STATE, 3);
    // The nest is only 12 bytes long, 4 for its header and 8 for the padded state, so 64 runs far
    // past it. Ending the nest measures from the end of the message and not from this field, so
    // the outer length stays right and only the inner check can refuse.
    inner->nla_len = 64;
    mnl_attr_nest_end(nested.nlh(), nest);
    EXPECT_EQ(nested.parse(&link), -1);

    LinkMessage other(RTM_NEWADDR, AF_BRIDGE, 12);
    EXPECT_EQ(other.parse(&link), -1) << "not a link message";
    LinkMessage no_index(RTM_NEWLINK, AF_BRIDGE, 0);
    EXPECT_EQ(no_index.parse(&link), -1) << "no interface index";

    EXPECT_EQ(link.ifindex, 99) << "a refused message leaves the record alone";
}

constexpr uint32_t kPort = 5000;
// A message is a reply to the current dump only if it carries both this port id and this sequence
// number.
constexpr uint32_t kDumpSeq = 77;

// One message of a datagram: a bridge port message of interface `value`,
// or an NLMSG_ERROR or NLMSG_DONE carrying the error `value`. A `len`
// given replaces the message's length once it is built.
struct message {
    uint16_t type;
    uint32_t pid;
    uint32_t seq;
    int32_t value;
    uint32_t len = 0;
    uint16_t flags = 0;
};

// Messages one after another as the kernel packs them into a datagram.
struct datagram {
    alignas(nlmsghdr) char buf[4096] = {};
    size_t len = 0;

    // Appends one message at the current end. Types other than the three handled get a bare
    // header.
    void put(const message &m) {
        nlmsghdr *nlh = mnl_nlmsg_put_header(buf + len);
        nlh->nlmsg_type = m.type;
        nlh->nlmsg_pid = m.pid;
        nlh->nlmsg_seq = m.seq;
        nlh->nlmsg_flags = m.flags;
        if (m.type == RTM_NEWLINK) {
            auto ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
            ifi->ifi_family = AF_BRIDGE;
            ifi->ifi_index = m.value;
            std::string name = "p";
            name += std::to_string(m.value);
            mnl_attr_put_strz(nlh, IFLA_IFNAME, name.c_str());
            mnl_attr_put_u32(nlh, IFLA_MASTER, 10);
        } else if (m.type == NLMSG_ERROR) {
            static_cast<nlmsgerr *>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr)))->error =
                m.value;
        } else if (m.type == NLMSG_DONE) {
            *static_cast<int32_t *>(mnl_nlmsg_put_extra_header(nlh, sizeof(int32_t))) = m.value;
        }
        // Kept from before the override, because the datagram must not grow to a length that is
        // only claimed.
        uint32_t built = nlh->nlmsg_len;
        if (m.len)
            nlh->nlmsg_len = m.len;
        // The smaller length counts. A link message of 48 bytes that claims 200 adds 48, so its
        // claim runs past the end; a closing message cut to 12 adds 12, less than a header.
        // Aligning keeps the next header where the kernel would put it.
        len += MNL_ALIGN(std::min(built, nlh->nlmsg_len));
    }
};

// The index is enough to tell messages apart, since put() derives the name from it and uses the
// same master each time.
std::vector<int32_t> indexes(const std::vector<rtnl_link> &links) {
    std::vector<int32_t> out;
    for (const rtnl_link &link : links)
        out.push_back(link.ifindex);
    return out;
}

TEST(RtnlDatagram, SortsNotificationsAndDumpReplies) {
    constexpr uint32_t kOther = 900; // the port id of whoever changed a link
    // Here done means that there is nothing more to read for this dump, whether it ended well or
    // not, so the cases that fail also set it.
    struct datagram_case {
        const char *label;
        std::vector<message> messages;
        std::vector<int32_t> notes;
        std::vector<int32_t> ports;
        bool done;
        bool failed;
        bool lost = false;
        bool interrupted = false;
    };
    // In the first case 21 and 23 come from other port ids and become notes, while 22 matches the
    // dump and becomes a port. A dump that ends with an error keeps the ports already read but is
    // marked failed. A broken length is treated differently: the whole datagram is dropped, so the
    // sound message 21 or 22 in front of it is missing too, and lost is set because notifications
    // may have gone with it. An inconsistent dump is only marked interrupted and is not done, as
    // its end has not come yet.
    const datagram_case cases[] = {
        {"notifications and replies",
         {{RTM_NEWLINK, kOther, 3, 21},
          {RTM_NEWLINK, kPort, kDumpSeq, 22},
          {RTM_NEWLINK, 0, 0, 23},
          {NLMSG_DONE, kPort, kDumpSeq, 0}},
         {21, 23},
         {22},
         true,
         false},
        {"an earlier dump's replies are skipped",
         {{RTM_NEWLINK, kPort, kDumpSeq - 1, 22}, {NLMSG_DONE, kPort, kDumpSeq - 1, 0}},
         {},
         {},
         false,
         false},
        {"dump that failed part-way",
         {{RTM_NEWLINK, kPort, kDumpSeq, 22}, {NLMSG_DONE, kPort, kDumpSeq, -EINTR}},
         {},
         {22},
         true,
         true},
        {"end without an error code",
         {{NLMSG_DONE, kPort, kDumpSeq, 0, NLMSG_HDRLEN}},
         {},
         {},
         true,
         false},
        {"refused dump", {{NLMSG_ERROR, kPort, kDumpSeq, -EPERM}}, {}, {}, true, true},
        {"inconsistent dump",
         {{RTM_NEWLINK, kPort, kDumpSeq, 22, 0, NLM_F_MULTI | NLM_F_DUMP_INTR}},
         {},
         {22},
         false,
         false,
         false,
         true},
        {"length with its top bit set",
         {{RTM_NEWLINK, kOther, 3, 21}, {RTM_NEWLINK, kOther, 3, 24, 0x80000010}},
         {},
         {},
         true,
         true,
         true},
        {"length that wraps a pointer",
         {{RTM_NEWLINK, kPort, kDumpSeq, 22}, {RTM_NEWLINK, kPort, kDumpSeq, 24, 0xFFFFFFF0}},
         {},
         {},
         true,
         true,
         true},
        {"length past the datagram", {{RTM_NEWLINK, kOther, 3, 21, 200}}, {}, {}, true, true, true},
        {"header cut short",
         {{RTM_NEWLINK, kOther, 3, 21}, {NLMSG_DONE, kPort, kDumpSeq, 0, NLMSG_HDRLEN - 4}},
         {},
         {},
         true,
         true,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        datagram d;
        for (const message &m : c.messages)
            d.put(m);
        // Exactly the datagram's bytes, so that a read past them is caught.
        std::vector<char> exact(d.buf, d.buf + d.len);
        rtnl_reading r;
        // Without these two the reading could not tell its own dump's replies from notifications.
        r.portid = kPort;
        r.dump_seq = kDumpSeq;
        rtnl_take_datagram(r, exact.data(), exact.size());
        EXPECT_EQ(indexes(r.notes), c.notes);
        EXPECT_EQ(indexes(r.ports), c.ports);
        EXPECT_EQ(r.done, c.done);
        EXPECT_EQ(r.failed, c.failed);
        EXPECT_EQ(r.lost, c.lost);
        EXPECT_EQ(r.interrupted, c.interrupted);
    }
}

// Anyone allowed to write to our port (CAP_NET_ADMIN) could announce a
// bridge port of their own making: only the kernel's datagrams are read,
// by the notification reads and by the dumps alike.
TEST(RtnlSocket, DatagramsFromAnotherSocketAreIgnored) {
    nl_socket sock = rtnl_open(0);
    nl_socket other = nl_open(NETLINK_ROUTE);
    ASSERT_TRUE(sock && other) << std::strerror(errno);
    LinkMessage forged(RTM_NEWLINK, AF_BRIDGE, 4242);
    forged.name("forged0").master(4241).protinfo(3);
    // Addressed to the port id of the one socket, so the datagram lands in the very queue that the
    // reads below empty.
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = mnl_socket_get_portid(sock.get());
    auto send_forged = [&] {
        return ::sendto(mnl_socket_get_fd(other.get()), forged.nlh(), forged.nlh()->nlmsg_len, 0,
                        reinterpret_cast<const sockaddr *>(&to), sizeof to);
    };
    ssize_t sent = send_forged();
    // Only a missing permission skips the test; any other error fails the assertion that follows.
    if (sent < 0 && errno == EPERM)
        GTEST_SKIP() << "writing to another netlink socket needs CAP_NET_ADMIN";
    // The kernel queues a datagram to its receiver before the send returns.
    ASSERT_EQ(sent, static_cast<ssize_t>(forged.nlh()->nlmsg_len)) << std::strerror(errno);

    // Either the index or the name is enough, so a record taken over only in part is found as
    // well.
    auto is_forged = [](const rtnl_link &link) {
        return link.ifindex == 4242 || std::strcmp(link.name, "forged0") == 0;
    };
    std::vector<rtnl_link> notes;
    // Ignoring a datagram is not an error, so the read still has to report ok.
    EXPECT_EQ(rtnl_read_notifications(sock.get(), notes), rtnl_result::ok);
    EXPECT_TRUE(std::none_of(notes.begin(), notes.end(), is_forged));

    // Sent again before the dump is requested, so it is queued ahead of the kernel's replies and
    // the dump has to get past it.
    ASSERT_EQ(send_forged(), static_cast<ssize_t>(forged.nlh()->nlmsg_len));
    std::vector<rtnl_link> ports;
    // Emptied so that the checks below cover only what the dump read.
    notes.clear();
    // The dump runs on the host's real links, which may change meanwhile, so any result but failed
    // will do.
    EXPECT_NE(rtnl_dump_ports(sock.get(), ports, notes), rtnl_result::failed);
    EXPECT_TRUE(std::none_of(notes.begin(), notes.end(), is_forged));
    EXPECT_TRUE(std::none_of(ports.begin(), ports.end(), is_forged));
}

} // namespace
