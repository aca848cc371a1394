// Parsing of link messages as the kernel sends them, built with libmnl.
#include "platform/eventd/rtnl.h"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

namespace {

// One message in a buffer of its own, built attribute by attribute.
class LinkMessage {
  public:
    LinkMessage(uint16_t type, uint8_t family, int32_t ifindex) {
        nlh_ = mnl_nlmsg_put_header(buf_);
        nlh_->nlmsg_type = type;
        auto ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh_, sizeof(ifinfomsg)));
        ifi->ifi_family = family;
        ifi->ifi_index = ifindex;
    }
    LinkMessage &name(const char *name) {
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
        mnl_attr_put_u16(nlh_, IFLA_BRPORT_COST, cost);
        mnl_attr_put_u8(nlh_, IFLA_BRPORT_STATE, state);
        mnl_attr_nest_end(nlh_, nest);
        return *this;
    }
    LinkMessage &raw(uint16_t type, const void *data, size_t len) {
        mnl_attr_put(nlh_, type, len, data);
        return *this;
    }
    nlmsghdr *nlh() { return nlh_; }
    int parse(rtnl_link *link) { return rtnl_parse_link(buf_, nlh_->nlmsg_len, link); }

  private:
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

TEST(RtnlParse, MissingAttributesLeaveDefaults) {
    LinkMessage m(RTM_DELLINK, AF_UNSPEC, 7);
    rtnl_link link;
    ASSERT_EQ(m.parse(&link), 0);
    EXPECT_EQ(link.type, RTM_DELLINK);
    EXPECT_STREQ(link.name, "");
    EXPECT_EQ(link.master, 0);
    EXPECT_EQ(link.stp_state, -1);
}

TEST(RtnlParse, ProtinfoOfOtherFamiliesIsNotAPortState) {
    LinkMessage m(RTM_NEWLINK, AF_UNSPEC, 12);
    m.name("wl0").master(10).protinfo(3);
    rtnl_link link;
    ASSERT_EQ(m.parse(&link), 0);
    EXPECT_EQ(link.stp_state, -1);
}

TEST(RtnlParse, ProtinfoWithoutStateLeavesItUnknown) {
    LinkMessage m(RTM_NEWLINK, AF_BRIDGE, 12);
    nlattr *nest = mnl_attr_nest_start(m.nlh(), IFLA_PROTINFO);
    mnl_attr_put_u16(m.nlh(), IFLA_BRPORT_COST, 5);
    mnl_attr_nest_end(m.nlh(), nest);
    rtnl_link link;
    ASSERT_EQ(m.parse(&link), 0);
    EXPECT_EQ(link.stp_state, -1);
}

TEST(RtnlParse, RefusesMalformedMessages) {
    rtnl_link link;
    link.ifindex = 99;

    LinkMessage whole(RTM_NEWLINK, AF_BRIDGE, 12);
    whole.name("wl0").master(10).protinfo(3);
    uint32_t len = whole.nlh()->nlmsg_len;
    // Cut at every length short of the whole message: within the header,
    // within an attribute header, within an attribute's data.
    for (uint32_t cut = 0; cut < len; cut++) {
        LinkMessage m(RTM_NEWLINK, AF_BRIDGE, 12);
        m.name("wl0").master(10).protinfo(3);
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

    // The buffer holds less than the header claims.
    EXPECT_EQ(rtnl_parse_link(whole.nlh(), len - 1, &link), -1);

    struct bad {
        const char *what;
        uint16_t type;
        const void *data;
        size_t len;
    };
    const uint16_t short_master = 1;
    const char unterminated[4] = {'w', 'l', '0', 'x'};
    const char long_name[] = "abcdefghijklmnop"; // 16 characters: one too many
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
    nlattr *inner = static_cast<nlattr *>(mnl_nlmsg_get_payload_tail(nested.nlh()));
    mnl_attr_put_u8(nested.nlh(), IFLA_BRPORT_STATE, 3);
    inner->nla_len = 64;
    mnl_attr_nest_end(nested.nlh(), nest);
    EXPECT_EQ(nested.parse(&link), -1);

    LinkMessage other(RTM_NEWADDR, AF_BRIDGE, 12);
    EXPECT_EQ(other.parse(&link), -1) << "not a link message";
    LinkMessage no_index(RTM_NEWLINK, AF_BRIDGE, 0);
    EXPECT_EQ(no_index.parse(&link), -1) << "no interface index";

    EXPECT_EQ(link.ifindex, 99) << "a refused message leaves the record alone";
}

} // namespace
