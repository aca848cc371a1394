// wireless-eventd against a real kernel bridge in a network namespace of
// the test's own, with the bus broker and a listener beside it.
#include "tests/support/netns.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::NetNs;
using testsupport::Process;
using testsupport::wait_until;

constexpr const char *SERVICE = "com.ostrivel.wireless-event";
constexpr const char *LINK_EVENT = "com.ostrivel.wireless-event.link";
constexpr const char *QUERY = "com.ostrivel.wireless-eventquery.interfaces";
constexpr std::chrono::seconds STP_TIMEOUT(30);

// The link events as "newlink wl0", "dellink wl0", "stp wl0 3"; a payload
// of any other form as "bad: TEXT".
std::vector<std::string> link_events(const std::string &listener_out) {
    static const std::regex payload(
        R"re(\{"ifname":"([^"\\]+)","name":"(link-status|stp-state)","state":"([a-z0-9]+)"\})re");
    const std::string prefix = std::string(SERVICE) + " " + LINK_EVENT + " ";
    std::vector<std::string> events;
    for (const std::string &line : testsupport::split_lines(listener_out)) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        std::string text = line.substr(prefix.size());
        // The markers around a whole list of the ports.
        if (text.find(R"("name":"interface-list")") != std::string::npos)
            continue;
        std::smatch m;
        const bool parsed = std::regex_match(text, m, payload);
        if (parsed && m[2] == "stp-state")
            events.push_back("stp " + m[1].str() + " " + m[3].str());
        else if (parsed && (m[3] == "newlink" || m[3] == "dellink"))
            events.push_back(m[3].str() + " " + m[1].str());
        else
            events.push_back("bad: " + text);
    }
    return events;
}

std::vector<std::string> slice(const std::vector<std::string> &v, size_t from) {
    return std::vector<std::string>(v.begin() + static_cast<long>(std::min(from, v.size())),
                                    v.end());
}

std::string joined(const std::vector<std::string> &v) {
    std::string out;
    for (const std::string &s : v)
        out += s + "\n";
    return out;
}

class EventdNetns : public testing::Test {
  protected:
    void SetUp() override {
        std::string reason = testsupport::netns_unavailable_reason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        ns = std::make_unique<NetNs>();
        // Root in a container may still be refused namespaces.
        if (!ns->ok())
            GTEST_SKIP() << "needs root and network namespaces: " << ns->error();
        // A fixed address keeps the bridge's identifier, and so its ports'
        // states, from changing as ports come and go.
        ASSERT_TRUE(ip({"link", "add", "br-lan", "address", "02:00:00:00:00:01", "type", "bridge",
                        "stp_state", "1", "forward_delay", "200"}));
        ASSERT_TRUE(ip({"link", "set", "br-lan", "up"}));
        ASSERT_TRUE(add_veth("eth1"));
        ASSERT_TRUE(add_veth("wl0"));
        ASSERT_TRUE(ip({"link", "set", "eth1", "master", "br-lan"}));
        ASSERT_TRUE(ip({"link", "set", "eth1", "up"}));

        testsupport::write_file(
            store, R"({"Device":{"Bridging":{"Bridge":[{"X_OSTRIVEL_InterfaceName":"br-lan"}]}}})");
        ns->start({TOVIXD_PATH, "--socket", sock}, {}, dir.path());
        ASSERT_TRUE(wait_until([&] { return testsupport::file_exists(sock); }));
        listener =
            &ns->start({TOVIX_PATH, "--name", "listener", "listen", LINK_EVENT}, env(), dir.path());
        // It prints what is sent to it once its subscription is in place.
        ASSERT_TRUE(wait_until([&] {
            tool({"send-to", "listener", "probe", "-"});
            return testsupport::contains(listener->out(), " probe -");
        })) << listener->err();
    }

    std::map<std::string, std::string> env() const {
        return {{"TOVIX_SOCKET", sock}, {"PRAVIK_STORE", store}};
    }

    bool ip(const std::vector<std::string> &args) {
        bool ok = ns->ip(args);
        EXPECT_TRUE(ok) << "ip " << testing::PrintToString(args) << ": " << ns->error();
        return ok;
    }

    // A veth pair: `name` for the bridge, its peer up and outside it.
    bool add_veth(const std::string &name) {
        return ip({"link", "add", name, "type", "veth", "peer", "name", name + "-p"}) &&
               ip({"link", "set", name + "-p", "up"});
    }

    bool tool(const std::vector<std::string> &args) {
        std::vector<std::string> argv{TOVIX_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        // env execs the tool itself: in a cross build the emulator goes in front.
        argv = testsupport::exec_argv(argv);
        std::vector<std::string> with_env{"/usr/bin/env", "TOVIX_SOCKET=" + sock};
        with_env.insert(with_env.end(), argv.begin(), argv.end());
        return ns->run(with_env);
    }

    Process &start_eventd(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {EVENTD_PATH, "-v"});
        eventd = &ns->start(args, env(), dir.path());
        return *eventd;
    }

    std::vector<std::string> events() { return link_events(listener->out()); }
    // Whole lists of the ports begun so far that say they follow a gap.
    size_t list_begins() {
        return testsupport::count_of(
            listener->out(), R"({"ifname":"","name":"interface-list","state":"begin","gap":"1"})");
    }

    bool until_event(const std::string &event, size_t from = 0,
                     std::chrono::milliseconds timeout = STP_TIMEOUT) {
        return wait_until(
            [&] {
                auto all = slice(events(), from);
                return std::find(all.begin(), all.end(), event) != all.end();
            },
            timeout);
    }

    // The bridge's ports as the kernel lists them.
    std::set<std::string> kernel_ports() {
        std::string out;
        EXPECT_TRUE(ns->run({"/bin/ls", "/sys/class/net/br-lan/brif"}, &out)) << ns->error();
        std::set<std::string> names;
        std::istringstream in(out);
        for (std::string name; in >> name;)
            names.insert(name);
        return names;
    }

    // Sends the interface query and returns the two events per port that
    // follow `from`. What the kernel told the service before the query is
    // handled first: an event of it would stand at the answer's head.
    std::vector<std::string> query(size_t from, size_t ports) {
        EXPECT_TRUE(tool({"--name", "asker", "send-to", SERVICE, QUERY, "{}"}));
        wait_until([&] { return events().size() >= from + 2 * ports; });
        auto answer = slice(events(), from);
        answer.resize(std::min(answer.size(), 2 * ports));
        return answer;
    }

    testsupport::TempDir dir;
    std::string sock = dir.file("bus.sock");
    std::string store = dir.file("store.json");
    std::unique_ptr<NetNs> ns; // after dir: it goes first, with its processes
    Process *listener = nullptr;
    Process *eventd = nullptr;
};

// The names that the answer announces, each as "newlink" followed by its
// "stp-state".
std::set<std::string> announced(const std::vector<std::string> &answer, std::string *problem) {
    std::set<std::string> names;
    for (size_t i = 0; i < answer.size(); i += 2) {
        const std::string &first = answer[i];
        if (first.rfind("newlink ", 0) != 0 || i + 1 >= answer.size() ||
            answer[i + 1].rfind("stp " + first.substr(8) + " ", 0) != 0) {
            *problem = "not newlink then stp-state:\n" + joined(answer);
            return names;
        }
        names.insert(first.substr(8));
    }
    return names;
}

// The port list that the events tell, replayed from the first on.
std::set<std::string> replayed(const std::vector<std::string> &events) {
    std::set<std::string> names;
    for (const std::string &e : events) {
        if (e.rfind("newlink ", 0) == 0)
            names.insert(e.substr(8));
        else if (e.rfind("dellink ", 0) == 0)
            names.erase(e.substr(8));
    }
    return names;
}

// Whether the latest state that the events tell of each of `names` is 3.
bool forwarding(const std::vector<std::string> &events, const std::set<std::string> &names) {
    std::map<std::string, std::string> state;
    for (const std::string &e : events) {
        if (e.rfind("stp ", 0) != 0)
            continue;
        size_t blank = e.rfind(' ');
        state[e.substr(4, blank - 4)] = e.substr(blank + 1);
    }
    return std::all_of(names.begin(), names.end(), [&state](const std::string &name) {
        auto it = state.find(name);
        return it != state.end() && it->second == "3";
    });
}

TEST_F(EventdNetns, FollowsAPortFromJoiningToLeaving) {
    start_eventd();
    ASSERT_TRUE(until_event("newlink eth1", 0, std::chrono::seconds(10))) << eventd->err();
    // Its "stp-state" comes as a message of its own, maybe a little later.
    wait_until([&] { return events().size() >= 2; });
    auto start = events();
    ASSERT_GE(start.size(), 2u) << joined(start);
    EXPECT_EQ(start[0], "newlink eth1");
    EXPECT_EQ(start[1].rfind("stp eth1 ", 0), 0u) << joined(start);

    // Joining, then on its way to forwarding: listening, learning, forwarding.
    size_t mark = events().size();
    ASSERT_TRUE(ip({"link", "set", "wl0", "master", "br-lan"}));
    ASSERT_TRUE(ip({"link", "set", "wl0", "up"}));
    ASSERT_TRUE(until_event("stp wl0 3", mark)) << joined(events()) << eventd->err();
    std::vector<std::string> wl0;
    for (const std::string &e : slice(events(), mark)) {
        if (e.find(" wl0") != std::string::npos)
            wl0.push_back(e);
    }
    ASSERT_GE(wl0.size(), 4u) << joined(wl0);
    EXPECT_EQ(wl0.front(), "newlink wl0");
    EXPECT_EQ(slice(wl0, wl0.size() - 3),
              (std::vector<std::string>{"stp wl0 1", "stp wl0 2", "stp wl0 3"}))
        << joined(wl0);

    // A path cost as trelmo writes it: the kernel notifies, nothing is
    // announced. The query behind it shows that nothing came before it.
    mark = events().size();
    ASSERT_TRUE(ip({"link", "set", "dev", "wl0", "type", "bridge_slave", "cost", "1234"}));
    std::string cost;
    ASSERT_TRUE(ns->run({"/bin/cat", "/sys/class/net/wl0/brport/path_cost"}, &cost));
    EXPECT_EQ(cost, "1234\n");
    auto answer = query(mark, 2);
    std::string problem;
    EXPECT_EQ(announced(answer, &problem), kernel_ports()) << joined(answer);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(answer.size(), 4u) << joined(answer);
    EXPECT_NE(std::find(answer.begin(), answer.end(), "stp wl0 3"), answer.end()) << joined(answer);

    // Link down: disabled.
    mark = events().size();
    ASSERT_TRUE(ip({"link", "set", "wl0", "down"}));
    ASSERT_TRUE(until_event("stp wl0 0", mark)) << joined(events());

    // Out of the bridge: gone, and the answer to the query agrees.
    mark = events().size();
    ASSERT_TRUE(ip({"link", "set", "wl0", "nomaster"}));
    ASSERT_TRUE(until_event("dellink wl0", mark)) << joined(events());
    mark = events().size();
    answer = query(mark, 1);
    EXPECT_EQ(announced(answer, &problem), kernel_ports()) << joined(answer);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(kernel_ports(), std::set<std::string>{"eth1"});
    EXPECT_EQ(replayed(events()), kernel_ports()) << joined(events());

    for (const std::string &e : events())
        EXPECT_EQ(e.rfind("bad: ", 0), std::string::npos) << e;

    eventd->signal(SIGTERM);
    EXPECT_EQ(eventd->wait(), 0) << eventd->err();
}

TEST_F(EventdNetns, BridgeThatComesAndGoesTakesItsPortsAlong) {
    start_eventd();
    ASSERT_TRUE(until_event("newlink eth1", 0, std::chrono::seconds(10))) << eventd->err();

    size_t mark = events().size();
    ASSERT_TRUE(ip({"link", "del", "br-lan"}));
    ASSERT_TRUE(until_event("dellink eth1", mark)) << joined(events());

    mark = events().size();
    ASSERT_TRUE(ip({"link", "add", "br-lan", "type", "bridge"}));
    ASSERT_TRUE(ip({"link", "set", "wl0", "master", "br-lan"}));
    ASSERT_TRUE(until_event("newlink wl0", mark)) << joined(events());
    // The join's "stp-state" (wl0 is down: disabled) follows its "newlink"
    // as a message of its own; a mark taken between the two would put it at
    // the head of the answer.
    ASSERT_TRUE(until_event("stp wl0 0", mark)) << joined(events());
    std::string problem;
    auto answer = query(events().size(), 1);
    EXPECT_EQ(announced(answer, &problem), std::set<std::string>{"wl0"}) << joined(answer);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(replayed(events()), kernel_ports()) << joined(events());
}

// A stopped service misses notifications beyond its small buffer; when it
// runs again it must find out and announce the ports as they are.
TEST_F(EventdNetns, RecoversFromAnOverrun) {
    Process &service = start_eventd({"--rcvbuf", "4096"});
    ASSERT_TRUE(until_event("newlink eth1", 0, std::chrono::seconds(10))) << service.err();

    std::string batch;
    constexpr int PORTS = 30;
    auto port = [](int i) { return "wl" + std::to_string(i + 10); };
    for (int i = 0; i < PORTS; i++) {
        std::string name = port(i);
        batch += "link add " + name + " type veth peer name " + name + "-p\n";
        batch += "link set " + name + " master br-lan\n";
        batch += "link set " + name + " up\n";
        batch += "link set " + name + "-p up\n";
    }
    // Some leave the bridge again, some disappear altogether.
    for (int i = 0; i < PORTS; i += 3)
        batch += "link set " + port(i) + " nomaster\n";
    for (int i = 1; i < PORTS; i += 3)
        batch += "link del " + port(i) + "\n";
    std::string batch_file = dir.file("batch.ip");
    testsupport::write_file(batch_file, batch);

    const size_t lists_before = list_begins();
    service.signal(SIGSTOP);
    bool made = ns->ip({"-batch", batch_file});
    service.signal(SIGCONT);
    ASSERT_TRUE(made) << ns->error();

    std::set<std::string> kernel = kernel_ports();
    ASSERT_EQ(kernel.size(), 1u + PORTS / 3);
    // Until every port forwards, its state changes would be announced at any
    // time, also just before the answer to the query.
    ASSERT_TRUE(wait_until(
        [&] { return replayed(events()) == kernel && forwarding(events(), kernel); }, STP_TIMEOUT))
        << joined(events()) << service.err();
    EXPECT_TRUE(testsupport::contains(service.err(), "overrun")) << service.err();
    // What came and went unseen is no difference to tell: the whole list
    // follows the resynchronisation, marked as after a gap.
    EXPECT_TRUE(wait_until([&] { return list_begins() > lists_before; }, STP_TIMEOUT))
        << listener->out();

    std::string problem;
    auto answer = query(events().size(), kernel.size());
    EXPECT_EQ(announced(answer, &problem), kernel) << joined(answer);
    EXPECT_EQ(problem, "");
}

} // namespace
