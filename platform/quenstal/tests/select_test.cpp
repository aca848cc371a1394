// The choice of back end, made once per process from the environment: each
// case runs in a child of its own.
#include "platform/quenstal.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

class SelectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(dir.file("state.json"), R"({"radios": {"wl0": {"state": 1}}})");
        // A fake sysfs tree: wl0 down, a port eth0 of br-lan.
        for (const char *d :
             {"sys", "sys/class", "sys/class/net", "sys/class/net/wl0", "sys/class/net/br-lan",
              "sys/class/net/br-lan/brif", "sys/class/net/br-lan/brif/eth0"})
            ::mkdir(dir.file(d).c_str(), 0755);
        write_file(dir.file("sys/class/net/wl0/flags"), "0x1002\n");
        write_file(dir.file("sys/class/net/br-lan/brif/eth0/path_cost"), "100\n");
    }

    // Runs `body` in a child with `env` added to the environment and its
    // standard error in the file "err"; the child's exit status.
    int in_child(const std::map<std::string, std::string> &env, const std::function<int()> &body) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("QUENSTAL_SIM_STATE", dir.file("state.json").c_str(), 1);
            ::setenv("QUENSTAL_SIM_COSTS", dir.file("costs").c_str(), 1);
            ::setenv("QUENSTAL_SYSFS", dir.file("sys").c_str(), 1);
            for (const auto &[name, value] : env)
                ::setenv(name.c_str(), value.c_str(), 1);
            int fd = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 2);
            ::_exit(body());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // 1 for the simulated radio (up), 2 for the fake sysfs one (down).
    static int radio_state() {
        int32_t state = 0;
        return wireless_get_radio_state("wl0", 0, &state) == 0 ? state : 99;
    }
    static int set_cost() { return routing_set_path_cost("br-lan", "eth0", 7) == 0 ? 0 : 98; }

    TempDir dir;
};

TEST_F(SelectTest, SimulatedUnlessTheEnvironmentSaysLinux) {
    EXPECT_EQ(in_child({}, radio_state), 1);
    EXPECT_EQ(in_child({{"QUENSTAL_WIRELESS", "sim"}}, radio_state), 1);
    EXPECT_EQ(in_child({{"QUENSTAL_WIRELESS", ""}}, radio_state), 1);
    EXPECT_EQ(in_child({{"QUENSTAL_WIRELESS", "linux"}}, radio_state), 2);

    EXPECT_EQ(in_child({}, set_cost), 0);
    EXPECT_EQ(read_file(dir.file("costs")), "br-lan eth0 7\n");
    EXPECT_EQ(read_file(dir.file("sys/class/net/br-lan/brif/eth0/path_cost")), "100\n");
}

// Routing and wireless are chosen apart: a real bridge with simulated radios.
TEST_F(SelectTest, RoutingAndWirelessAreChosenApart) {
    auto both = [] { return set_cost() == 0 ? radio_state() : 97; };
    EXPECT_EQ(in_child({{"QUENSTAL_ROUTING", "linux"}}, both), 1);
    EXPECT_EQ(read_file(dir.file("sys/class/net/br-lan/brif/eth0/path_cost")), "7\n");
    EXPECT_EQ(read_file(dir.file("costs")), "");
}

TEST_F(SelectTest, AnUnknownBackEndFailsItsCallsAndSaysSoOnce) {
    auto twice = [] {
        errno = 0;
        int first = routing_set_path_cost("br-lan", "eth0", 7);
        int first_errno = errno;
        int second = routing_set_path_cost("br-lan", "eth0", 7);
        if (first != -1 || second != -1 || first_errno != EINVAL)
            return 96;
        return radio_state();
    };
    EXPECT_EQ(in_child({{"QUENSTAL_ROUTING", "Linux\n"}}, twice), 1);
    EXPECT_EQ(read_file(dir.file("err")),
              "libquenstal: QUENSTAL_ROUTING is neither \"sim\" nor \"linux\"; its calls fail\n");
    EXPECT_EQ(read_file(dir.file("costs")), "");
}

} // namespace
