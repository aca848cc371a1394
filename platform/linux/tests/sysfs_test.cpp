// Path costs and radio state against a fake sysfs tree.
#include "platform/quenstal.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

class SysfsTest : public ::testing::Test {
  protected:
    void SetUp() override { ::setenv("QUENSTAL_SYSFS", dir.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("QUENSTAL_SYSFS"); }

    void mkdirs(const std::string &rel) {
        std::string path = dir.path();
        size_t start = 0;
        while (start < rel.size()) {
            size_t end = rel.find('/', start);
            if (end == std::string::npos)
                end = rel.size();
            path += "/" + rel.substr(start, end - start);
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
    void add_operstate(const std::string &ifname, const std::string &text) {
        mkdirs("class/net/" + ifname);
        write_file(dir.file("class/net/" + ifname + "/operstate"), text);
    }

    TempDir dir;
};

TEST_F(SysfsTest, PathCostWritesDecimalText) {
    std::string file = add_port("br-lan", "eth0");
    ASSERT_EQ(routing_set_path_cost("br-lan", "eth0", 19), 0);
    EXPECT_EQ(read_file(file), "19\n");
    ASSERT_EQ(routing_set_path_cost("br-lan", "eth0", 0), 0);
    EXPECT_EQ(read_file(file), "0\n");
    ASSERT_EQ(routing_set_path_cost("br-lan", "eth0", 2147483647), 0);
    EXPECT_EQ(read_file(file), "2147483647\n");
}

TEST_F(SysfsTest, PathCostNeedsTheExistingAttribute) {
    add_port("br-lan", "eth0");
    errno = 0;
    EXPECT_EQ(routing_set_path_cost("br-lan", "eth1", 19), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(file_exists(dir.file("class/net/br-lan/brif/eth1/path_cost")));
    EXPECT_EQ(routing_set_path_cost("br0", "eth0", 19), -1);
}

TEST_F(SysfsTest, PathCostRefusesNegativeCost) {
    std::string file = add_port("br-lan", "eth0");
    errno = 0;
    EXPECT_EQ(routing_set_path_cost("br-lan", "eth0", -1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(read_file(file), "100\n");
}

// Every refused name, as bridge and as port, with files in place where the
// name would lead if it were used as a path.
TEST_F(SysfsTest, PathCostRefusesNamesThatAreNotOneComponent) {
    std::string file = add_port("br-lan", "eth0");
    add_port("x", "eth0");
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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        errno = 0;
        EXPECT_EQ(routing_set_path_cost(c.name, "eth0", 5), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(routing_set_path_cost("br-lan", c.name, 5), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(routing_set_path_cost(nullptr, "eth0", 5), -1);
    EXPECT_EQ(routing_set_path_cost("br-lan", nullptr, 5), -1);
    EXPECT_EQ(read_file(file), "100\n");
    EXPECT_EQ(read_file(dir.file("class/net/x/brif/eth0/path_cost")), "100\n");
    EXPECT_EQ(read_file(dir.file("class/net/br-lan/brif/a/b/path_cost")), "100\n");

    // Fifteen bytes is the longest interface name.
    add_port("br-lan", "abcdefghijklmno");
    EXPECT_EQ(routing_set_path_cost("br-lan", "abcdefghijklmno", 5), 0);
}

TEST_F(SysfsTest, RadioStateFollowsOperstate) {
    struct state_case {
        const char *operstate;
        int32_t state;
    };
    constexpr state_case cases[] = {
        {"up\n", 1},      {"up", 1}, {"down\n", 2},  {"dormant\n", 2},
        {"unknown\n", 2}, {"", 2},   {"upper\n", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.operstate);
        add_operstate("wl0", c.operstate);
        int32_t state = -7;
        ASSERT_EQ(wireless_get_radio_state("wl0", 0, &state), 0);
        EXPECT_EQ(state, c.state);
    }
}

TEST_F(SysfsTest, RadioStateOfMissingOrInvalidInterfaceFails) {
    add_operstate("wl0", "up\n");
    int32_t state = -7;
    EXPECT_EQ(wireless_get_radio_state("wl1", 0, &state), -1);
    EXPECT_EQ(wireless_get_radio_state("../class/net/wl0", 0, &state), -1);
    EXPECT_EQ(wireless_get_radio_state("", 0, &state), -1);
    EXPECT_EQ(wireless_get_radio_state(nullptr, 0, &state), -1);
    EXPECT_EQ(wireless_get_radio_state("wl0", 0, nullptr), -1);
    EXPECT_EQ(state, -7);
}

} // namespace
