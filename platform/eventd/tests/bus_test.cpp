// The service on the bus: it stays registered across a restart of the broker.
#include "platform/c_ptr.h"
#include "platform/tovix.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

using client_ptr = c_owner<tovix_client, tovix_client_destroy>;

constexpr const char *SERVICE = "com.ostrivel.wireless-event";
constexpr const char *QUERY = "com.ostrivel.wireless-eventquery.interfaces";
constexpr const char *LINK = "com.ostrivel.wireless-event.link";

// Clients that send interface queries as fast as the broker takes them,
// each for a bounded number and time.
class query_flood {
  public:
    explicit query_flood(int clients) {
        for (int i = 0; i < clients; i++) {
            threads_.emplace_back([this, i] {
                client_ptr c(tovix_client_create(("flooder-" + std::to_string(i)).c_str()));
                for (int n = 0; c && n < 200000 && !stop_; n++) {
                    if (tovix_client_put_string_to(c.get(), SERVICE, QUERY, "{}") == 0)
                        sent_++;
                }
            });
        }
    }
    ~query_flood() { stop(); }
    void stop() {
        stop_ = true;
        for (std::thread &t : threads_)
            if (t.joinable())
                t.join();
    }
    int sent() const { return sent_; }

  private:
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
};

struct eventd_on_bus {
    testsupport::TempDir dir;
    std::string sock = dir.file("bus.sock");
    std::map<std::string, std::string> env{{"TOVIX_SOCKET", sock}};
    std::unique_ptr<Process> broker;
    std::unique_ptr<Process> service;

    void start_broker() {
        broker = std::make_unique<Process>(std::vector<std::string>{TOVIXD_PATH, "--socket", sock},
                                           env, dir.path());
        ASSERT_TRUE(wait_until([&] { return testsupport::file_exists(sock); }));
    }
    // On a bridge that does not exist each answer is the list's two markers.
    void start_service() {
        setenv("TOVIX_SOCKET", sock.c_str(), 1);
        service = std::make_unique<Process>(
            std::vector<std::string>{EVENTD_PATH, "--bridge", "br-absent"}, env, dir.path());
        client_ptr probe;
        ASSERT_TRUE(wait_until([&] {
            if (!probe)
                probe.reset(tovix_client_create("probe"));
            return probe && tovix_client_put_string_to(probe.get(), SERVICE, QUERY, "{}") == 0;
        })) << service->err();
    }
};

// The next link event's payload within a few seconds; "" when none came.
std::string next_link_payload(tovix_client *c) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        tovix_event *ev = nullptr;
        if (tovix_client_wait_event(c, &ev, 100) > 0 && std::strcmp(ev->event, LINK) == 0)
            return std::string(ev->payload, ev->text_len);
    }
    return {};
}

// What changed while the service had no bus was never told: the list it
// sends once the bus is back says that it follows a gap.
TEST(EventdBus, ListOnceTheBusIsBackFollowsAGap) {
    eventd_on_bus bus;
    ASSERT_NO_FATAL_FAILURE(bus.start_broker());
    ASSERT_NO_FATAL_FAILURE(bus.start_service());
    bus.broker->signal(SIGTERM);
    ASSERT_EQ(bus.broker->wait(), 0);

    // The new broker is put in place only once the watcher listens on it, so
    // the service cannot come back before the watcher is there.
    std::string next = bus.dir.file("next.sock");
    bus.broker = std::make_unique<Process>(std::vector<std::string>{TOVIXD_PATH, "--socket", next},
                                           bus.env, bus.dir.path());
    ASSERT_TRUE(wait_until([&] { return testsupport::file_exists(next); }));
    setenv("TOVIX_SOCKET", next.c_str(), 1);
    client_ptr watcher(tovix_client_create("watcher"));
    ASSERT_TRUE(watcher);
    ASSERT_EQ(tovix_client_subscribe(watcher.get(), LINK), 0);
    ASSERT_EQ(rename(next.c_str(), bus.sock.c_str()), 0) << std::strerror(errno);
    setenv("TOVIX_SOCKET", bus.sock.c_str(), 1);

    EXPECT_EQ(next_link_payload(watcher.get()),
              R"({"ifname":"","name":"interface-list","state":"begin","gap":"1"})")
        << bus.service->err();
    EXPECT_EQ(testsupport::count_of(bus.service->err(), "lost the bus connection"), 1u)
        << bus.service->err();
}

TEST(EventdBus, FloodOfQueriesNeitherStopsItsEventsNorCostsItsConnection) {
    eventd_on_bus bus;
    ASSERT_NO_FATAL_FAILURE(bus.start_broker());
    ASSERT_NO_FATAL_FAILURE(bus.start_service());
    client_ptr watcher(tovix_client_create("watcher"));
    ASSERT_TRUE(watcher);
    ASSERT_EQ(tovix_client_subscribe(watcher.get(), LINK), 0);

    query_flood flood(3);
    int seen = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        tovix_event *ev = nullptr;
        int n = tovix_client_wait_event(watcher.get(), &ev, 100);
        ASSERT_GE(n, 0) << bus.broker->err();
        seen += n > 0;
    }
    flood.stop();
    EXPECT_GT(flood.sent(), 0);
    EXPECT_GT(seen, 0);

    // Still answering, on the connection it had.
    client_ptr asker(tovix_client_create("asker"));
    ASSERT_TRUE(asker);
    tovix_event *ev = nullptr;
    for (int i = 0; i < 100000 && tovix_client_wait_event(watcher.get(), &ev, 200) > 0; i++) {
    }
    ASSERT_EQ(tovix_client_put_string_to(asker.get(), SERVICE, QUERY, "{}"), 0);
    std::string payload = next_link_payload(watcher.get());
    EXPECT_NE(payload.find("interface-list"), std::string::npos) << payload;
    const std::string err = bus.service->err();
    EXPECT_EQ(err.find("can't publish link events"), std::string::npos) << err;
    EXPECT_EQ(err.find("lost the bus connection"), std::string::npos) << err;
    EXPECT_EQ(bus.broker->err().find("dropping"), std::string::npos) << bus.broker->err();
    EXPECT_TRUE(bus.service->running());
}

TEST(EventdBus, LossFoundWhileQueriesAreQueuedIsLoggedOnce) {
    eventd_on_bus bus;
    ASSERT_NO_FATAL_FAILURE(bus.start_broker());
    ASSERT_NO_FATAL_FAILURE(bus.start_service());
    {
        // The broker goes while queries wait in the service's queue and
        // socket: both its reads and its answers find the loss.
        query_flood flood(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        bus.broker->signal(SIGKILL);
        bus.broker->wait();
    }
    ASSERT_NO_FATAL_FAILURE(bus.start_broker());
    client_ptr probe;
    EXPECT_TRUE(wait_until(
        [&] {
            if (!probe)
                probe.reset(tovix_client_create("probe-again"));
            return probe && tovix_client_put_string_to(probe.get(), SERVICE, QUERY, "{}") == 0;
        },
        std::chrono::seconds(15)))
        << bus.service->err();
    EXPECT_EQ(testsupport::count_of(bus.service->err(), "lost the bus connection"), 1u)
        << bus.service->err();
    EXPECT_TRUE(bus.service->running());
}

} // namespace
