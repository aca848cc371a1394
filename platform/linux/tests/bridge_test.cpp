// The kernel bridge over rtnetlink: messages built and parsed against byte
// buffers, and path costs set on a real bridge in a namespace of the test's
// own (as root only).
#include "platform/linux/bridge.h"

#include "platform/quenstal/backend.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

namespace {

// A link message as the kernel sends it, built with libmnl.
struct link_message {
    // Aligned because libmnl casts into it. `nlh` points into this buffer, so a copied
    // link_message would still write to the one it was copied from.
    alignas(nlmsghdr) char buf[1024] = {};
    nlmsghdr *nlh;

    explicit link_message(int index) {
        nlh = mnl_nlmsg_put_header(buf);
        nlh->nlmsg_type = RTM_NEWLINK;
        // libmnl appends at the current end of the message, so the link header has to go in before
        // the first attribute.
        auto *ifm = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
        ifm->ifi_index = index;
        mnl_attr_put_strz(nlh, IFLA_IFNAME, "x");
    }
    // IFLA_LINKINFO with the kinds and, nested, the data given.
    void linkinfo(const char *kind, const char *slave_kind, int stp_state, int cost, int state) {
        // A nest gets its length from the end of the message at the moment it is closed. The inner
        // data nest must therefore be closed before this one, or the two would overlap wrongly.
        nlattr *info = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
        if (kind) {
            mnl_attr_put_strz(nlh, IFLA_INFO_KIND, kind);
            nlattr *data = mnl_attr_nest_start(nlh, IFLA_INFO_DATA);
            // A negative number leaves the attribute out. This is how the cases check that the
            // parser reports -1 for a value the message does not carry.
            if (stp_state >= 0)
                mnl_attr_put_u32(nlh, IFLA_BR_STP_STATE, static_cast<uint32_t>(stp_state));
            mnl_attr_nest_end(nlh, data);
        }
        if (slave_kind) {
            mnl_attr_put_strz(nlh, IFLA_INFO_SLAVE_KIND, slave_kind);
            nlattr *data = mnl_attr_nest_start(nlh, IFLA_INFO_SLAVE_DATA);
            if (cost >= 0)
                mnl_attr_put_u32(nlh, IFLA_BRPORT_COST, static_cast<uint32_t>(cost));
            if (state >= 0)
                mnl_attr_put_u8(nlh, IFLA_BRPORT_STATE, static_cast<uint8_t>(state));
            mnl_attr_nest_end(nlh, data);
        }
        mnl_attr_nest_end(nlh, info);
    }
};

// Parses one built message per row, with interface index 5 throughout. The bond member shows that
// having a master is not enough: with master 4 but slave kind "bond" it must not count as a bridge
// port.
TEST(BridgeMessage, LinkMessagesOfBridgesPortsAndOthers) {
    struct link_case {
        const char *label;
        const char *kind;
        const char *slave_kind;
        int master;
        int stp, cost, state;
        bridge_link want;
    };
    const link_case cases[] = {
        {"bridge, kernel STP", "bridge", nullptr, 0, 1, -1, -1, {5, 0, true, false, 1, -1, -1}},
        {"bridge, user STP", "bridge", nullptr, 0, 2, -1, -1, {5, 0, true, false, 2, -1, -1}},
        {"bridge, no STP told", "bridge", nullptr, 0, -1, -1, -1, {5, 0, true, false, -1, -1, -1}},
        {"forwarding port", "veth", "bridge", 3, -1, 250, 3, {5, 3, false, true, -1, 250, 3}},
        {"bond member", nullptr, "bond", 4, -1, -1, -1, {5, 4, false, false, -1, -1, -1}},
        {"plain link", nullptr, nullptr, 0, -1, -1, -1, {5, 0, false, false, -1, -1, -1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        link_message m(5);
        // Master 0 stands for a link without the attribute, and the parser is expected to give 0
        // for it too.
        if (c.master)
            mnl_attr_put_u32(m.nlh, IFLA_MASTER, static_cast<uint32_t>(c.master));
        if (c.kind || c.slave_kind)
            m.linkinfo(c.kind, c.slave_kind, c.stp, c.cost, c.state);
        // Left without a value on purpose of the checks below: a field the parser forgot to fill
        // would hold whatever was on the stack.
        bridge_link got;
        ASSERT_EQ(bridge_parse_link(m.nlh, &got), 0);
        EXPECT_EQ(got.index, c.want.index);
        EXPECT_EQ(got.master, c.want.master);
        EXPECT_EQ(got.is_bridge, c.want.is_bridge);
        EXPECT_EQ(got.is_bridge_port, c.want.is_bridge_port);
        EXPECT_EQ(got.stp_state, c.want.stp_state);
        EXPECT_EQ(got.port_cost, c.want.port_cost);
        EXPECT_EQ(got.port_state, c.want.port_state);
    }
}

TEST(BridgeMessage, MalformedLinkMessagesAreRefused) {
    bridge_link got;
    {
        SCOPED_TRACE("attribute running past the message");
        link_message m(5);
        mnl_attr_put_u32(m.nlh, IFLA_MASTER, 3);
        // The master attribute takes 8 bytes, a 4-byte header and a 4-byte value. With two cut off
        // it still claims 8 where 6 are left.
        m.nlh->nlmsg_len -= 2;
        errno = 0;
        EXPECT_EQ(bridge_parse_link(m.nlh, &got), -1);
        EXPECT_EQ(errno, EBADMSG);
    }
    {
        SCOPED_TRACE("master of the wrong width");
        link_message m(5);
        // A 16-bit value gives an attribute length of 6, well formed in itself, so the refusal has
        // to come from a check of the payload size.
        mnl_attr_put_u16(m.nlh, IFLA_MASTER, 3);
        EXPECT_EQ(bridge_parse_link(m.nlh, &got), -1);
    }
    {
        SCOPED_TRACE("shorter than its header");
        link_message m(5);
        // Leaves 4 bytes after the netlink header where the link header needs 16, so reading the
        // index would already go too far.
        m.nlh->nlmsg_len = sizeof(nlmsghdr) + 4;
        EXPECT_EQ(bridge_parse_link(m.nlh, &got), -1);
    }
    {
        SCOPED_TRACE("not a link message");
        link_message m(5);
        // The content stays that of a good link message, so the type alone must cause the refusal.
        m.nlh->nlmsg_type = RTM_NEWADDR;
        EXPECT_EQ(bridge_parse_link(m.nlh, &got), -1);
    }
}

// The port's bridge takes the cost from IFLA_PROTINFO, which must be marked
// nested: unmarked, the kernel reads it as a port state.
TEST(BridgeMessage, CostRequestNestsTheCostInProtinfo) {
    alignas(nlmsghdr) char buf[128];
    size_t len = bridge_cost_request(buf, sizeof buf, 77, 9, 1234);
    ASSERT_GT(len, 0u);
    auto *nlh = reinterpret_cast<nlmsghdr *>(buf);
    // The returned length is what a caller would send, so it must agree with the one written in
    // the header.
    EXPECT_EQ(nlh->nlmsg_len, len);
    EXPECT_EQ(nlh->nlmsg_type, RTM_SETLINK);
    EXPECT_EQ(nlh->nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(nlh->nlmsg_seq, 77u);
    auto *ifm = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
    EXPECT_EQ(ifm->ifi_family, AF_BRIDGE);
    EXPECT_EQ(ifm->ifi_index, 9);

    auto *protinfo = static_cast<const nlattr *>(mnl_nlmsg_get_payload_offset(nlh, sizeof *ifm));
    // Compares the raw type field, because mnl_attr_get_type masks the nested flag off and would
    // hide its absence.
    EXPECT_EQ(protinfo->nla_type, IFLA_PROTINFO | NLA_F_NESTED);
    const nlattr *cost = static_cast<const nlattr *>(mnl_attr_get_payload(protinfo));
    EXPECT_EQ(mnl_attr_get_type(cost), IFLA_BRPORT_COST);
    EXPECT_EQ(mnl_attr_get_u32(cost), 1234u);
    // 16 bytes of netlink header, 16 of link header, 4 for the nest's header and 8 for the cost
    // make 44, so nothing else is in the request.
    EXPECT_EQ(len, MNL_ALIGN(sizeof(nlmsghdr)) + MNL_ALIGN(sizeof *ifm) + 4 + 8);

    // 20 bytes hold the netlink header but not the link header after it; a buffer too small gives
    // length 0.
    EXPECT_EQ(bridge_cost_request(buf, 20, 77, 9, 1234), 0u);
}

// Runs a command; its standard output, or "" when it fails.
std::string run(const std::string &command) {
    std::string out;
    FILE *p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!p)
        return out;
    char chunk[512];
    size_t n;
    // Reads to the end before pclose, so that a long output cannot leave the command blocked on a
    // full pipe.
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0)
        out.append(chunk, n);
    return ::pclose(p) == 0 ? out : std::string();
}

// Whether the shell command exits with status 0; its output is dropped.
bool ok(const std::string &command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A namespace with two bridges, ports on each and a link on neither; this
// thread works inside it while the test runs.
class BridgeNamespace : public ::testing::Test {
  protected:
    // Skips rather than fails where namespaces cannot be made. $QUENSTAL_SYSFS is cleared because
    // the setter would otherwise write to that tree instead of asking the kernel. TearDown runs
    // even after a skip or a failed assertion here, so it relies on `made` and `home` to know what
    // was done.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root and network namespaces";
        ns = "trelmo-rt-" + std::to_string(::getpid());
        if (!ok("ip netns add " + ns))
            GTEST_SKIP() << "needs root and network namespaces (ip netns add failed)";
        // Set before the links are made, so that a failure among them still gets the namespace
        // deleted.
        made = true;
        for (const char *cmd :
             {"link add br0 type bridge", "link add br1 type bridge",
              "link add eth1 type veth peer name eth1-p",
              "link add eth2 type veth peer name eth2-p", "link add wan type veth peer name wan-p",
              "link set eth1 master br0", "link set eth2 master br1"})
            ASSERT_TRUE(ok("ip -n " + ns + " " + cmd)) << cmd;
        // Must be opened before setns: afterwards the same path could lead to the new namespace,
        // and there would be no way back.
        home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Moves the calling thread alone. Netlink sockets it opens from here on see the links of
        // the new namespace.
        ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
        ::close(fd);
        ::unsetenv("QUENSTAL_SYSFS");
    }
    void TearDown() override {
        if (home >= 0) {
            ::setns(home, CLONE_NEWNET);
            ::close(home);
        }
        if (made)
            ok("ip netns del " + ns);
    }

    // The kernel's cost of a port, as iproute2 shows it.
    std::string kernel_cost(const char *port) {
        std::smatch m;
        std::string out = run("ip -n " + ns + " -d link show " + port);
        // The number must stand between blanks after the word "cost", as iproute2 prints it in its
        // detailed output. Without a match the result is "none", which equals no expected cost.
        static const std::regex cost(" cost ([0-9]+) ");
        return std::regex_search(out, m, cost) ? m[1].str() : "none";
    }

    std::string ns;
    bool made = false;
    int home = -1;
};

TEST_F(BridgeNamespace, SetsThePortCostOnThatBridgeOnly) {
    // Sets an ordinary cost and then 65535, the top of the range, reading both back through
    // iproute2 and not through the code under test.
    ASSERT_EQ(quenstal_linux_routing.set_path_cost("br0", "eth1", 1234), 0);
    EXPECT_EQ(kernel_cost("eth1"), "1234");
    ASSERT_EQ(quenstal_linux_routing.set_path_cost("br0", "eth1", 65535), 0);
    EXPECT_EQ(kernel_cost("eth1"), "65535");
    // Kept to compare at the end: the request naming eth2 as a port of br0 must not reach it,
    // although eth2 is a port of br1.
    std::string eth2 = kernel_cost("eth2");

    struct refusal_case {
        const char *label;
        const char *bridge;
        const char *port;
        int32_t cost;
        int err;
    };
    // The errors follow the order of checks in the setter. A cost out of range stops before a
    // socket is opened; then the port is looked up, then the bridge, and only then whether they
    // belong together. So "wan" as a bridge gives EINVAL although eth1 has another master, and br0
    // as its own port passes the bridge check and gives ENOENT.
    const refusal_case cases[] = {
        {"port of the other bridge", "br0", "eth2", 300, ENOENT},
        {"link on no bridge", "br0", "wan", 300, ENOENT},
        {"bridge as its own port", "br0", "br0", 300, ENOENT},
        {"no such port", "br0", "eth9", 300, ENODEV},
        {"no such bridge", "br9", "eth1", 300, ENODEV},
        {"bridge that is not one", "wan", "eth1", 300, EINVAL},
        {"cost of 0", "br0", "eth1", 0, ERANGE},
        {"cost above the range", "br0", "eth1", 65536, ERANGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        errno = 0;
        EXPECT_EQ(quenstal_linux_routing.set_path_cost(c.bridge, c.port, c.cost), -1);
        EXPECT_EQ(errno, c.err);
    }
    // Still the last cost that was accepted, so no refused request changed the port on its way to
    // the error.
    EXPECT_EQ(kernel_cost("eth1"), "65535");
    EXPECT_EQ(kernel_cost("eth2"), eth2);
}

} // namespace
