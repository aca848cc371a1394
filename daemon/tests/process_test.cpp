// The daemon as a process, against the real bus broker and store file. The
// test itself plays the wireless-event service through a bus connection.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tovix.h"
#include "tests/support/support.h"
#include "platform/c_ptr.h"

namespace {

using testsupport::contains;
using testsupport::count_of;
using testsupport::Process;
using testsupport::read_file;
using testsupport::split_lines;
using testsupport::TempDir;
using testsupport::wait_until;
using testsupport::write_file;
using namespace std::chrono_literals;

constexpr const char *SERVICE = "com.ostrivel.wireless-event";
constexpr const char *LINK_EVENT = "com.ostrivel.wireless-event.link";

constexpr const char *STORE_HEAD = R"({
  "Device": {
    "Bridging": {"Bridge": [{"X_OSTRIVEL_InterfaceName": "br-lan"}]},
    "WiFi": {"Radio": [{"Name": "wl0"}]},
    "Ethernet": {"Interface": [{"Name": "eth0"}]}
  })";

constexpr const char *SIM_STATE = R"({
  "radios": {"wl0": {"state": 1, "wds": []}},
  "stations": {"wl0": [{"mac": "02:00:00:00:00:01", "phyrate": 135000, "rssi": -45,
                        "phymode": 3}]},
  "dwds": {}
})";

// A store whose samples settings hold `interval` (none: no such key).
std::string store_with(std::optional<std::string> interval) {
    std::string text = STORE_HEAD;
    if (interval)
        text += R"(, "trelmo": {"options": {"samples": {"interval": ")" + *interval + R"("}}})";
    return text + "\n}\n";
}

using client_ptr = c_owner<tovix_client, tovix_client_destroy>;

// "daemon:<level>: <message> (<function> daemon:": a line of the daemon
// without its time, process id and source line.
std::string shape(const std::string &level, const std::string &function,
                  const std::string &message) {
    return "daemon:" + level + ": " + message + " (" + function + " daemon:";
}

class DaemonProcessTest : public ::testing::Test {
  protected:
    std::string socket_path() const { return dir.file("bus.sock"); }
    std::string store_path() const { return dir.file("store.json"); }
    std::string log_path() const { return dir.file("trelmo.log"); }

    void SetUp() override {
        write_file(store_path(), store_with(std::nullopt));
        write_file(dir.file("sim.json"), SIM_STATE);
        setenv("TOVIX_SOCKET", socket_path().c_str(), 1);
    }

    std::map<std::string, std::string> env() const {
        return {{"TOVIX_SOCKET", socket_path()},
                {"PRAVIK_STORE", store_path()},
                {"QUENSTAL_SIM_STATE", dir.file("sim.json")},
                {"QUENSTAL_SIM_COSTS", dir.file("costs")}};
    }

    void start_broker() {
        broker = std::make_unique<Process>(
            std::vector<std::string>{TOVIXD_PATH, "--socket", socket_path()},
            std::map<std::string, std::string>{}, dir.path());
        ASSERT_TRUE(wait_until([] { return client_ptr(tovix_client_create("probe")) != nullptr; }))
            << broker->err();
    }

    // Connects the test as the wireless-event service.
    void start_service() {
        service.reset(tovix_client_create(SERVICE));
        ASSERT_NE(service, nullptr);
    }

    void start_trelmo(std::vector<std::string> args) {
        args.insert(args.begin(), TRELMO_PATH);
        trelmo = std::make_unique<Process>(args, env(), dir.path());
    }

    // Broker, service and a daemon logging everything to its file.
    void start_all() {
        start_broker();
        start_service();
        start_trelmo({"--debug-level", "4", "--debug-file", log_path()});
        ASSERT_TRUE(wait_until([this] { return contains(log(), "poll tovix"); })) << trelmo->err();
    }

    std::string log() const { return read_file(log_path()); }

    // SIGTERM until the daemon ends: a signal that lands just before the
    // poll begins only takes effect at its end, and a later one ends it.
    int terminate() {
        for (int i = 0; i < 100 && trelmo->running(); ++i) {
            trelmo->signal(SIGTERM);
            trelmo->wait(100ms);
        }
        return trelmo->wait(10s);
    }

    void publish_link(const std::string &payload) {
        ASSERT_EQ(tovix_client_put_string(service.get(), LINK_EVENT, "%s", payload.c_str()), 0);
    }

    TempDir dir;
    std::unique_ptr<Process> broker;
    client_ptr service;
    std::unique_ptr<Process> trelmo;
};

// ---------------------------------------------------------------------------
// Command line.

TEST_F(DaemonProcessTest, HelpEndsBeforeBusAndStore) {
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> on_stderr;
        std::vector<std::string> not_on_stderr;
        bool help_in_file;
        bool file_created;
    };
    const std::string file = log_path();
    const std::string help = shape("notice", "main", "Help: ...");
    const row rows[] = {
        {{"-h"}, {help}, {"creating bus"}, false, false},
        {{"--debug-level", "4", "-h"},
         {shape("notice", "main", "debug-level:4"), help},
         {"creating bus"},
         false,
         false},
        // Logged under the level in force before the option.
        {{"--debug-level", "1", "-h"},
         {shape("notice", "main", "debug-level:1")},
         {help},
         false,
         false},
        {{"--debug-file", file, "-h"},
         {shape("notice", "main", "debug-file:" + file)},
         {help},
         true,
         true},
        // Nothing after "-h" is looked at.
        {{"-h", "--debug-file", file}, {help}, {"debug-file"}, false, false},
        {{"--no-such-option", "extra", "-h"}, {help}, {}, false, false},
    };
    // No broker runs: "-h" must not need one.
    for (const row &r : rows) {
        std::string what;
        for (const std::string &arg : r.args)
            what += arg + " ";
        SCOPED_TRACE(what);
        std::remove(file.c_str());
        start_trelmo(r.args);
        ASSERT_EQ(trelmo->wait(), 0) << trelmo->err();
        std::string err = trelmo->err();
        for (const std::string &part : r.on_stderr)
            EXPECT_TRUE(contains(err, part)) << part << "\n" << err;
        for (const std::string &part : r.not_on_stderr)
            EXPECT_FALSE(contains(err, part)) << part << "\n" << err;
        EXPECT_EQ(testsupport::file_exists(file), r.file_created);
        EXPECT_EQ(contains(read_file(file), help), r.help_in_file);
        std::string out = trelmo->out();
        for (const char *part : {"Usage: trelmo", "--debug-level", "--debug-file", "TOVIX_SOCKET",
                                 "PRAVIK_STORE", "QUENSTAL_SIM_STATE", "QUENSTAL_SIM_COSTS"})
            EXPECT_TRUE(contains(out, part)) << part << "\n" << out;
    }
    EXPECT_FALSE(testsupport::file_exists(socket_path()));
}

// ---------------------------------------------------------------------------
// Start-up failures.

struct failure_row {
    const char *what;
    bool broker;
    bool service;
    const char *store; // nullptr: no store file
    const char *message;
};

void PrintTo(const failure_row &row, std::ostream *os) {
    *os << row.what;
}

class StartupFailureTest : public DaemonProcessTest,
                           public ::testing::WithParamInterface<failure_row> {};

TEST_P(StartupFailureTest, ExitsWith255AndSaysWhy) {
    const failure_row &r = GetParam();
    if (r.store)
        write_file(store_path(), r.store);
    else
        std::remove(store_path().c_str());
    if (r.broker) {
        ASSERT_NO_FATAL_FAILURE(start_broker());
    }
    if (r.service) {
        ASSERT_NO_FATAL_FAILURE(start_service());
    }

    start_trelmo({});
    EXPECT_EQ(trelmo->wait(), 255);
    std::string err = trelmo->err();
    EXPECT_TRUE(contains(err, shape("error", "main", r.message))) << err;
    EXPECT_FALSE(contains(err, "LeakSanitizer")) << err;
}

const std::string FULL_STORE = store_with("1000");
const failure_row FAILURE_ROWS[] = {
    {"no broker", false, false, FULL_STORE.c_str(), "can not create tovix client"},
    {"no store file", true, true, nullptr, "can not create pravik client"},
    {"no wireless-event service", true, false, FULL_STORE.c_str(), "can't send interface query"},
    {"no bridge name", true, true, R"({"Device": {"WiFi": {}}})", "failed to get br name"},
};

INSTANTIATE_TEST_SUITE_P(Steps, StartupFailureTest, ::testing::ValuesIn(FAILURE_ROWS),
                         [](const ::testing::TestParamInfo<failure_row> &info) {
                             std::string name = info.param.what;
                             std::replace_if(
                                 name.begin(), name.end(), [](char c) { return !isalnum(c); }, '_');
                             return name;
                         });

// ---------------------------------------------------------------------------
// Bus events.

TEST_F(DaemonProcessTest, TakesLinkEventsOnlyFromTheService) {
    write_file(store_path(), store_with("60000"));
    ASSERT_NO_FATAL_FAILURE(start_all());

    // Another event name sent to the daemon directly: logged, then ignored.
    ASSERT_EQ(tovix_client_put_string_to(service.get(), "com.ostrivel.trelmo",
                                         "com.ostrivel.wireless-event.other", "%s", "not json"),
              0);
    // The link event name from a client with another name: ignored.
    client_ptr stranger(tovix_client_create("com.example.stranger"));
    ASSERT_NE(stranger, nullptr);
    ASSERT_EQ(
        tovix_client_put_string(stranger.get(), LINK_EVENT, "%s",
                                R"({"ifname": "wl0", "name": "link-status", "state": "newlink"})"),
        0);
    // Events are handled in order: once this one shows, the others are done.
    publish_link(R"({"ifname": "wl0", "name": "link-status", "state": "newlink"})");
    ASSERT_TRUE(wait_until([this] {
        return contains(log(),
                        shape("info", "callback_link_status", "adding interface wl0 type=2"));
    })) << log();

    std::string text = log();
    EXPECT_TRUE(contains(
        text, shape("debug", "tovix_handle", "  event  : com.ostrivel.wireless-event.other")))
        << text;
    EXPECT_TRUE(contains(text, shape("debug", "tovix_handle", "  source : com.example.stranger")))
        << text;
    EXPECT_EQ(count_of(text, "adding interface"), 1u) << text;
    EXPECT_FALSE(contains(text, "tovix handle error")) << text;

    // A payload the daemon cannot use is an error, and the loop goes on.
    publish_link("not json");
    publish_link(R"({"ifname": "wl0", "name": "stp-state", "state": "3"})");
    ASSERT_TRUE(wait_until([this] {
        return contains(log(), shape("info", "callback_stp_status", "event stp_status: wl0"));
    })) << log();
    text = log();
    EXPECT_TRUE(contains(text, shape("error", "handle_link_event", "can not parse buffer")))
        << text;
    EXPECT_EQ(count_of(text, "tovix handle error"), 1u) << text;
    EXPECT_EQ(terminate(), 0);
}

// ---------------------------------------------------------------------------
// Floods.

// Clients that send to trelmo as fast as the broker takes it, for a bounded
// number and time: big events, and status queries whose answers they never
// read. Neither may cost trelmo its connection.
TEST_F(DaemonProcessTest, FloodingClientsDoNotCostTheConnection) {
    write_file(store_path(), store_with("60000"));
    start_broker();
    start_service();
    start_trelmo({"--debug-file", log_path()});
    ASSERT_TRUE(wait_until([this] { return contains(log(), "loading params"); })) << trelmo->err();
    client_ptr ready(tovix_client_create("ready"));
    ASSERT_TRUE(wait_until([&] {
        return tovix_client_put_string_to(ready.get(), "com.ostrivel.trelmo",
                                          "com.ostrivel.trelmoquery.status", "{}") == 0;
    }));

    const std::string big(TOVIX_PAYLOAD_MAX, 'x');
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; i++) {
        threads.emplace_back([&, i] {
            client_ptr c(tovix_client_create(("flooder-" + std::to_string(i)).c_str()));
            for (int n = 0; c && n < 100000 && !stop; n++) {
                int r = i < 4 ? tovix_client_put_string_to(c.get(), "com.ostrivel.trelmo",
                                                           "com.example.flood", "%s", big.c_str())
                              : tovix_client_put_string_to(c.get(), "com.ostrivel.trelmo",
                                                           "com.ostrivel.trelmoquery.status", "{}");
                refused += r != 0;
            }
        });
    }
    std::this_thread::sleep_for(3s);
    stop = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_GT(refused.load(), 0) << "the flood never filled trelmo's queue";

    // Still on its first connection, and answering.
    client_ptr asker(tovix_client_create("asker"));
    ASSERT_TRUE(asker);
    ASSERT_TRUE(wait_until([&] {
        return tovix_client_put_string_to(asker.get(), "com.ostrivel.trelmo",
                                          "com.ostrivel.trelmoquery.status", "{}") == 0;
    }));
    bool answered = false;
    for (int i = 0; i < 1000 && !answered; i++) {
        tovix_event *ev = nullptr;
        answered = tovix_client_wait_event(asker.get(), &ev, 5000) > 0 &&
                   std::strcmp(ev->event, "com.ostrivel.trelmo.status") == 0;
    }
    EXPECT_TRUE(answered);
    std::string text = log();
    EXPECT_FALSE(contains(text, "bus is back")) << text.substr(0, 4000);
    EXPECT_FALSE(contains(text, "can not get tovix event")) << text.substr(0, 4000);
    EXPECT_FALSE(contains(broker->err(), "dropping client com.ostrivel.trelmo")) << broker->err();
    EXPECT_EQ(terminate(), 0);
}

// ---------------------------------------------------------------------------
// Signals and shutdown.

// A SIGTERM that came before the daemon could install its handlers, still
// pending and blocked as it starts: the daemon starts, and its first wait
// lets the signal in, so that it ends as after any SIGTERM.
TEST_F(DaemonProcessTest, SignalFromBeforeTheStartEndsTheFirstWait) {
    write_file(store_path(), store_with("60000"));
    ASSERT_NO_FATAL_FAILURE(start_broker());
    ASSERT_NO_FATAL_FAILURE(start_service());
    testsupport::ProcessOptions options;
    options.pending_signal = SIGTERM;
    trelmo = std::make_unique<Process>(
        std::vector<std::string>{TRELMO_PATH, "--debug-level", "4", "--debug-file", log_path()},
        env(), dir.path(), options);
    EXPECT_EQ(trelmo->wait(30s), 0) << trelmo->err() << log();
    std::string text = log();
    EXPECT_EQ(count_of(text, "poll tovix"), 1u) << text;
    EXPECT_TRUE(contains(text, shape("info", "signal_handler", "cought signal, exiting"))) << text;
    EXPECT_TRUE(contains(text, shape("info", "main", "poll returned because of signal"))) << text;
}

// Standard error on a pipe whose reader has gone: every line fails with
// EPIPE, and the daemon goes on as if its log were full.
TEST_F(DaemonProcessTest, LogPipeWithoutReaderIsNoReasonToDie) {
    write_file(store_path(), store_with("50"));
    ASSERT_NO_FATAL_FAILURE(start_broker());
    ASSERT_NO_FATAL_FAILURE(start_service());
    testsupport::ProcessOptions options;
    options.stderr_without_reader = true;
    trelmo = std::make_unique<Process>(std::vector<std::string>{TRELMO_PATH, "--debug-level", "4"},
                                       env(), dir.path(), options);
    // Registered on the bus, past many lines already.
    ASSERT_TRUE(wait_until([this] {
        return !trelmo->running() ||
               tovix_client_put_string_to(service.get(), "com.ostrivel.trelmo", "e2e.probe", "%s",
                                          "{}") == 0;
    }));
    ASSERT_TRUE(trelmo->running()) << "exit status " << trelmo->wait();
    publish_link(R"({"ifname": "wl0", "name": "link-status", "state": "newlink"})");
    publish_link("not json");
    EXPECT_EQ(terminate(), 0);
}

TEST_F(DaemonProcessTest, SignalDuringPollShutsDownCleanly) {
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        std::remove(log_path().c_str());
        write_file(store_path(), store_with("60000"));
        ASSERT_NO_FATAL_FAILURE(start_all());
        // A record in the registry, so that the leak check covers one.
        publish_link(R"({"ifname": "wl0", "name": "link-status", "state": "newlink"})");
        ASSERT_TRUE(wait_until([this] { return count_of(log(), "poll tovix") >= 2; })) << log();

        for (int i = 0; i < 100 && trelmo->running(); ++i) {
            trelmo->signal(signo);
            trelmo->wait(100ms);
        }
        EXPECT_EQ(trelmo->wait(10s), 0) << trelmo->err();
        EXPECT_FALSE(contains(trelmo->err(), "LeakSanitizer")) << trelmo->err();

        std::string text = log();
        std::string caught = shape("info", "signal_handler", "cought signal, exiting");
        std::string interrupted = shape("info", "main", "poll returned because of signal");
        EXPECT_EQ(count_of(text, caught), 1u) << text;
        ASSERT_TRUE(contains(text, interrupted)) << text;
        EXPECT_LT(text.find(caught), text.find(interrupted)) << text;
        // Nothing is handled after the signal line but the loop's own line.
        EXPECT_EQ(text.substr(text.find(caught)).find("poll tovix"), std::string::npos) << text;

        service.reset();
        broker.reset();
        trelmo.reset();
    }
}

} // namespace
