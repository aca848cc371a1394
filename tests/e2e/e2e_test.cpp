// trelmo with its real surroundings: the tovixd broker, a store file, the
// simulated wireless library, a wireless-event stand-in (`tovix pipe` under
// the service's bus name) and a `tovix listen` for the metric updates.
#include "tests/support/log_line.h"
#include "tests/support/support.h"
#include "platform/tovix.h"
#include "tests/e2e/names.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <tuple>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::contains;
using testsupport::count_of;
using testsupport::Process;
using testsupport::read_file;
using testsupport::split_lines;
using testsupport::TempDir;
using testsupport::wait_until;
using testsupport::write_file;

using e2e::kLinkEvent;
using e2e::kQuery;
using e2e::kService;
using e2e::kTrelmo;
using e2e::kUpdate;

// Sanitizer builds on a shared machine can be slow; these bound the waits
// only and are never used as a measure of anything.
constexpr auto kPatience = 60s;

// Sampling every 50 ms keeps the road short; the window and minimum are the
// device's defaults.
constexpr const char *kStore = R"({
  "Device": {
    "Bridging": {"Bridge": [{"X_OSTRIVEL_InterfaceName": "br-lan"}]},
    "WiFi": {"Radio": [{"Name": "wl0"}]},
    "Ethernet": {"Interface": [{"Name": "eth0"}]}
  },
  "trelmo": {"options": {"samples": {"interval": "50", "size": "31", "minimum": "11"}}}
})";

// wl0: one station at phymode 3 (11n), 135000 kbit/s -> 98 Mbit/s -> cost 10000.
// wds0.1 on wl0: phymode 7 (11ac), 286000 kbit/s -> 253 Mbit/s -> cost 3846.
// dwds0 through wl1: phymode 7, 468000 kbit/s -> 390 Mbit/s -> cost 2500.
constexpr const char *kState = R"({
  "radios": {"wl0": {"state": 1, "wds": [{"ifname": "wds0.1", "mac": "02:00:00:00:01:01",
                                          "link_up": 1, "rssi": -50, "phyrate": 286000,
                                          "phymode": 7}]}},
  "stations": {"wl0": [{"mac": "02:00:00:00:00:01", "phyrate": 135000, "rssi": -45, "phymode": 3}],
               "wl1": [{"mac": "02:00:00:00:02:01", "phyrate": 468000, "rssi": -55, "phymode": 7}]},
  "dwds": {"dwds0": {"peermac": "02:00:00:00:02:01", "ap_name": "wl1"}}
})";

std::string link_payload(const std::string &ifname, const std::string &name,
                         const std::string &state) {
    return R"({"ifname":")" + ifname + R"(","name":")" + name + R"(","state":")" + state + R"("})";
}

// A listener line as `tovix listen` prints it: SOURCE EVENT PAYLOAD.
std::string update_line(const std::string &text) {
    return std::string(kTrelmo) + " " + kUpdate + " " + text;
}

class System : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = {{"TOVIX_SOCKET", dir_.file("tovix.sock")},
                {"PRAVIK_STORE", dir_.file("store.json")},
                {"QUENSTAL_SIM_STATE", dir_.file("state.json")},
                {"QUENSTAL_SIM_COSTS", costs_path()}};
        write_file(dir_.file("store.json"), kStore);
        write_file(dir_.file("state.json"), kState);

        ASSERT_NO_FATAL_FAILURE(start_broker());
        // trelmo's start-up query fails unless the service already holds its name.
        ASSERT_NO_FATAL_FAILURE(start_service());
        ASSERT_NO_FATAL_FAILURE(start_listener());

        trelmo_ = spawn({TRELMO_PATH, "--debug-level", "4"});
        ASSERT_TRUE(wait_until(
            [&] {
                return contains(service_->out(), std::string(kTrelmo) + " " + kQuery + " {}") ||
                       !trelmo_->running();
            },
            kPatience));
        ASSERT_TRUE(trelmo_->running()) << trelmo_->err();
    }

    void TearDown() override {
        for (auto *p : {trelmo_.get(), listener_.get(), service_.get(), broker_.get()}) {
            if (p == nullptr)
                continue;
            p->signal(SIGTERM);
            p->wait(kPatience);
        }
    }

    void start_broker() {
        broker_ = spawn({TOVIXD_PATH, "--socket", dir_.file("tovix.sock")});
        ASSERT_TRUE(broker_answers()) << "broker never answered";
    }

    // Waits until the broker takes a message of the test's own client.
    bool broker_answers() {
        return wait_until([&] { return tool({"send", "e2e.probe", "{}"}) == 0; }, kPatience);
    }

    void start_service() {
        service_ = spawn({TOVIX_PATH, "--name", kService, "pipe", kQuery});
        ASSERT_TRUE(wait_until(
            [&] {
                return tool({"send-to", kService, "e2e.probe", "{}"}) == 0;
            },
            kPatience))
            << "stand-in never registered: " << service_->err();
    }

    void start_listener() {
        listener_ = spawn({TOVIX_PATH, "listen", kUpdate});
        ASSERT_TRUE(wait_until(
            [&] {
                tool({"send", kUpdate, "e2e-probe"});
                return contains(listener_->out(), std::string(kUpdate) + " e2e-probe");
            },
            kPatience))
            << "listener never subscribed: " << listener_->err();
    }

    std::unique_ptr<Process> spawn(const std::vector<std::string> &argv) {
        return std::make_unique<Process>(argv, env_, dir_.path());
    }

    // Runs the tovix tool once to its end; its exit status.
    int tool(std::vector<std::string> args) {
        args.insert(args.begin(), TOVIX_PATH);
        Process p(args, env_, dir_.path());
        return p.wait(kPatience);
    }

    // The wireless-event service announcing something on the bus.
    void announce(const std::string &payload) {
        service_->write_stdin(std::string("send ") + kLinkEvent + " " + payload + "\n");
    }

    std::string costs_path() const { return dir_.file("costs"); }
    std::vector<std::string> costs() const { return split_lines(read_file(costs_path())); }
    std::string log() const { return trelmo_->err(); }

    // Waits until `what` is in the daemon's log, or the daemon ended.
    bool wait_log(const std::string &what) {
        return wait_until([&] { return contains(log(), what) || !trelmo_->running(); },
                          kPatience) &&
               contains(log(), what);
    }

    // Waits for `n` further sampling cycles after the log's current end.
    // trelmo stopped and started again on `store`, back once it has asked
    // the service for its interfaces.
    void restart_trelmo_on(const std::string &store) {
        trelmo_->signal(SIGTERM);
        ASSERT_EQ(trelmo_->wait(kPatience), 0);
        write_file(dir_.file("store.json"), store);
        const size_t mark = service_->out().size();
        trelmo_ = spawn({TRELMO_PATH, "--debug-level", "4"});
        ASSERT_TRUE(wait_until(
            [&] { return contains(service_->out().substr(mark), kQuery) || !trelmo_->running(); },
            kPatience));
    }

    bool wait_cycles(size_t n) {
        const size_t mark = log().size();
        return wait_until([&] { return count_of(log().substr(mark), "interfaces handle") >= n; },
                          kPatience);
    }

    TempDir dir_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<Process> broker_;
    std::unique_ptr<Process> service_;
    std::unique_ptr<Process> listener_;
    std::unique_ptr<Process> trelmo_;
};

TEST_F(System, OneWifiPortFromNewlinkToDellink) {
    announce(link_payload("wl0", "link-status", "newlink"));
    announce(link_payload("wl0", "stp-state", "3"));

    // The path cost of the single sample, set once the ring holds its minimum.
    const std::vector<std::string> one_cost{"br-lan wl0 10000"};
    ASSERT_TRUE(wait_until([&] { return !costs().empty(); }, kPatience)) << log();
    EXPECT_EQ(costs(), one_cost);
    const std::string first = log();
    ASSERT_TRUE(contains(first, "count: 11, offset: 11"));
    EXPECT_LT(first.find("count: 11, offset: 11"), first.find("set stp cost (10000)"));

    // The metric update, once the hysteresis takes the smoothed rate.
    ASSERT_TRUE(wait_until(
        [&] { return contains(listener_->out(), update_line("wl0 (null) 10000")); }, kPatience))
        << listener_->out();
    const std::string accepted = log();
    ASSERT_TRUE(contains(accepted, "count: 20, offset: 20"));
    EXPECT_LT(accepted.find("count: 20, offset: 20"),
              accepted.find("interfaces event update: wl0, (null), 10000"));

    // Bad input: a payload that is not JSON from the service itself, and a
    // dellink from a client registered under another name.
    announce("this is not json");
    ASSERT_TRUE(wait_log("can not parse buffer"));
    ASSERT_EQ(tool({"--name", "com.ostrivel.impostor", "send", kLinkEvent,
                    link_payload("wl0", "link-status", "dellink")}),
              0);
    ASSERT_TRUE(wait_log("  source : com.ostrivel.impostor"));
    EXPECT_TRUE(trelmo_->running());

    // wl0 is still tracked: leaving and re-entering forwarding sets its cost again.
    announce(link_payload("wl0", "stp-state", "4"));
    ASSERT_TRUE(wait_until(
        [&] {
            return contains(log(), "reset stp cost for: 'wl0'") ||
                   contains(log(), "interface is not found for wl0");
        },
        kPatience));
    ASSERT_FALSE(contains(log(), "interface is not found for wl0"))
        << "the impostor's dellink counted";
    ASSERT_TRUE(wait_cycles(3));
    EXPECT_EQ(costs(), one_cost) << "a cost was set while not forwarding";
    announce(link_payload("wl0", "stp-state", "3"));
    const std::vector<std::string> two_costs{"br-lan wl0 10000", "br-lan wl0 10000"};
    ASSERT_TRUE(wait_until([&] { return costs().size() >= 2; }, kPatience)) << log();
    EXPECT_EQ(costs(), two_costs);

    // dellink ends everything for the port: its STP events find nothing, and
    // the cycles after it neither sample nor report it.
    announce(link_payload("wl0", "link-status", "dellink"));
    announce(link_payload("wl0", "stp-state", "3"));
    ASSERT_TRUE(wait_log("interface is not found for wl0. Impossible!"));
    const size_t gone = log().size();
    ASSERT_TRUE(wait_cycles(5));
    const std::string after = log().substr(gone);
    EXPECT_FALSE(contains(after, "name: wl0,")) << after;
    EXPECT_FALSE(contains(after, "interfaces event update: wl0")) << after;
    EXPECT_EQ(costs(), two_costs);

    trelmo_->signal(SIGTERM);
    EXPECT_EQ(trelmo_->wait(kPatience), 0);
    EXPECT_TRUE(contains(log(), "cought signal, exiting"));
}

TEST_F(System, SamplingGoesOnWhileTheBrokerIsStopped) {
    announce(link_payload("wl0", "link-status", "newlink"));
    announce(link_payload("wl0", "stp-state", "3"));
    ASSERT_TRUE(wait_log("  payload: " + link_payload("wl0", "stp-state", "3")));
    broker_->signal(SIGSTOP);
    struct resume_on_exit {
        Process &broker;
        ~resume_on_exit() { broker.signal(SIGCONT); }
    } resume{*broker_};

    // The new port's first update meets the stopped broker and fails after a
    // short wait; the cycles go on, fill the ring and set the path cost.
    ASSERT_TRUE(wait_cycles(30)) << log();
    EXPECT_EQ(costs(), std::vector<std::string>{"br-lan wl0 10000"});

    // Resumed, the broker finds trelmo on the same connection, under its name.
    // It has the backlog of the stop to work through first: the service's
    // send, which waits only briefly for its answer, goes once it answers.
    broker_->signal(SIGCONT);
    ASSERT_TRUE(broker_answers()) << "broker never answered after it was resumed";
    announce(link_payload("wl0", "link-status", "dellink"));
    ASSERT_TRUE(wait_log("event dellink: wl0"));
    EXPECT_NE(tool({"--name", kTrelmo, "send", "e2e.probe", "{}"}), 0);
    EXPECT_FALSE(contains(log(), "tovix handle error")) << log();
    EXPECT_TRUE(trelmo_->running());
}

TEST_F(System, EveryPortTypeGetsItsCostAndUpdate) {
    struct Port {
        const char *name;
        const char *cost_line; // as the costs file holds it, "" for none
        const char *update;    // the metric text, "" for none
    };
    // Ethernet ports are tracked but have no rate to measure.
    constexpr std::array<Port, 4> ports{{
        {"wl0", "br-lan wl0 10000", "wl0 (null) 10000"},
        {"wds0.1", "br-lan wds0.1 3846", "wds0.1 (null) 3846"},
        {"dwds0", "br-lan dwds0 2500", "dwds0 (null) 2500"},
        {"eth0", "", ""},
    }};
    for (const auto &port : ports) {
        announce(link_payload(port.name, "link-status", "newlink"));
        announce(link_payload(port.name, "stp-state", "3"));
    }
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string out = listener_->out();
            return std::all_of(ports.begin(), ports.end(), [&](const Port &p) {
                return *p.update == '\0' || contains(out, update_line(p.update));
            });
        },
        kPatience))
        << listener_->out() << log();

    std::vector<std::string> expected;
    for (const auto &port : ports) {
        if (*port.cost_line != '\0')
            expected.push_back(port.cost_line);
    }
    std::vector<std::string> got = costs();
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(contains(listener_->out(), " eth0 "));
    EXPECT_TRUE(contains(log(), "adding interface eth0 type=1"));
}

// The broker killed (kill -9) with trelmo tracking wl0 and wds0.1. While
// the bus is away wl0 speeds up, so that its new metric cannot be sent, and
// ports come and go, so that their events are lost with the broker. When
// the bus is back, trelmo asks the service again; the answer, a whole list
// of the service's ports, leaves trelmo tracking exactly those, wl0 not
// twice, and the metric that was due goes out.
TEST_F(System, BrokerKilledAndBackGivesThePortsAsTheyAreNow) {
    for (const char *port : {"wl0", "wds0.1"}) {
        announce(link_payload(port, "link-status", "newlink"));
        announce(link_payload(port, "stp-state", "3"));
    }
    ASSERT_TRUE(wait_until(
        [&] {
            return contains(listener_->out(), update_line("wl0 (null) 10000")) &&
                   contains(listener_->out(), update_line("wds0.1 (null) 3846"));
        },
        kPatience))
        << listener_->out() << log();

    broker_->signal(SIGKILL);
    ASSERT_EQ(broker_->wait(kPatience), 128 + SIGKILL);
    // The tools end with their connection.
    EXPECT_NE(service_->wait(kPatience), -1);
    EXPECT_NE(listener_->wait(kPatience), -1);
    ASSERT_TRUE(wait_log("can not get tovix event"));

    // 1733000 kbit/s at 11ac: 999 Mbit/s, cost 1000. Taken after ten cycles
    // and then due, but the bus is not there to take it.
    std::string faster = kState;
    faster.replace(faster.find(R"("phyrate": 135000, "rssi": -45, "phymode": 3)"),
                   std::string(R"("phyrate": 135000, "rssi": -45, "phymode": 3)").size(),
                   R"("phyrate": 1733000, "rssi": -45, "phymode": 7)");
    testsupport::write_file_atomic(dir_.file("state.json"), faster);
    ASSERT_TRUE(wait_log("interfaces event update: wl0, (null), 1000")) << log();
    ASSERT_TRUE(wait_cycles(2));

    // Held while the bus comes back, so that the listener and the service
    // are there before trelmo can be.
    trelmo_->signal(SIGSTOP);
    ASSERT_NO_FATAL_FAILURE(start_broker());
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_service());
    const size_t back = log().size();
    trelmo_->signal(SIGCONT);

    ASSERT_TRUE(wait_until(
        [&] { return contains(service_->out(), std::string(kTrelmo) + " " + kQuery + " {}"); },
        kPatience))
        << log().substr(back);
    // wds0.1 left meanwhile and dwds0 joined.
    announce(link_payload("", "interface-list", "begin"));
    for (const char *port : {"wl0", "dwds0"}) {
        announce(link_payload(port, "link-status", "newlink"));
        announce(link_payload(port, "stp-state", "3"));
    }
    announce(link_payload("", "interface-list", "end"));

    ASSERT_TRUE(wait_log("interface wds0.1 is gone, removing"));
    ASSERT_TRUE(wait_until(
        [&] {
            return contains(listener_->out(), update_line("wl0 (null) 1000")) &&
                   contains(listener_->out(), update_line("dwds0 (null) 2500"));
        },
        kPatience))
        << listener_->out() << log().substr(back);
    EXPECT_TRUE(contains(log().substr(back), "bus is back, interface query sent again"));
    EXPECT_EQ(count_of(listener_->out(), update_line("wl0 (null) 1000")), 1u) << listener_->out();
    // The status counts the bus's return once.
    Process status({TRELMOCTL_PATH, "status", "--json"}, env_, dir_.path());
    ASSERT_EQ(status.wait(kPatience), 0) << status.err();
    EXPECT_TRUE(contains(status.out(), R"("bus_reconnects":1})")) << status.out();

    // One whole cycle: each port sampled once, wds0.1 no more.
    ASSERT_TRUE(wait_cycles(2));
    const std::string text = log();
    size_t last = text.rfind("interfaces handle");
    size_t before = text.rfind("interfaces handle", last - 1);
    ASSERT_NE(before, std::string::npos);
    const std::string cycle = text.substr(before, last - before);
    EXPECT_EQ(count_of(cycle, "name: wl0,"), 1u) << cycle;
    EXPECT_EQ(count_of(cycle, "name: dwds0,"), 1u) << cycle;
    EXPECT_EQ(count_of(cycle, "name: wds0.1,"), 0u) << cycle;

    trelmo_->signal(SIGTERM);
    EXPECT_EQ(trelmo_->wait(kPatience), 0);
}

} // namespace

namespace {

// trelmoctl and trelmo-replay against the running system.
class Tools : public System {
  protected:
    // Runs trelmoctl to its end: exit status, output in *out and *err.
    int ctl(const std::vector<std::string> &args, std::string *out = nullptr,
            std::string *err = nullptr, const std::map<std::string, std::string> &env = {}) {
        std::vector<std::string> argv = {TRELMOCTL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        auto merged = env_;
        for (const auto &[key, value] : env)
            merged[key] = value;
        Process p(argv, merged, dir_.path());
        int status = p.wait(kPatience);
        if (out)
            *out = p.out();
        if (err)
            *err = p.err();
        return status;
    }

    void announce_ports(const std::vector<std::string> &names) {
        for (const std::string &name : names) {
            announce(link_payload(name, "link-status", "newlink"));
            announce(link_payload(name, "stp-state", "3"));
        }
    }
};

// The line of `port` in the status table, split at its blanks.
std::vector<std::string> table_row(const std::string &table, const std::string &port) {
    for (const std::string &line : split_lines(table)) {
        if (line.rfind(port + " ", 0) != 0)
            continue;
        std::vector<std::string> words;
        size_t at = 0;
        while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
            size_t end = line.find(' ', at);
            words.push_back(line.substr(at, end - at));
            at = end;
        }
        return words;
    }
    return {};
}

TEST_F(Tools, StatusWatchAndRecordThroughTrelmoctl) {
    // Whoever listens to the answer's name does not get another's answer.
    auto eavesdropper = spawn({TOVIX_PATH, "listen", e2e::kStatusAnswer});
    auto watch = spawn({TRELMOCTL_PATH, "watch"});
    ASSERT_TRUE(wait_until([&] { return contains(log(), "status to trelmoctl-"); }, kPatience))
        << log();
    announce_ports({"wl0", "wds0.1", "eth0"});
    ASSERT_TRUE(wait_until(
        [&] { return contains(listener_->out(), update_line("wl0 (null) 10000")); }, kPatience))
        << log();

    std::string out;
    std::string err;
    ASSERT_EQ(ctl({"status"}, &out, &err), 0) << err;
    EXPECT_TRUE(contains(out, "bridge br-lan  interval 50 ms  size 31  minimum 11")) << out;
    auto wl0 = table_row(out, "wl0");
    ASSERT_GE(wl0.size(), 9u) << out;
    EXPECT_EQ(wl0[1], "wifi");
    EXPECT_EQ(wl0[2], "forwarding");
    EXPECT_EQ(wl0[3], "10000");
    EXPECT_EQ(wl0[6], "98/135"); // the accepted rates, UDP/PHY in Mbit/s
    auto eth0 = table_row(out, "eth0");
    ASSERT_GE(eth0.size(), 4u) << out;
    EXPECT_EQ(eth0[1], "ethernet");
    EXPECT_EQ(eth0[2], "-");
    // The header lines up with the rows: each column starts where its name does.
    auto lines = split_lines(out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1].find("TYPE"), lines[2].find("wifi")) << out;

    ASSERT_EQ(ctl({"status", "--json"}, &out, &err), 0) << err;
    EXPECT_TRUE(contains(out, R"("bridge":"br-lan")")) << out;
    EXPECT_TRUE(contains(out, R"("name":"wds0.1","type":"wds","stp_state":3,"cost":3846,)")) << out;

    ASSERT_TRUE(wait_until(
        [&] { return contains(watch->out(), "path-cost wds0.1 3846 on br-lan"); }, kPatience))
        << watch->out();
    EXPECT_TRUE(contains(watch->out(), " metric    wl0 10000\n")) << watch->out();
    watch->signal(SIGTERM);
    EXPECT_EQ(watch->wait(kPatience), 0) << watch->err();
    EXPECT_FALSE(contains(eavesdropper->out(), e2e::kStatusAnswer)) << eavesdropper->out();
    eavesdropper->signal(SIGTERM);
    eavesdropper->wait(kPatience);

    // Failures: a clear line and status 1; a wrong command line, status 2.
    EXPECT_EQ(ctl({"status"}, &out, &err, {{"TOVIX_SOCKET", dir_.file("none.sock")}}), 1);
    EXPECT_TRUE(contains(err, "trelmoctl: can't connect to the bus at ")) << err;
    EXPECT_EQ(ctl({"stats"}, &out, &err), 2);
    EXPECT_EQ(ctl({"metrics", "--json"}, &out, &err), 2);
    EXPECT_EQ(ctl({"status", "--textfile", dir_.path()}, &out, &err), 2);
    trelmo_->signal(SIGTERM);
    ASSERT_EQ(trelmo_->wait(kPatience), 0);
    for (const char *command : {"status", "watch", "metrics"}) {
        EXPECT_EQ(ctl({command}, &out, &err), 1) << command;
        EXPECT_TRUE(contains(err, "trelmoctl: trelmo is not on the bus")) << err;
        EXPECT_EQ(out, "") << command;
    }
    // A textfile then says that trelmo is down, with no bus as without trelmo.
    const std::string textfile = dir_.file("trelmo.prom");
    for (const std::string &socket : {env_["TOVIX_SOCKET"], dir_.file("none.sock")}) {
        write_file(textfile, "trelmo_up 1\n");
        EXPECT_EQ(
            ctl({"metrics", "--textfile", dir_.path()}, &out, &err, {{"TOVIX_SOCKET", socket}}), 1)
            << socket;
        EXPECT_TRUE(contains(read_file(textfile), "\ntrelmo_up 0\n")) << read_file(textfile);
    }
}

// Sampling on schedule is needed: status queries every half interval.
TEST_F(Tools, RecordWritesATraceThatReplays) {
    announce_ports({"wl0", "wds0.1", "eth0"});
    ASSERT_TRUE(wait_cycles(2)) << log();
    std::string out;
    std::string err;
    ASSERT_EQ(ctl({"record", "--seconds", "1", dir_.file("trace.csv")}, &out, &err), 0) << err;
    std::string trace = read_file(dir_.file("trace.csv"));
    EXPECT_TRUE(contains(trace, ",wl0,wifi,135000,3\n")) << trace;
    EXPECT_TRUE(contains(trace, ",wds0.1,wds,286000,7\n")) << trace;
    EXPECT_TRUE(contains(trace, ",eth0,ethernet,,0\n")) << trace;
    Process replayed({REPLAY_PATH, "--summary", dir_.file("trace.csv")}, env_, dir_.path());
    EXPECT_EQ(replayed.wait(kPatience), 0) << replayed.err();
    EXPECT_TRUE(contains(replayed.out(), "wl0: ")) << replayed.out();
}

// A FIFO that no one reads holds the recording no longer than its time.
TEST_F(Tools, RecordIntoAFifoNoOneReadsEndsInTime) {
    announce_ports({"wl0"});
    ASSERT_TRUE(wait_cycles(2)) << log();
    ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    std::string out;
    std::string err;
    EXPECT_EQ(ctl({"record", "--seconds", "1", dir_.file("fifo")}, &out, &err), 1);
    EXPECT_TRUE(contains(err, "fifo: no one reads it")) << err;
}

// A flood of status queries from one client, sent as fast as the bus takes
// them until trelmo has run three cycles and answered a hundred meanwhile (a
// loop that holds sampling off, or answers nothing, never gets there and
// ends by its count). The broker may push back on the flood: a refused send
// is waited out, as a client would.
TEST_F(Tools, AFloodOfQueriesDoesNotStopSampling) {
    announce_ports({"wl0"});
    ASSERT_TRUE(wait_cycles(2)) << log();
    // The test's own client finds this system's broker.
    setenv("TOVIX_SOCKET", env_["TOVIX_SOCKET"].c_str(), 1);
    std::unique_ptr<tovix_client, void (*)(tovix_client *)> flood(
        tovix_client_create("com.ostrivel.flood"), tovix_client_destroy);
    ASSERT_NE(flood, nullptr);
    const size_t mark = log().size();
    constexpr int kMostQueries = 20000;
    int sent = 0;
    bool cycled = false;
    bool answered = false;
    for (int tries = 0; tries < kMostQueries && !(cycled && answered); ++tries) {
        if (tovix_client_put_string_to(flood.get(), kTrelmo, e2e::kStatusQuery, "%s", "{}") == 0)
            ++sent;
        else if (errno == EAGAIN)
            usleep(1000);
        else
            FAIL() << "query " << sent << ": " << std::strerror(errno);
        // The answers are not read; dropped here so that none pile up.
        tovix_event *event = nullptr;
        while (tovix_client_wait_event(flood.get(), &event, 0) > 0) {
        }
        if (tries % 100 == 99) {
            const std::string since = log().substr(mark);
            cycled = count_of(since, "interfaces handle") >= 3;
            answered = count_of(since, "status to com.ostrivel.flood") >= 100;
        }
    }
    EXPECT_TRUE(cycled) << sent << " queries and no three cycles";
    EXPECT_TRUE(answered) << sent << " queries and not a hundred answers";
    EXPECT_TRUE(trelmo_->running());
}

// One decision of trelmo's: in which cycle which port got which update or
// path cost.
struct decision {
    size_t cycle;
    std::string port;
    std::string what;
    int cost;
    bool operator==(const decision &) const = default;
};

std::ostream &operator<<(std::ostream &out, const decision &d) {
    return out << d.cycle << " " << d.port << " " << d.what << " " << d.cost;
}

// From trelmo's own log: each cycle begins with "interfaces handle".
std::vector<decision> daemon_decisions(const std::string &log) {
    std::vector<decision> out;
    size_t cycles = 0;
    for (const std::string &line : split_lines(log)) {
        auto parsed = testsupport::parse_log_line(line);
        if (!parsed)
            continue;
        const std::string &m = parsed->message;
        if (m == "interfaces handle") {
            ++cycles;
            continue;
        }
        const std::string update = "interfaces event update: ";
        const std::string set = " is in forwarding state and cost is invalid! set stp cost (";
        const std::string early_set = " holds its samples and cost is invalid! set stp cost (";
        // Set as the port joins, before the next cycle.
        const std::string early_start = " is new, early cost: start at stp cost (";
        if (m.rfind(update, 0) == 0) {
            std::string rest = m.substr(update.size());
            out.push_back({cycles - 1, rest.substr(0, rest.find(',')), "update",
                           std::stoi(rest.substr(rest.rfind(' ') + 1))});
        } else if (size_t at = m.find(set); at != std::string::npos) {
            out.push_back(
                {cycles - 1, m.substr(0, at), "path cost", std::stoi(m.substr(at + set.size()))});
        } else if (size_t early = m.find(early_set); early != std::string::npos) {
            out.push_back({cycles - 1, m.substr(0, early), "path cost",
                           std::stoi(m.substr(early + early_set.size()))});
        } else if (size_t start = m.find(early_start); start != std::string::npos) {
            out.push_back({cycles, m.substr(0, start), "path cost",
                           std::stoi(m.substr(start + early_start.size()))});
        }
    }
    return out;
}

// From trelmo-replay's timeline: "time cycle port ... decisions".
std::vector<decision> replay_decisions(const std::string &timeline) {
    std::vector<decision> out;
    for (const std::string &line : split_lines(timeline)) {
        if (line.rfind("# summary", 0) == 0)
            break;
        if (line.empty() || line[0] == '#' || contains(line, "decisions"))
            continue;
        std::istringstream words(line);
        std::string time, cycle, port;
        words >> time >> cycle >> port;
        // Every decision of the line, in its order.
        std::map<size_t, std::string> found;
        for (const std::string what : {"path cost ", "update "}) {
            for (size_t at = line.find(what); at != std::string::npos; at = line.find(what, at + 1))
                found[at] = what;
        }
        for (const auto &[at, what] : found)
            out.push_back({std::stoul(cycle), port, what.substr(0, what.size() - 1),
                           std::stoi(line.substr(at + what.size()))});
    }
    return out;
}

TEST_F(Tools, AReplayOfTheLogMakesTheDaemonsDecisions) {
    announce_ports({"wl0", "wds0.1", "dwds0"});
    ASSERT_TRUE(wait_cycles(25)) << log();
    // Step changes: wl0 up to 270000 kbit/s (166 Mbit/s), wds0.1 down to
    // 130000 (121 Mbit/s); then wds0.1 leaves forwarding and comes back.
    std::string state = kState;
    state.replace(state.find("\"phyrate\": 135000"), 17, "\"phyrate\": 270000");
    state.replace(state.find("\"phyrate\": 286000"), 17, "\"phyrate\": 130000");
    testsupport::write_file_atomic(dir_.file("state.json"), state);
    ASSERT_TRUE(wait_cycles(30)) << log();
    announce(link_payload("wds0.1", "stp-state", "4"));
    ASSERT_TRUE(wait_cycles(3));
    announce(link_payload("wds0.1", "stp-state", "3"));
    ASSERT_TRUE(wait_cycles(5));
    trelmo_->signal(SIGTERM);
    ASSERT_EQ(trelmo_->wait(kPatience), 0);

    write_file(dir_.file("trelmo.log"), log());
    Process replayed({REPLAY_PATH, "--from-log", dir_.file("trelmo.log")}, env_, dir_.path());
    ASSERT_EQ(replayed.wait(kPatience), 0) << replayed.err();
    auto daemon = daemon_decisions(log());
    auto replay = replay_decisions(replayed.out());
    ASSERT_GE(daemon.size(), 8u) << log();
    // In order: cycle by cycle, the ports in the order they were added, a
    // path cost before the update of the same cycle.
    EXPECT_EQ(replay, daemon) << replayed.out();

    // And the log tells what trelmo did: the costs it set and the updates
    // that reached the bus, in order.
    std::vector<std::string> logged_costs, logged_updates;
    for (const decision &d : daemon) {
        if (d.what == "path cost")
            logged_costs.push_back("br-lan " + d.port + " " + std::to_string(d.cost));
        else
            logged_updates.push_back(update_line(d.port + " (null) " + std::to_string(d.cost)));
    }
    EXPECT_EQ(costs(), logged_costs);
    std::vector<std::string> heard;
    for (const std::string &line : split_lines(listener_->out())) {
        if (line.rfind(std::string(kTrelmo) + " ", 0) == 0)
            heard.push_back(line);
    }
    EXPECT_EQ(heard, logged_updates);
}

// Grouped by cycle and port, each port's in their order: costs set as a
// port joins come before the cycle in trelmo's log, with the port in the
// replay's.
std::vector<decision> by_cycle_and_port(std::vector<decision> decisions) {
    std::stable_sort(decisions.begin(), decisions.end(), [](const decision &a, const decision &b) {
        return std::tie(a.cycle, a.port) < std::tie(b.cycle, b.port);
    });
    return decisions;
}

// The cycles from..to of `decisions`.
std::vector<decision> in_cycles(const std::vector<decision> &decisions, size_t from, size_t to) {
    std::vector<decision> out;
    for (const decision &d : decisions) {
        if (d.cycle >= from && d.cycle <= to)
            out.push_back(d);
    }
    return out;
}

// The first and last cycle of trelmo-replay's timeline.
std::pair<size_t, size_t> replay_cycles(const std::string &timeline) {
    size_t first = SIZE_MAX;
    size_t last = 0;
    for (const std::string &line : split_lines(timeline)) {
        if (line.rfind("# summary", 0) == 0)
            break;
        std::istringstream words(line);
        std::string time;
        size_t cycle = 0;
        if (line.empty() || line[0] == '#' || !(words >> time >> cycle))
            continue;
        first = std::min(first, cycle);
        last = std::max(last, cycle);
    }
    return {first, last};
}

// A recording started mid-run, through a port that joins while listening
// and forwards later, a step of the link rate, a port that leaves and comes
// back, an STP spell shorter than an interval right after a cycle, and a
// port that an interface list leaves out: the recording and the log replay
// trelmo's updates and path costs in the same cycles.
class Recording : public Tools, public ::testing::WithParamInterface<bool> {
  protected:
    void record_and_replay();
};

void Recording::record_and_replay() {
    announce_ports({"wl0", "wds0.1"});
    ASSERT_TRUE(wait_cycles(15)) << log();
    auto recorder = spawn({TRELMOCTL_PATH, "record", dir_.file("trace.csv")});
    ASSERT_TRUE(wait_until(
        [&] { return contains(read_file(dir_.file("trace.csv")), ",wl0,wifi,135000,3\n"); },
        kPatience))
        << recorder->err();

    announce(link_payload("dwds0", "link-status", "newlink"));
    // Listening for longer than its warm-up: its cost waits for forwarding.
    announce(link_payload("dwds0", "stp-state", "1"));
    ASSERT_TRUE(wait_cycles(15));
    announce(link_payload("dwds0", "stp-state", "3"));
    ASSERT_TRUE(wait_cycles(4));
    std::string state = kState;
    state.replace(state.find("\"phyrate\": 135000"), 17, "\"phyrate\": 270000");
    testsupport::write_file_atomic(dir_.file("state.json"), state);
    ASSERT_TRUE(wait_cycles(22));
    announce(link_payload("wds0.1", "link-status", "dellink"));
    ASSERT_TRUE(wait_cycles(3));
    announce_ports({"wds0.1"});
    ASSERT_TRUE(wait_cycles(3));
    // Just after a cycle has begun: out of forwarding and back before the next.
    ASSERT_TRUE(wait_cycles(1));
    announce(link_payload("wds0.1", "stp-state", "4"));
    announce(link_payload("wds0.1", "stp-state", "3"));
    ASSERT_TRUE(wait_cycles(3));
    announce(link_payload("", "interface-list", "begin"));
    announce(link_payload("wl0", "link-status", "newlink"));
    announce(link_payload("wds0.1", "link-status", "newlink"));
    announce(link_payload("", "interface-list", "end"));
    ASSERT_TRUE(wait_log("interface dwds0 is gone, removing"));
    ASSERT_TRUE(wait_cycles(4));
    recorder->signal(SIGINT);
    ASSERT_EQ(recorder->wait(kPatience), 0) << recorder->err();
    EXPECT_FALSE(contains(recorder->err(), "missed")) << recorder->err();
    trelmo_->signal(SIGTERM);
    ASSERT_EQ(trelmo_->wait(kPatience), 0);

    const std::string trace = read_file(dir_.file("trace.csv"));
    EXPECT_EQ(trace.rfind("# trelmo trace 2\n", 0), 0u) << trace.substr(0, 200);
    EXPECT_TRUE(contains(trace, ",dwds0,stp-state,1,\n")) << trace;
    Process recorded({REPLAY_PATH, dir_.file("trace.csv")}, env_, dir_.path());
    ASSERT_EQ(recorded.wait(kPatience), 0) << recorded.err();
    auto [first, last] = replay_cycles(recorded.out());
    ASSERT_GT(first, 10u) << "a mid-run start keeps trelmo's numbers";
    const auto daemon = daemon_decisions(log());
    const auto expected = in_cycles(daemon, first, last);
    ASSERT_GE(expected.size(), 5u) << log();
    EXPECT_EQ(by_cycle_and_port(replay_decisions(recorded.out())), by_cycle_and_port(expected))
        << recorded.out();

    write_file(dir_.file("trelmo.log"), log());
    Process logged({REPLAY_PATH, "--from-log", dir_.file("trelmo.log")}, env_, dir_.path());
    ASSERT_EQ(logged.wait(kPatience), 0) << logged.err();
    EXPECT_EQ(by_cycle_and_port(replay_decisions(logged.out())), by_cycle_and_port(daemon))
        << logged.out();
}

TEST_P(Recording, ReplaysTrelmosDecisionsCycleForCycle) {
    if (GetParam()) {
        // The same with early cost: trelmo started again on a store with it.
        std::string store = kStore;
        store.replace(store.find(R"("samples": {)"), 0, R"("stp": {"early_cost": "1"}, )");
        ASSERT_NO_FATAL_FAILURE(restart_trelmo_on(store));
        ASSERT_TRUE(wait_log("  stp.early_cost: 1")) << log();
    }
    record_and_replay();
}

INSTANTIATE_TEST_SUITE_P(EarlyCost, Recording, ::testing::Bool());

// Rings too large for one answer: the recording's start asks for them in
// pages, and every port's whole ring is in the trace. The pages must come
// between two cycles, which a sanitized or emulated build does not manage
// at this system's 50 ms: trelmo runs here at 150 ms, with more links and
// so fewer cycles to fill.
TEST_F(Tools, ARecordingStartsFromRingsLargerThanOneAnswer) {
    constexpr int kLinks = 60;
    constexpr size_t kFill = 90;
    std::string links;
    for (int i = 0; i < kLinks; ++i)
        links += std::string(i ? "," : "") + R"({"ifname": "wds0.)" + std::to_string(i) +
                 R"(", "mac": "02:00:00:00:03:)" + std::to_string(10 + i) +
                 R"(", "link_up": 1, "rssi": -50, "phyrate": 286000, "phymode": 7})";
    write_file(dir_.file("state.json"),
               R"({"radios": {"wl0": {"state": 1, "wds": [)" + links + "]}}}");
    // trelmo started again on a store with the largest rings.
    std::string store = kStore;
    store.replace(store.find(R"("size": "31")"), 12, R"("size": "1024")");
    store.replace(store.find(R"("interval": "50")"), 16, R"("interval": "150")");
    ASSERT_NO_FATAL_FAILURE(restart_trelmo_on(store));
    ASSERT_TRUE(wait_log("  samples.size: 1024")) << log();
    std::vector<std::string> names;
    for (int i = 0; i < kLinks; ++i)
        names.push_back("wds0." + std::to_string(i));
    // The radio that lists them.
    announce_ports({"wl0"});
    announce_ports(names);
    // 60 rings of 90 samples hold some 70 KB of JSON.
    ASSERT_TRUE(wait_cycles(kFill)) << log();
    std::string out;
    std::string err;
    ASSERT_EQ(ctl({"record", "--seconds", "1", dir_.file("trace.csv")}, &out, &err), 0) << err;
    EXPECT_FALSE(contains(err, "did not fit")) << err;
    const std::string trace = read_file(dir_.file("trace.csv"));
    for (const std::string &name : names) {
        EXPECT_TRUE(contains(trace, "," + name + ",join,wds,\n")) << name;
        EXPECT_GE(count_of(trace, "," + name + ",ring,253,286000\n"), kFill) << name;
    }
}

} // namespace

namespace {

// A program on $PATH, or "" when there is none.
std::string find_program(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// A loopback TCP port that nothing listens on at the moment.
int free_loopback_port() {
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

// The body of GET `target` from 127.0.0.1:`port`, "" when there is none.
// Each step waits 2 s at most.
std::string http_get(int port, const std::string &target) {
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return "";
    timeval limit{2, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return "";
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return "";
    std::string response;
    char buffer[4096];
    // HTTP/1.0: the server closes when the body is complete.
    for (int reads = 0; reads < 4096; ++reads) {
        ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        response.append(buffer, static_cast<size_t>(n));
    }
    size_t body = response.find("\r\n\r\n");
    if (response.rfind("HTTP/1.", 0) != 0 || response.find(" 200 ") > response.find("\r\n") ||
        body == std::string::npos)
        return "";
    return response.substr(body + 4);
}

// The metrics of a running trelmo, checked by promtool, written for the
// node exporter's textfile collector, served by Debian's exporter and
// scraped by a real Prometheus server with the shipped rules, all on
// loopback ports that were free; the query gives the cost trelmo set.
TEST_F(Tools, MetricsReachPrometheusThroughTheNodeExporter) {
    const std::string promtool = find_program("promtool");
    const std::string server = find_program("prometheus");
    const std::string exporter = find_program("prometheus-node-exporter");
    if (promtool.empty() || server.empty() || exporter.empty()) {
        if (getuid() != 0)
            GTEST_SKIP() << "prometheus and prometheus-node-exporter are not installed";
        FAIL() << "prometheus and prometheus-node-exporter are not installed; ./dev test "
                  "installs them";
    }
    announce_ports({"wl0", "wds0.1"});
    ASSERT_TRUE(wait_until([&] { return costs().size() >= 2; }, kPatience)) << log();
    // What trelmo set on the bridge for wl0: "br-lan wl0 COST".
    std::string set_cost;
    for (const std::string &line : costs()) {
        if (line.rfind("br-lan wl0 ", 0) == 0)
            set_cost = line.substr(std::strlen("br-lan wl0 "));
    }
    ASSERT_FALSE(set_cost.empty()) << read_file(costs_path());

    std::string out;
    std::string err;
    ASSERT_EQ(ctl({"metrics"}, &out, &err), 0) << err;
    EXPECT_TRUE(
        contains(out, "\ntrelmo_port_path_cost{bridge=\"br-lan\",port=\"wl0\",type=\"wifi\"} " +
                          set_cost + "\n"))
        << out;
    Process check({promtool, "check", "metrics"}, env_, dir_.path());
    check.write_stdin(out);
    check.close_stdin();
    EXPECT_EQ(check.wait(kPatience), 0) << check.out() << check.err();
    EXPECT_EQ(check.out(), "");

    const std::string textfiles = dir_.file("textfile");
    ASSERT_EQ(mkdir(textfiles.c_str(), 0755), 0);
    ASSERT_EQ(ctl({"metrics", "--textfile", textfiles}, &out, &err), 0) << err;
    const int exporter_port = free_loopback_port();
    ASSERT_GT(exporter_port, 0);
    Process node({exporter, "--web.listen-address=127.0.0.1:" + std::to_string(exporter_port),
                  "--collector.disable-defaults", "--collector.textfile",
                  "--collector.textfile.directory=" + textfiles},
                 env_, dir_.path());
    const std::string served =
        "trelmo_port_path_cost{bridge=\"br-lan\",port=\"wl0\",type=\"wifi\"} ";
    ASSERT_TRUE(wait_until(
        [&] { return contains(http_get(exporter_port, "/metrics"), served) || !node.running(); },
        kPatience));
    ASSERT_TRUE(node.running()) << node.err();

    const int server_port = free_loopback_port();
    ASSERT_GT(server_port, 0);
    write_file(dir_.file("prometheus.yml"),
               "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
               "rule_files:\n  - " RULES_PATH "\n"
               "scrape_configs:\n  - job_name: trelmo-test\n    static_configs:\n"
               "      - targets: ['127.0.0.1:" +
                   std::to_string(exporter_port) + "']\n");
    Process prometheus({server, "--config.file=" + dir_.file("prometheus.yml"),
                        "--storage.tsdb.path=" + dir_.file("tsdb"),
                        "--web.listen-address=127.0.0.1:" + std::to_string(server_port)},
                       env_, dir_.path());
    const std::string query =
        "/api/v1/query?query=trelmo_port_path_cost%7Bport%3D%22wl0%22%2Cjob%3D%22trelmo-test%22%7D";
    std::string answer;
    ASSERT_TRUE(wait_until(
        [&] {
            answer = http_get(server_port, query);
            return contains(answer, "\"result\":[{") || !prometheus.running();
        },
        kPatience))
        << answer;
    ASSERT_TRUE(prometheus.running()) << prometheus.err();
    EXPECT_TRUE(contains(answer, "\"port\":\"wl0\"")) << answer;
    EXPECT_TRUE(contains(answer, ",\"" + set_cost + "\"]}]")) << answer;
    // The shipped rules loaded and evaluated without an error.
    std::string rules;
    ASSERT_TRUE(wait_until(
        [&] {
            rules = http_get(server_port, "/api/v1/rules");
            return contains(rules, "\"lastEvaluation\":\"2");
        },
        kPatience))
        << rules;
    EXPECT_TRUE(contains(rules, "\"name\":\"TrelmoNoCycles\"")) << rules;
    EXPECT_FALSE(contains(rules, "\"health\":\"err")) << rules;

    prometheus.signal(SIGTERM);
    EXPECT_EQ(prometheus.wait(kPatience), 0) << prometheus.err();
    // Debian's exporter has no handler of its own: SIGTERM just ends it.
    node.signal(SIGTERM);
    EXPECT_NE(node.wait(kPatience), -1) << node.err();
}

} // namespace
