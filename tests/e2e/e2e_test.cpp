// trelmo with its real surroundings: the tovixd broker, a store file, the
// simulated wireless library, a wireless-event stand-in (`tovix pipe` under
// the service's bus name) and a `tovix listen` for the metric updates.
#include "tests/support/support.h"
#include "tests/e2e/names.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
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
        ASSERT_TRUE(wait_until(
            [&] {
                return tool({"send", "e2e.probe", "{}"}) == 0;
            },
            kPatience))
            << "broker never answered";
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
    broker_->signal(SIGCONT);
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
