// trelmo on a real kernel bridge: a namespace of the test's own with a
// bridge running the kernel's spanning tree, veth ports named like a
// router's, the broker, a store file, simulated radios, wireless-eventd
// following the bridge and trelmo setting path costs through rtnetlink.
// Everything runs inside the namespace and goes with it.
#include "tests/support/netns.h"
#include "tests/support/support.h"
#include "tests/e2e/names.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::contains;
using testsupport::count_of;
using testsupport::NetNs;
using testsupport::Process;
using testsupport::split_lines;
using testsupport::TempDir;
using testsupport::wait_until;
using testsupport::write_file;

using e2e::kLinkEvent;
using e2e::kQuery;
using e2e::kService;
using e2e::kTrelmo;
using e2e::kUpdate;

// Bounds the waits only; a port takes two forward delays (4 s) to forward.
constexpr auto kPatience = 90s;

constexpr const char *kStore = R"({
  "Device": {
    "Bridging": {"Bridge": [{"X_OSTRIVEL_InterfaceName": "br-lan"}]},
    "WiFi": {"Radio": [{"Name": "wl0"}]},
    "Ethernet": {"Interface": [{"Name": "eth1"}, {"Name": "eth2"}]}
  },
  "trelmo": {"options": {"samples": {"interval": "100", "size": "31", "minimum": "11"}}}
})";

// One station on wl0: phymode 3 (11n), 135000 kbit/s -> 98 Mbit/s -> cost 10000.
constexpr const char *kState = R"({
  "radios": {"wl0": {"state": 1}},
  "stations": {"wl0": [{"mac": "02:00:00:00:00:01", "phyrate": 135000, "rssi": -45,
                        "phymode": 3}]}
})";
constexpr const char *kWl0Cost = "10000";

std::string link_event(const std::string &ifname, const std::string &name,
                       const std::string &state) {
    return std::string(kService) + " " + kLinkEvent + R"( {"ifname":")" + ifname + R"(","name":")" +
           name + R"(","state":")" + state + R"("})";
}

// The start of every stp-state event of `port`.
std::string stp_event(const std::string &port) {
    return std::string(kService) + " " + kLinkEvent + R"( {"ifname":")" + port +
           R"(","name":"stp-state","state":")";
}

class LinuxBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = testsupport::netns_unavailable_reason();
        if (!why.empty())
            GTEST_SKIP() << why;
        ns_ = std::make_unique<NetNs>();
        ASSERT_TRUE(ns_->ok()) << ns_->error();
        for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
                 // A fixed address: else the bridge takes the lowest of its
                 // ports', and each join or leave may restart every port's
                 // way through listening and learning.
                 {"link", "add", "br-lan", "address", "02:00:00:00:00:01", "type", "bridge",
                  "stp_state", "1", "forward_delay", "200"},
                 {"link", "add", "eth1", "type", "veth", "peer", "name", "eth1-p"},
                 {"link", "add", "wl0", "type", "veth", "peer", "name", "wl0-p"},
                 {"link", "add", "eth2", "type", "veth", "peer", "name", "eth2-p"},
             })
            ASSERT_TRUE(ns_->ip(args)) << ns_->error();
        for (const char *link : {"br-lan", "eth1", "eth1-p", "wl0", "wl0-p", "eth2", "eth2-p"})
            ASSERT_TRUE(ns_->ip({"link", "set", link, "up"})) << ns_->error();

        env_ = {{"TOVIX_SOCKET", dir_.file("tovix.sock")},
                {"PRAVIK_STORE", dir_.file("store.json")},
                {"QUENSTAL_SIM_STATE", dir_.file("state.json")},
                {"QUENSTAL_ROUTING", "linux"},
                {"QUENSTAL_WIRELESS", "sim"},
                {"QUENSTAL_SYSFS", ""}};
        write_file(dir_.file("store.json"), kStore);
        write_file(dir_.file("state.json"), kState);

        broker_ =
            &ns_->start({TOVIXD_PATH, "--socket", dir_.file("tovix.sock")}, env_, dir_.path());
        ASSERT_TRUE(wait_until(
            [&] {
                return tool({"send", "bridge.probe", "{}"});
            },
            kPatience))
            << "broker never answered";
        listener_ = &ns_->start({TOVIX_PATH, "listen", kLinkEvent, kUpdate}, env_, dir_.path());
        ASSERT_TRUE(wait_until(
            [&] {
                tool({"send", kUpdate, "probe"});
                return contains(listener_->out(), "probe");
            },
            kPatience));
        eventd_ = &ns_->start({EVENTD_PATH}, env_, dir_.path());
        // trelmo's start-up query fails unless the service holds its name.
        ASSERT_TRUE(wait_until(
            [&] {
                return tool({"send-to", kService, "bridge.probe", "{}"});
            },
            kPatience))
            << eventd_->err();
        trelmo_ = &ns_->start({TRELMO_PATH, "--debug-level", "3"}, env_, dir_.path());
        // Registered with the bus, trelmo subscribes and asks for the ports
        // at once; a port that joins before it listens comes with the answer.
        ASSERT_TRUE(wait_until(
            [&] {
                return tool({"send-to", kTrelmo, "bridge.probe", "{}"});
            },
            kPatience))
            << trelmo_->err() << eventd_->err();
        for (const char *port : {"eth1", "wl0"})
            ASSERT_TRUE(ns_->ip({"link", "set", port, "master", "br-lan"})) << ns_->error();
    }

    // Runs the tovix tool inside the namespace; true on exit status 0.
    bool tool(std::vector<std::string> args) {
        args.insert(args.begin(), TOVIX_PATH);
        Process &p = ns_->start(args, env_, dir_.path());
        return p.wait(kPatience) == 0;
    }

    std::string events() const { return listener_->out(); }

    // The kernel's own idea of a port's path cost, as iproute2 reads it.
    std::string kernel_cost(const std::string &port) {
        std::string out;
        if (!ns_->ip({"-d", "link", "show", "dev", port}, &out))
            return "none";
        static const std::regex cost(" cost ([0-9]+) ");
        std::smatch m;
        return std::regex_search(out, m, cost) ? m[1].str() : "none";
    }

    // The kernel's ports of br-lan.
    std::set<std::string> kernel_ports() {
        std::string out;
        std::set<std::string> ports;
        if (!ns_->ip({"-o", "link", "show", "master", "br-lan"}, &out))
            return ports;
        static const std::regex name("^[0-9]+: ([^:@]+)[:@]");
        for (const std::string &line : split_lines(out)) {
            std::smatch m;
            if (std::regex_search(line, m, name))
                ports.insert(m[1].str());
        }
        return ports;
    }

    bool wait_for_cost(const std::string &port, const std::string &cost) {
        return wait_until([&] { return kernel_cost(port) == cost; }, kPatience);
    }

    TempDir dir_;
    std::unique_ptr<NetNs> ns_;
    std::map<std::string, std::string> env_;
    Process *broker_ = nullptr;
    Process *listener_ = nullptr;
    Process *eventd_ = nullptr;
    Process *trelmo_ = nullptr;
};

// One Wi-Fi port's road: its cost computed and set once it forwards, set
// again each time it forwards after it stopped, its record gone with it when
// it leaves the bridge; the cost writes never come back as events.
TEST_F(LinuxBridge, TrelmoSetsTheKernelsPathCost) {
    const std::string forwarding = link_event("wl0", "stp-state", "3");
    const std::string update = std::string(kTrelmo) + " " + kUpdate + " wl0 (null) 10000";
    ASSERT_TRUE(wait_for_cost("wl0", kWl0Cost)) << trelmo_->err() << eventd_->err();
    // The listener may lag behind trelmo; it sees the same events in order.
    EXPECT_TRUE(wait_until([&] { return contains(events(), link_event("wl0", "stp-state", "2")); },
                           kPatience))
        << events();
    EXPECT_EQ(count_of(trelmo_->err(), "set stp cost (10000)"), 1u) << trelmo_->err();

    // A port that joins later is announced after the cost write, so by the
    // time it shows, the write's own notification has been dealt with.
    ASSERT_TRUE(ns_->ip({"link", "set", "eth2", "master", "br-lan"})) << ns_->error();
    ASSERT_TRUE(
        wait_until([&] { return contains(events(), link_event("eth2", "link-status", "newlink")); },
                   kPatience));
    EXPECT_EQ(count_of(events(), forwarding), 1u) << events();

    // The answer to the interface query names each of the kernel's ports.
    std::set<std::string> ports = kernel_ports();
    ASSERT_EQ(ports, (std::set<std::string>{"eth1", "eth2", "wl0"}));
    size_t before = events().size();
    ASSERT_TRUE(tool({"send-to", kService, kQuery, "{}"}));
    auto answered = [&] {
        std::string after = events().substr(before);
        for (const std::string &port : ports) {
            if (!contains(after, link_event(port, "link-status", "newlink")) ||
                !contains(after, stp_event(port)))
                return false;
        }
        return true;
    };
    ASSERT_TRUE(wait_until(answered, kPatience)) << events();
    std::set<std::string> announced;
    static const std::regex newlink(
        R"re(\{"ifname":"([^"]+)","name":"link-status","state":"newlink"\})re");
    std::string after = events().substr(before);
    for (std::sregex_iterator i(after.begin(), after.end(), newlink), end; i != end; ++i)
        announced.insert((*i)[1].str());
    EXPECT_EQ(announced, ports);

    // Out of forwarding and back: the cost is set again. The kernel's value
    // is changed meanwhile so that the second write shows.
    ASSERT_TRUE(ns_->ip({"link", "set", "wl0-p", "down"}));
    ASSERT_TRUE(wait_until(
        [&] {
            return contains(trelmo_->err(), "reset stp cost for: 'wl0'") &&
                   contains(events(), link_event("wl0", "stp-state", "0"));
        },
        kPatience))
        << events();
    ASSERT_TRUE(ns_->ip({"link", "set", "dev", "wl0", "type", "bridge_slave", "cost", "555"}));
    ASSERT_EQ(kernel_cost("wl0"), "555");
    ASSERT_TRUE(ns_->ip({"link", "set", "wl0-p", "up"}));
    ASSERT_TRUE(wait_for_cost("wl0", kWl0Cost)) << trelmo_->err();
    EXPECT_EQ(count_of(trelmo_->err(), "set stp cost (10000)"), 2u);
    EXPECT_EQ(count_of(events(), update), 1u);

    // Out of the bridge: "dellink", and the record goes. Back in, a new
    // record fills its ring anew and reports as a new one does.
    ASSERT_TRUE(ns_->ip({"link", "set", "wl0", "nomaster"}));
    ASSERT_TRUE(wait_until(
        [&] {
            return contains(trelmo_->err(), "event dellink: wl0") &&
                   contains(events(), link_event("wl0", "link-status", "dellink"));
        },
        kPatience));
    ASSERT_TRUE(ns_->ip({"link", "set", "wl0", "master", "br-lan"}));
    ASSERT_TRUE(wait_for_cost("wl0", kWl0Cost)) << trelmo_->err();
    EXPECT_TRUE(wait_until([&] { return count_of(events(), update) == 2; }, kPatience)) << events();
    EXPECT_EQ(count_of(trelmo_->err(), "set stp cost (10000)"), 3u);
}

// The broker killed (kill -9) while trelmo tracks eth1 and wl0; meanwhile
// wl0 leaves the bridge and eth2 joins it, and the events that say so are
// lost with the broker. Once the bus is back, wireless-eventd announces its
// ports again as a whole list and trelmo asks for them: trelmo ends up
// tracking the kernel's ports.
TEST_F(LinuxBridge, BrokerKilledAndBackGivesTheKernelsPortsAgain) {
    ASSERT_TRUE(wait_for_cost("wl0", kWl0Cost)) << trelmo_->err() << eventd_->err();
    broker_->signal(SIGKILL);
    ASSERT_EQ(broker_->wait(kPatience), 128 + SIGKILL);
    ASSERT_TRUE(
        wait_until([&] { return contains(eventd_->err(), "lost the bus connection"); }, kPatience))
        << eventd_->err();

    ASSERT_TRUE(ns_->ip({"link", "set", "wl0", "nomaster"})) << ns_->error();
    ASSERT_TRUE(ns_->ip({"link", "set", "eth2", "master", "br-lan"})) << ns_->error();
    ASSERT_EQ(kernel_ports(), (std::set<std::string>{"eth1", "eth2"}));

    broker_ = &ns_->start({TOVIXD_PATH, "--socket", dir_.file("tovix.sock")}, env_, dir_.path());
    ASSERT_TRUE(wait_until(
        [&] {
            return contains(trelmo_->err(), "interface wl0 is gone, removing") &&
                   contains(trelmo_->err(), "adding interface eth2 type=1");
        },
        kPatience))
        << trelmo_->err() << eventd_->err();
    EXPECT_TRUE(contains(trelmo_->err(), "bus is back, interface query sent again"));
    EXPECT_TRUE(trelmo_->running());
    EXPECT_TRUE(eventd_->running());

    // The cycles after it sample no wl0.
    const size_t gone = trelmo_->err().size();
    ASSERT_TRUE(
        wait_until([&] { return count_of(trelmo_->err().substr(gone), "interfaces handle") >= 3; },
                   kPatience));
    EXPECT_FALSE(contains(trelmo_->err().substr(gone), "name: wl0,"));
}

// wl0 leaves the bridge and joins it again while the broker is down: the
// kernel gives it its default cost again, and no event of it reaches trelmo.
// Once the bus is back the service names its ports anew, and trelmo sets the
// cost of each named port again rather than trusting the one it set before.
TEST_F(LinuxBridge, PortThatRejoinedUnseenGetsItsCostAgain) {
    ASSERT_TRUE(wait_for_cost("wl0", kWl0Cost)) << trelmo_->err() << eventd_->err();
    broker_->signal(SIGKILL);
    ASSERT_EQ(broker_->wait(kPatience), 128 + SIGKILL);

    ASSERT_TRUE(ns_->ip({"link", "set", "wl0", "nomaster"})) << ns_->error();
    ASSERT_TRUE(ns_->ip({"link", "set", "wl0", "master", "br-lan"})) << ns_->error();
    ASSERT_NE(kernel_cost("wl0"), kWl0Cost);

    broker_ = &ns_->start({TOVIXD_PATH, "--socket", dir_.file("tovix.sock")}, env_, dir_.path());
    ASSERT_TRUE(wait_for_cost("wl0", kWl0Cost)) << trelmo_->err() << eventd_->err();
    EXPECT_TRUE(
        contains(trelmo_->err(), "interface wl0 announced again, its path cost is set again"))
        << trelmo_->err();
    EXPECT_GE(count_of(trelmo_->err(), "set stp cost (10000)"), 2u) << trelmo_->err();
}

} // namespace
