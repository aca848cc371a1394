// Path costs and radio state against a fake sysfs tree.
#include "platform/quenstal/backend.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Each test runs on a new fixture object, so it starts with its own tree and has to create every
// file the back end is meant to find.
class SysfsTest : public ::testing::Test {
  protected:
    // The member dir is constructed with the fixture, before SetUp runs, so its path can be
    // exported here. The final 1 replaces a value inherited from the environment.
    void SetUp() override { ::setenv("QUENSTAL_SYSFS", dir.path().c_str(), 1); }
    // The environment belongs to the whole process, so the variable is removed lest a later test
    // look into this test's tree.
    void TearDown() override { ::unsetenv("QUENSTAL_SYSFS"); }

    // Makes one level at a time, since mkdir does not create parents: "class/net/x" gives class,
    // then class/net, then class/net/x. Results are ignored, so levels that exist already do no
    // harm and a second port can join the same bridge.
    void mkdirs(const std::string &rel) {
        std::string path = dir.path();
        size_t start = 0;
        while (start < rel.size()) {
            size_t end = rel.find('/', start);
            // The last component has no slash after it. Taking the end of the string puts start
            // past rel.size() and ends the loop.
            if (end == std::string::npos)
                end = rel.size();
            path += '/';
            path.append(rel, start, end - start);
            ::mkdir(path.c_str(), 0755);
            start = end + 1;
        }
    }
    // Creates ROOT/class/net/BRIDGE/brif/PORT/path_cost holding "100\n".
    std::string add_port(const std::string &bridge, const std::string &port) {
        std::string rel = "class/net/" + bridge + "/brif/" + port;
        mkdirs(rel);
        std::string file = dir.file(rel + "/path_cost");
        write_file(file, "100\n");
        return file;
    }
    // The text goes in as given, with no newline added, so a case can supply unterminated or
    // malformed contents.
    void add_flags(const std::string &ifname, const std::string &text) {
        mkdirs("class/net/" + ifname);
        write_file(dir.file("class/net/" + ifname + "/flags"), text);
    }

    TempDir dir;
};

TEST_F(SysfsTest, PathCostWritesDecimalTextWithinTheKernelsRange) {
    std::string file = add_port("br-lan", "eth0");
    ASSERT_EQ(quenstal_linux_routing.set_path_cost("br-lan", "eth0", 19), 0);
    EXPECT_EQ(read_file(file), "19\n");
    ASSERT_EQ(quenstal_linux_routing.set_path_cost("br-lan", "eth0", 1), 0);
    EXPECT_EQ(read_file(file), "1\n");
    ASSERT_EQ(quenstal_linux_routing.set_path_cost("br-lan", "eth0", 65535), 0);
    EXPECT_EQ(read_file(file), "65535\n");

    // Puts back a value that none of the costs below would write, so finding it again shows the
    // file was left alone.
    write_file(file, "100\n");
    // 0 and 65536 lie one step outside the range. The others catch a check made after narrowing:
    // -1 cut to 16 bits would be 65535, a valid cost.
    for (int32_t cost : {0, -1, 65536, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(cost);
        errno = 0;
        EXPECT_EQ(quenstal_linux_routing.set_path_cost("br-lan", "eth0", cost), -1);
        EXPECT_EQ(errno, ERANGE);
        EXPECT_EQ(read_file(file), "100\n");
    }
}

// eth1 is a port, but of br-guest, so being a port elsewhere is not enough. A known bridge without
// the port gives ENOENT, an unknown bridge ENODEV.
TEST_F(SysfsTest, PathCostNeedsAPortOfThatBridge) {
    add_port("br-lan", "eth0");
    add_port("br-guest", "eth1");
    errno = 0;
    EXPECT_EQ(quenstal_linux_routing.set_path_cost("br-lan", "eth1", 19), -1);
    EXPECT_EQ(errno, ENOENT);
    // A refused call must not leave a new file behind either.
    EXPECT_FALSE(file_exists(dir.file("class/net/br-lan/brif/eth1/path_cost")));
    errno = 0;
    EXPECT_EQ(quenstal_linux_routing.set_path_cost("br0", "eth0", 19), -1);
    EXPECT_EQ(errno, ENODEV);
}

// In stp_state the kernel reports 2 for a spanning tree run in user space and 1 for its own. The
// other tests create no such file and still set costs, so its absence is no refusal.
TEST_F(SysfsTest, PathCostRefusedWhenTheSpanningTreeRunsInUserSpace) {
    std::string file = add_port("br-lan", "eth0");
    mkdirs("class/net/br-lan/bridge");
    write_file(dir.file("class/net/br-lan/bridge/stp_state"), "2\n");
    errno = 0;
    EXPECT_EQ(quenstal_linux_routing.set_path_cost("br-lan", "eth0", 19), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(read_file(file), "100\n");

    // Only the state changes here, so the success shows that it is read again on each call.
    write_file(dir.file("class/net/br-lan/bridge/stp_state"), "1\n");
    EXPECT_EQ(quenstal_linux_routing.set_path_cost("br-lan", "eth0", 19), 0);
    EXPECT_EQ(read_file(file), "19\n");
}

// A refusal is told once per port and reason: again after another reason
// or after a cost was set in between, never once per call. (Names of its
// own: what was told stays for the life of the process.)
TEST_F(SysfsTest, EachRefusalIsToldOncePerPortAndReason) {
    // lan1 is never added, so it is refused as no port of the bridge. lan0 and lan2 exist, which
    // leaves the range as the reason for theirs.
    add_port("br-told", "lan0");
    add_port("br-told", "lan2");
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) {
        quenstal_linux_routing.set_path_cost("br-told", "lan1", 19);
        quenstal_linux_routing.set_path_cost("br-told", "lan0", 70000);
        quenstal_linux_routing.set_path_cost("br-told", "lan2", 0);
    }
    // A cost that is set makes lan0's next refusal news again, which accounts for the fourth
    // expected message.
    quenstal_linux_routing.set_path_cost("br-told", "lan0", 19);
    quenstal_linux_routing.set_path_cost("br-told", "lan0", 70000);
    // 65536 is another value than the earlier 0 but the same reason for the same port, so it adds
    // no message.
    quenstal_linux_routing.set_path_cost("br-told", "lan2", 65536);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "libquenstal: path cost of lan1 on br-told not set: lan1 is not a port of br-told\n"
              "libquenstal: path cost of lan0 on br-told not set: 70000 is outside the kernel's "
              "range 1 to 65535\n"
              "libquenstal: path cost of lan2 on br-told not set: 0 is outside the kernel's range "
              "1 to 65535\n"
              "libquenstal: path cost of lan0 on br-told not set: 70000 is outside the kernel's "
              "range 1 to 65535\n");
}

// Every refused name, as bridge and as port, with files in place where the
// name would lead if it were used as a path.
TEST_F(SysfsTest, PathCostRefusesNamesThatAreNotOneComponent) {
    std::string file = add_port("br-lan", "eth0");
    add_port("x", "eth0");
    // As a port name, "a/b" would lead to this directory and its path_cost, so only a check of the
    // name itself can refuse it.
    mkdirs("class/net/br-lan/brif/a/b");
    write_file(dir.file("class/net/br-lan/brif/a/b/path_cost"), "100\n");
    struct name_case {
        const char *label;
        const char *name;
    };
    constexpr name_case cases[] = {
        {"empty", ""},
        {"parent", ".."},
        {"self", "."},
        {"escapes", "../x"},
        {"slash", "a/b"},
        {"sixteen bytes", "abcdefghijklmnop"},
        {"leading blank", " eth0"},
        {"tab", "eth\t0"},
        {"newline", "eth0\n"},
        {"delete", "eth\x7f"},
    };
    // Each name is tried in both positions beside a well-formed partner, so the refusal can only
    // come from the name. EINVAL, rather than ENODEV or ENOENT, sets a malformed name apart from
    // one that is not found.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        errno = 0;
        EXPECT_EQ(quenstal_linux_routing.set_path_cost(c.name, "eth0", 5), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(quenstal_linux_routing.set_path_cost("br-lan", c.name, 5), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(quenstal_linux_routing.set_path_cost(nullptr, "eth0", 5), -1);
    EXPECT_EQ(quenstal_linux_routing.set_path_cost("br-lan", nullptr, 5), -1);
    EXPECT_EQ(read_file(file), "100\n");
    EXPECT_EQ(read_file(dir.file("class/net/x/brif/eth0/path_cost")), "100\n");
    EXPECT_EQ(read_file(dir.file("class/net/br-lan/brif/a/b/path_cost")), "100\n");

    // Fifteen bytes is the longest interface name.
    add_port("br-lan", "abcdefghijklmno");
    EXPECT_EQ(quenstal_linux_routing.set_path_cost("br-lan", "abcdefghijklmno", 5), 0);
}

// The radio is on while its interface is up (IFF_UP), whatever the carrier.
TEST_F(SysfsTest, RadioStateFollowsTheUpFlag) {
    struct state_case {
        const char *flags;
        int32_t state;
    };
    // IFF_UP is bit 0: 0x1003 has it set and gives state 1, 0x1002 has it clear and gives state 2.
    // The newline is optional, as "0x1" shows.
    constexpr state_case cases[] = {
        {"0x1003\n", 1}, {"0x1303\n", 1}, {"0x1", 1}, {"0x1002\n", 2}, {"0x0\n", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        add_flags("wl0", c.flags);
        // -7 is neither state, so it reveals whether the call wrote a result.
        int32_t state = -7;
        ASSERT_EQ(quenstal_linux_wireless.get_radio_state("wl0", 0, &state), 0);
        EXPECT_EQ(state, c.state);
    }
    // Nothing at all, no number, text after the number, and more hex digits than 64 bits hold:
    // each must fail and leave the result untouched.
    for (const char *text : {"", "up\n", "0x1003 x", "0xfffffffffffffffffffff"}) {
        SCOPED_TRACE(text);
        add_flags("wl0", text);
        int32_t state = -7;
        EXPECT_EQ(quenstal_linux_wireless.get_radio_state("wl0", 0, &state), -1);
        EXPECT_EQ(state, -7);
    }
}

TEST_F(SysfsTest, RadioStateOfMissingOrInvalidInterfaceFails) {
    // wl0 is present and up, so the null result pointer below is refused for itself and not for
    // want of an interface.
    add_flags("wl0", "0x1003\n");
    int32_t state = -7;
    EXPECT_EQ(quenstal_linux_wireless.get_radio_state("wl1", 0, &state), -1);
    EXPECT_EQ(quenstal_linux_wireless.get_radio_state("../class/net/wl0", 0, &state), -1);
    EXPECT_EQ(quenstal_linux_wireless.get_radio_state("", 0, &state), -1);
    EXPECT_EQ(quenstal_linux_wireless.get_radio_state(nullptr, 0, &state), -1);
    EXPECT_EQ(quenstal_linux_wireless.get_radio_state("wl0", 0, nullptr), -1);
    // One check covers all the calls above, since they share the variable.
    EXPECT_EQ(state, -7);
}

} // namespace
