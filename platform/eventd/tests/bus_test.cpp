// The service on the bus: it stays registered across a restart of the broker.
#include "tests/support/support.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

namespace {

using testsupport::Process;
using testsupport::wait_until;

TEST(EventdBus, RegistersAgainAfterTheBrokerRestarts) {
    testsupport::TempDir dir;
    std::string sock = dir.file("bus.sock");
    std::map<std::string, std::string> env{{"TOVIX_SOCKET", sock}};
    auto broker = std::make_unique<Process>(std::vector<std::string>{TOVIXD_PATH, "--socket", sock},
                                            env, dir.path());
    ASSERT_TRUE(wait_until([&] { return testsupport::file_exists(sock); }));

    // A bridge that does not exist: nothing to announce, but the service is
    // on the bus, which a message sent to it shows.
    Process service({EVENTD_PATH, "--bridge", "br-absent"}, env, dir.path());
    auto reachable = [&] {
        Process send({TOVIX_PATH, "send-to", "com.ostrivel.wireless-event",
                      "com.ostrivel.wireless-eventquery.interfaces", "{}"},
                     env, dir.path());
        return send.wait() == 0;
    };
    ASSERT_TRUE(wait_until(reachable)) << service.err();

    broker->signal(SIGTERM);
    ASSERT_EQ(broker->wait(), 0);
    broker = std::make_unique<Process>(std::vector<std::string>{TOVIXD_PATH, "--socket", sock}, env,
                                       dir.path());
    EXPECT_TRUE(wait_until(reachable, std::chrono::seconds(15))) << service.err();
    EXPECT_TRUE(service.running()) << service.err();
    EXPECT_EQ(testsupport::count_of(service.err(), "lost the bus connection"), 1u) << service.err();

    service.signal(SIGINT);
    EXPECT_EQ(service.wait(), 0) << service.err();
}

// Standard error on a pipe whose reader has gone: each line fails with
// EPIPE, and the service goes on.
TEST(EventdBus, LogPipeWithoutReaderIsNoReasonToDie) {
    testsupport::TempDir dir;
    std::string sock = dir.file("bus.sock");
    std::map<std::string, std::string> env{{"TOVIX_SOCKET", sock}};
    Process broker({TOVIXD_PATH, "--socket", sock}, env, dir.path());
    ASSERT_TRUE(wait_until([&] { return testsupport::file_exists(sock); }));

    testsupport::ProcessOptions options;
    options.stderr_without_reader = true;
    // -v: a line at once ("watching bridge ...") and one per query answered.
    Process service({EVENTD_PATH, "-v", "--bridge", "br-absent"}, env, dir.path(), options);
    auto query = [&] {
        Process send({TOVIX_PATH, "send-to", "com.ostrivel.wireless-event",
                      "com.ostrivel.wireless-eventquery.interfaces", "{}"},
                     env, dir.path());
        return send.wait() == 0;
    };
    ASSERT_TRUE(wait_until([&] { return !service.running() || query(); }));
    ASSERT_TRUE(query());
    EXPECT_TRUE(service.running()) << "exit status " << service.wait();
    service.signal(SIGINT);
    EXPECT_EQ(service.wait(), 0);
}

} // namespace
