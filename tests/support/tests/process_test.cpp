// What Process reports for a program of the build tree, which a cross build
// runs under the emulator, and for a host tool, which runs as it is.
#include "tests/support/support.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using testsupport::contains;
using testsupport::Process;
using testsupport::TempDir;
using testsupport::wait_until;

// One row of the table below: args follow the program's path on the command line, and status is
// what wait() must return. An exit keeps its own number; death by a signal is expected as 128 plus
// the signal, so SIGTERM, 15, gives 143.
struct Ending {
    const char *name;
    std::vector<std::string> args;
    int status;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Ending.
void PrintTo(const Ending &ending, std::ostream *out) {
    *out << ending.name;
}

class ProcessEnding : public ::testing::TestWithParam<Ending> {
  protected:
    TempDir dir;
};

TEST_P(ProcessEnding, StatusIsTheProgramsOwn) {
    std::vector<std::string> argv{CHILD_PATH};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    Process child(argv, {}, dir.path());
    EXPECT_EQ(child.wait(), GetParam().status) << child.err();
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ProcessEnding,
    ::testing::Values(Ending{"Exit0", {"exit", "0"}, 0}, Ending{"Exit255", {"exit", "255"}, 255},
                      Ending{"Sigterm", {"raise", std::to_string(SIGTERM)}, 128 + SIGTERM},
                      Ending{"Sigint", {"raise", std::to_string(SIGINT)}, 128 + SIGINT},
                      Ending{"Sigkill", {"raise", std::to_string(SIGKILL)}, 128 + SIGKILL}),
    [](const ::testing::TestParamInfo<Ending> &info) { return std::string(info.param.name); });

TEST(Process, SignalReachesTheProgramsHandler) {
    TempDir dir;
    Process child({CHILD_PATH, "wait-term"}, {}, dir.path());
    // The child says "ready" only once its handler is installed; a SIGTERM sent earlier would kill
    // it by the default action. The running() test ends the wait early if the child dies first.
    ASSERT_TRUE(wait_until([&] { return contains(child.out(), "ready\n") || !child.running(); }))
        << child.err();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << child.err();
}

TEST(Process, HostToolRunsAsItIsAndFindsTheEmulator) {
    TempDir dir;
    // The shell expands the variable, and printf %s adds no newline, so the output can be compared
    // with emulator() as it is.
    Process sh({"/bin/sh", "-c", "printf %s \"$TRELMO_EMULATOR\""}, {}, dir.path());
    ASSERT_EQ(sh.wait(), 0) << sh.err();
    EXPECT_EQ(sh.out(), testsupport::emulator());
}

} // namespace
