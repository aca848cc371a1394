// demo/run as a person meets it: it shows metric updates and path costs,
// and when it ends, by its own time limit or by Ctrl-C, nothing of it is
// left running and its folder is gone.
#include "tests/support/support.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::contains;
using testsupport::Process;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::wait_until;

constexpr auto kPatience = 120s;

// Every process still alive whose environment mentions `marker`: the demo
// hands its TMPDIR to everything it starts.
std::vector<std::string> processes_with(const std::string &marker) {
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string env = read_file(entry.path() / "environ");
        if (contains(env, marker))
            found.push_back(pid + " " + read_file(entry.path() / "cmdline"));
    }
    return found;
}

bool is_empty_dir(const std::string &path) {
    return std::filesystem::is_empty(std::filesystem::path(path));
}

// The lines the demo prints for wl0's first smoothed update on the bus and
// its path cost on the bridge (a station at 166 Mbit/s: cost 5555).
bool shows_update_and_cost(const std::string &out) {
    return contains(out, "  metric  wl0 (null) 5555 ") &&
           contains(out, "  bridge  br-lan wl0 path cost 5555\n");
}

class Demo : public ::testing::Test {
  protected:
    // The demo's own temporary folder goes below tmp_, so that it can be
    // seen to go away; tmp_'s path marks its processes.
    TempDir tmp_;
    TempDir out_;
};

TEST_F(Demo, RunsForGivenSecondsAndLeavesNothingBehind) {
    Process demo({DEMO_PATH, BUILD_DIR, "--seconds", "20", "--interval", "100", "--trace",
                  out_.file("trace.csv"), "--svg", out_.file("replay.svg")},
                 {{"TMPDIR", tmp_.path()}}, out_.path());
    ASSERT_EQ(demo.wait(kPatience), 0) << demo.out() << demo.err();
    EXPECT_TRUE(shows_update_and_cost(demo.out())) << demo.out();
    // trelmoctl's table while it runs, and the replay of its trace at the end.
    EXPECT_TRUE(contains(demo.out(), "  status  wl0     wifi  forwarding  ")) << demo.out();
    EXPECT_TRUE(contains(demo.out(), "    wl0: ")) << demo.out();
    EXPECT_TRUE(contains(read_file(out_.file("trace.csv")), ",wl0,wifi,"));
    EXPECT_TRUE(contains(read_file(out_.file("replay.svg")), "</svg>"));
    EXPECT_TRUE(is_empty_dir(tmp_.path()));
    EXPECT_EQ(processes_with(tmp_.path()), std::vector<std::string>{});
}

TEST_F(Demo, CtrlCStopsEverything) {
    // setsid gives the demo a process group of its own, so the signal can go
    // to the whole group as a terminal's Ctrl-C does.
    Process demo({"/usr/bin/setsid", DEMO_PATH, BUILD_DIR, "--interval", "100"},
                 {{"TMPDIR", tmp_.path()}}, out_.path());
    ASSERT_TRUE(
        wait_until([&] { return shows_update_and_cost(demo.out()) || !demo.running(); }, kPatience))
        << demo.out();
    ASSERT_TRUE(demo.running()) << demo.out() << demo.err();
    ::kill(-demo.pid(), SIGINT);
    EXPECT_EQ(demo.wait(kPatience), 0) << demo.out() << demo.err();
    EXPECT_TRUE(contains(demo.out(), "trelmo exited with status 0")) << demo.out();
    EXPECT_TRUE(is_empty_dir(tmp_.path()));
    EXPECT_EQ(processes_with(tmp_.path()), std::vector<std::string>{});
}

} // namespace
