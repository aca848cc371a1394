// trelmo-replay: traces read back, and the engine's decisions over them.
#include "tools/replay/replay.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using testsupport::contains;
using testsupport::Process;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

replay::trace csv_trace(const TempDir &dir, const std::string &text) {
    write_file(dir.file("t.csv"), text);
    std::string error;
    auto trace = replay::read_csv(dir.file("t.csv"), &error);
    EXPECT_TRUE(trace) << error;
    return trace.value_or(replay::trace{});
}

std::vector<const replay::step *> of_port(const replay::run &r, const std::string &port) {
    std::vector<const replay::step *> out;
    for (const auto &s : r.steps) {
        if (s.port == port)
            out.push_back(&s);
    }
    return out;
}

TEST(ReplayCsv, BadLinesAreRefusedWithTheirLine) {
    struct bad {
        const char *line;
        const char *reason;
    };
    const bad cases[] = {
        {"0,wl0,wifi,135000", "expected 5 fields"},
        {"x,wl0,wifi,135000,3", "time is not"},
        {"0,wl0,radio,135000,3", "unknown port type"},
        {"0,wl 0,wifi,135000,3", "port is not an interface name"},
        {"0,wl0/x,wifi,135000,3", "port is not an interface name"},
        {"0,wl0:1,wifi,135000,3", "port is not an interface name"},
        {"0,wl0-sixteen-byte,wifi,135000,3", "port is not an interface name"},
        {"0,\"wl0,wifi,135000,3", "a quoted field does not end"},
        {"0,\"wl\\q0\",wifi,135000,3", "a backslash"},
        {"0,\"wl0\"x,wifi,135000,3", "text after a quoted field"},
        {"0,wl0,wifi,-5,3", "phyrate is not"},
        {"0,wl0,wifi,135000,n", "phymode is not"},
        {"0,wl0,stp-state,,", "needs the state"},
        {"2000,wl0,wifi,135000,3\n1000,wl0,wifi,135000,3", "time goes backwards"},
    };
    TempDir dir;
    for (const bad &c : cases) {
        write_file(dir.file("bad.csv"), replay::csv_header() + c.line + "\n");
        std::string error;
        EXPECT_FALSE(replay::read_csv(dir.file("bad.csv"), &error)) << c.line;
        EXPECT_TRUE(contains(error, "bad.csv:")) << error;
        EXPECT_TRUE(contains(error, c.reason)) << c.line << ": " << error;
    }
}

TEST(ReplayCsv, RowsOfOneTimeAreOneCycleAndAnEmptyRateIsNoReading) {
    TempDir dir;
    auto trace = csv_trace(dir, "time_ms,port,type,phyrate,phymode\n# a comment\n"
                                "0,wl0,wifi,135000,3\n0,wds0.1,3,,7\n1000,wl0,wifi,0,3\n");
    ASSERT_EQ(trace.cycles.size(), 2u);
    ASSERT_EQ(trace.cycles[0].readings.size(), 2u);
    EXPECT_EQ(trace.cycles[0].readings[0].phyrate, 135000);
    EXPECT_EQ(trace.cycles[0].readings[1].type, replay::port_type::wds);
    EXPECT_FALSE(trace.cycles[0].readings[1].phyrate);
    EXPECT_FALSE(trace.cycles[1].readings[0].phyrate);
}

// The road the daemon's own documentation gives: with size 31 and minimum 11
// a steady 98 Mbit/s (cost 10000) Wi-Fi link forms its first means in the
// 11th cycle and publishes in the 20th; its path cost is set in the 12th,
// the first whose sample finds 11 in the ring. A WDS link gets its path cost
// with the first sample.
TEST(ReplayEngine, SteadyLinksFollowTheDaemonsRoad) {
    TempDir dir;
    std::string text = replay::csv_header();
    for (int i = 0; i < 25; ++i) {
        text += std::to_string(i * 1000) + ",wl0,wifi,135000,3\n";
        text += std::to_string(i * 1000) + ",wds0.1,wds,286000,7\n";
    }
    auto r = replay::replay_trace(csv_trace(dir, text), {31, 11, false, "defaults"});

    auto wl0 = of_port(r, "wl0");
    ASSERT_EQ(wl0.size(), 25u);
    for (size_t i = 0; i < wl0.size(); ++i) {
        EXPECT_EQ(wl0[i]->udprate, 98) << i;
        EXPECT_EQ(wl0[i]->path_cost.has_value(), i == 11) << i;
        EXPECT_EQ(wl0[i]->mean_udprate.has_value(), i >= 10) << i;
        EXPECT_EQ(wl0[i]->published.has_value(), i == 19) << i;
        EXPECT_EQ(wl0[i]->accepted_udprate, i >= 19 ? 98 : 0) << i;
    }
    EXPECT_EQ(wl0[11]->path_cost, 10000);
    EXPECT_EQ(wl0[19]->published, 10000);
    EXPECT_TRUE(contains(wl0[19]->reason, "first report, accepted rate 0 -> 98"))
        << wl0[19]->reason;

    auto wds = of_port(r, "wds0.1");
    ASSERT_EQ(wds.size(), 25u);
    EXPECT_EQ(wds[0]->path_cost, 3846);
    EXPECT_EQ(wds[19]->published, 3846);
}

TEST(ReplayEngine, AnInvalidSampleForcesTheNextUpdateAndSmallerSettingsAreQuicker) {
    TempDir dir;
    std::string text = replay::csv_header();
    for (int i = 0; i < 40; ++i)
        text += std::to_string(i * 1000) + ",dwds0,dwds," + (i == 30 ? "" : "468000") + ",7\n";
    auto trace = csv_trace(dir, text);
    auto slow = replay::replay_trace(trace, {31, 11, false, "slow"});
    auto quick = replay::replay_trace(trace, {15, 5, false, "quick"});

    auto steps = of_port(slow, "dwds0");
    EXPECT_FALSE(steps[30]->udprate);
    EXPECT_EQ(steps[31]->published, 2500);
    EXPECT_TRUE(contains(steps[31]->reason, "invalid")) << steps[31]->reason;

    auto first_path_cost = [](const replay::run &r) {
        for (const auto &s : r.steps) {
            if (s.path_cost)
                return s.cycle;
        }
        return size_t{0};
    };
    EXPECT_EQ(first_path_cost(slow), 11u);
    EXPECT_EQ(first_path_cost(quick), 5u);
}

// A port that leaves forwarding and comes back gets its path cost again;
// the STP lines add no cycle of their own.
TEST(ReplayEngine, StpLinesOfATraceResetThePathCost) {
    TempDir dir;
    std::string text = replay::csv_header();
    for (int i = 0; i < 20; ++i) {
        if (i == 8)
            text += "7500,wl0,stp-state,4,\n";
        if (i == 10)
            text += "9500,wl0,stp-state,3,\n";
        text += std::to_string(i * 1000) + ",wl0,wifi,135000,3\n";
    }
    auto trace = csv_trace(dir, text);
    ASSERT_EQ(trace.cycles.size(), 20u);
    auto r = replay::replay_trace(trace, {31, 3, false, "quick"});
    std::vector<size_t> set_in;
    for (const auto &s : r.steps) {
        if (s.path_cost)
            set_in.push_back(s.cycle);
    }
    EXPECT_EQ(set_in, (std::vector<size_t>{3, 10}));
}

// A recording started mid-run carries each port's state: the replay goes
// on from it as trelmo did (no first report, no new path cost, the ring's
// means), where a replay from empty rings would warm up again. The
// settings it states are trelmo's, follow_updates included.
TEST(ReplayEngine, ARecordingStartedMidRunReplaysFromTrelmosState) {
    TempDir dir;
    std::string text = replay::csv_header() + "900,,setting,size,4\n900,,setting,minimum,2\n"
                                              "900,,setting,follow_updates,1\n900,,start,10,\n"
                                              "900,wl0,join,wifi,\n900,wl0,state,stp_state,3\n"
                                              "900,wl0,state,cost,10000\n900,wl0,state,offset,2\n"
                                              "900,wl0,state,hysteresis_udp,0 0 0 0 0 0 0 0\n"
                                              "900,wl0,state,hysteresis_phy,0 0 0 0 0 0 0 0\n"
                                              "900,wl0,state,accepted,98 135000\n"
                                              "900,wl0,state,reported,98 135000\n"
                                              "900,wl0,state,reported_at,650\n";
    for (int i = 0; i < 4; ++i)
        text += "900,wl0,ring,98,135000\n";
    // Then the link moves to 166 Mbit/s (cost 5555) for good.
    for (int i = 0; i < 15; ++i)
        text += std::to_string(1000 + i * 100) + ",wl0,wifi,270000,3\n";
    auto trace = csv_trace(dir, text);
    EXPECT_EQ(trace.first_cycle, 10u);
    EXPECT_EQ(trace.settings.size, "4");
    auto r = replay::replay_trace(trace, {4, 2, true, "recorded"});
    auto wl0 = of_port(r, "wl0");
    ASSERT_EQ(wl0.size(), 15u);
    EXPECT_EQ(wl0[0]->cycle, 10u);
    std::vector<size_t> published;
    for (const auto *s : wl0) {
        if (s->published)
            published.push_back(s->cycle);
        // With follow_updates the published change is set on the bridge too.
        EXPECT_EQ(s->path_cost.has_value(), s->published.has_value()) << s->cycle;
    }
    // The means reach 166 once the ring holds more 166 than 98 (2 samples in
    // a ring of 4 tie: the prefilter keeps all), and the hysteresis takes
    // four steps or more after 10 cycles.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(*wl0[published[0] - 10]->published, 5555);
    EXPECT_EQ(*wl0[published[0] - 10]->path_cost, 5555);
    EXPECT_TRUE(contains(wl0[published[0] - 10]->reason, "accepted rate 98 -> 166"));

    // Without the state the same readings warm up from nothing: a first
    // report (of 50000, trelmo's clock being past ten minutes) at the first cycle, and a path cost
    // once 2 samples are in.
    std::string cold = replay::csv_header();
    for (int i = 0; i < 15; ++i)
        cold += std::to_string(10000000 + i * 100) + ",wl0,wifi,270000,3\n";
    auto c = replay::replay_trace(csv_trace(dir, cold), {4, 2, false, "cold"});
    EXPECT_EQ(of_port(c, "wl0")[2]->path_cost, 5555);
    EXPECT_FALSE(of_port(r, "wl0")[2]->path_cost);
    EXPECT_EQ(of_port(c, "wl0")[0]->reason, "first report");
    EXPECT_FALSE(of_port(r, "wl0")[0]->published);
}

// However many WDS links a trace holds (a radio's list has room for 64),
// each finds its master and gets its cost with its first sample.
TEST(ReplayEngine, EveryOneOfManyWdsLinksGetsItsCost) {
    TempDir dir;
    std::string text;
    for (int cycle = 0; cycle < 2; ++cycle) {
        for (int i = 0; i < 300; ++i)
            text += std::to_string(cycle * 1000) + ",wds0." + std::to_string(i) + ",wds,286000,7\n";
    }
    auto r = replay::replay_trace(csv_trace(dir, text), {31, 11, false, "many"});
    ASSERT_EQ(r.ports.size(), 300u);
    size_t costs = 0;
    for (const auto &s : r.steps)
        costs += s.cycle == 0 && s.path_cost == 3846;
    EXPECT_EQ(costs, 300u);
}

// Rows of one time are one cycle whatever comes between them: an stp-state
// row after a reading of a time holds from the next cycle on.
TEST(ReplayTrace, AStateRowBetweenTwoReadingsOfOneTimeHoldsFromTheNextCycle) {
    TempDir dir;
    auto trace = csv_trace(dir, "0,wl0,wifi,135000,3\n0,wl0,stp-state,4,\n0,wds0.1,wds,286000,7\n"
                                "1000,wl0,wifi,135000,3\n1000,wds0.1,wds,286000,7\n");
    ASSERT_EQ(trace.cycles.size(), 2u);
    EXPECT_EQ(trace.cycles[0].readings.size(), 2u);
    EXPECT_TRUE(trace.cycles[0].events.empty());
    ASSERT_EQ(trace.cycles[1].events.size(), 1u);
    EXPECT_EQ(trace.cycles[1].events[0].stp_state, 4);
}

// With --interval, a port's first reading and a later state of the same new
// cycle come in their order: the port joins, then leaves forwarding, and
// gets no cost while it does not forward.
TEST(ReplayTrace, ResamplingKeepsAJoinBeforeALaterState) {
    TempDir dir;
    auto trace = csv_trace(dir, "0,wds0.2,wds,286000,7\n"
                                "400,wds0.1,wds,286000,7\n600,wds0.1,stp-state,4,\n"
                                "1000,wds0.2,wds,286000,7\n");
    auto every_second = replay::resample(trace, 1000);
    ASSERT_EQ(every_second.cycles.size(), 2u);
    const auto &events = every_second.cycles[1].events;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].port, "wds0.1");
    EXPECT_EQ(events[0].what, replay::port_event::kind::add);
    EXPECT_EQ(events[1].what, replay::port_event::kind::stp);
    auto r = replay::replay_trace(every_second, {31, 11, false, "resampled"});
    EXPECT_FALSE(of_port(r, "wds0.1")[0]->path_cost);
    EXPECT_EQ(of_port(r, "wds0.2")[0]->path_cost, 3846);
}

TEST(ReplayTrace, ResamplingHoldsEachPortsLatestReading) {
    TempDir dir;
    auto trace = csv_trace(dir, "0,wl0,wifi,135000,3\n1000,wl0,wifi,270000,3\n"
                                "2000,wl0,wifi,65000,3\n2500,wds0.1,wds,286000,7\n");
    auto every_second = replay::resample(trace, 2000);
    ASSERT_EQ(every_second.cycles.size(), 2u);
    EXPECT_EQ(every_second.cycles[1].time_ms, 2000u);
    ASSERT_EQ(every_second.cycles[1].readings.size(), 1u);
    EXPECT_EQ(every_second.cycles[1].readings[0].phyrate, 65000);

    auto half = replay::resample(trace, 500);
    ASSERT_EQ(half.cycles.size(), 6u);
    EXPECT_EQ(half.cycles[1].readings[0].phyrate, 135000);
    ASSERT_EQ(half.cycles[5].readings.size(), 2u);
}

// Log lines as trelmo writes them at level 3.
std::string log_line(uint64_t time, const std::string &module, const std::string &message,
                     const std::string &function) {
    return std::to_string(time) + ":[PID:42]" + module + ":info: " + message + " (" + function +
           " " + module + ":1)\n";
}

TEST(ReplayLog, CyclesSamplesAndPortEventsAreReadBack) {
    std::string text;
    text += log_line(100, "daemon", "event newlink: wds0.1", "callback_link_status");
    text += log_line(100, "daemon", "adding interface wds0.1 type=3", "callback_link_status");
    text += log_line(101, "daemon", "event stp_status: wds0.1", "callback_stp_status");
    text += "101:[PID:42]daemon:notice: reset stp cost for: 'wds0.1' (callback_stp_status "
            "daemon:9)\n";
    text += log_line(150, "interface", "interfaces handle", "interfaces_handle");
    text += log_line(150, "interface", "  name: wds0.1, type: 3", "interfaces_handle");
    text += log_line(150, "interface", "wds0.1 metric phyrate: 2401000, udprate: 2041",
                     "interfaces_handle");
    text += log_line(200, "interface", "interfaces handle", "interfaces_handle");
    text += log_line(200, "interface", "  name: wds0.1, type: 3", "interfaces_handle");
    text += log_line(201, "daemon", "event dellink: wds0.1", "callback_link_status");
    text += "garbage that is no log line\n";
    TempDir dir;
    write_file(dir.file("trelmo.log"), text);
    std::string error;
    auto trace = replay::read_log(dir.file("trelmo.log"), &error);
    ASSERT_TRUE(trace) << error;
    EXPECT_TRUE(trace->explicit_events);
    ASSERT_EQ(trace->cycles.size(), 2u);
    const auto &first = trace->cycles[0];
    EXPECT_EQ(first.time_ms, 150u);
    ASSERT_EQ(first.events.size(), 2u);
    EXPECT_EQ(first.events[0].what, replay::port_event::kind::add);
    EXPECT_EQ(first.events[0].type, replay::port_type::wds);
    EXPECT_EQ(first.events[1].what, replay::port_event::kind::stp);
    EXPECT_NE(first.events[1].stp_state, 3);
    ASSERT_EQ(first.readings.size(), 1u);
    EXPECT_EQ(first.readings[0].phyrate, 2401000);
    // 2041 Mbit/s at 2401000 kbit/s is the 802.11ax table's.
    EXPECT_EQ(first.readings[0].phymode, 8u);
    EXPECT_FALSE(trace->cycles[1].readings[0].phyrate);

    write_file(dir.file("empty.log"), log_line(1, "daemon", "creating bus", "main"));
    EXPECT_FALSE(replay::read_log(dir.file("empty.log"), &error));
    EXPECT_TRUE(contains(error, "no sampling cycles")) << error;
}

// A log states the settings trelmo used, and an interface list that ends
// without a port removes it: back, it starts anew.
TEST(ReplayLog, SettingsAndRemovalsOfTheLogAreHonoured) {
    std::string text;
    auto notice = [](uint64_t time, const std::string &message, const std::string &function) {
        return std::to_string(time) + ":[PID:42]daemon:notice: " + message + " (" + function +
               " daemon:1)\n";
    };
    text += notice(1, "  samples.size: 16", "load_params");
    text += notice(1, "  samples.minimum: 6", "load_params");
    text += notice(1, "  stp.follow_updates: 1", "load_params");
    text += log_line(100, "daemon", "adding interface wds0.1 type=3", "callback_link_status");
    text += log_line(150, "interface", "interfaces handle", "interfaces_handle");
    text += log_line(150, "interface", "  name: wds0.1, type: 3", "interfaces_handle");
    text += notice(160, "interface wds0.1 is gone, removing", "callback_interface_list");
    text += log_line(170, "daemon", "adding interface wds0.1 type=3", "callback_link_status");
    // Announced again while tracked: no second join.
    text += log_line(180, "daemon", "adding interface wds0.1 type=3", "callback_link_status");
    text += log_line(200, "interface", "interfaces handle", "interfaces_handle");
    TempDir dir;
    write_file(dir.file("trelmo.log"), text);
    std::string error;
    auto trace = replay::read_log(dir.file("trelmo.log"), &error);
    ASSERT_TRUE(trace) << error;
    EXPECT_EQ(trace->settings.size, "16");
    EXPECT_EQ(trace->settings.minimum, "6");
    EXPECT_EQ(trace->settings.follow_updates, "1");
    ASSERT_EQ(trace->cycles.size(), 2u);
    ASSERT_EQ(trace->cycles[1].events.size(), 2u);
    EXPECT_EQ(trace->cycles[1].events[0].what, replay::port_event::kind::remove);
    EXPECT_EQ(trace->cycles[1].events[1].what, replay::port_event::kind::add);
}

// A trace may not span more cycles than the bound, as read or resampled;
// times at the end of the clock's range do not wrap.
TEST(ReplayTrace, TheCyclesATraceSpansAreBounded) {
    TempDir dir;
    const std::string last = "18446744073709551615";
    write_file(dir.file("long.csv"), "0,wl0,wifi,135000,3\n1000000000000,wl0,wifi,135000,3\n");
    write_file(dir.file("end.csv"),
               "18446744073709551000,wl0,wifi,135000,3\n" + last + ",wl0,wifi,135000,3\n");
    std::string error;
    EXPECT_TRUE(replay::read_csv(dir.file("long.csv"), &error)) << error;
    EXPECT_FALSE(replay::read_csv(dir.file("long.csv"), &error, 10));
    EXPECT_TRUE(contains(error, "long.csv:2: the trace spans more than")) << error;
    auto end = replay::read_csv(dir.file("end.csv"), &error, 100);
    ASSERT_TRUE(end) << error;
    auto resampled = replay::resample(*end, 100);
    ASSERT_EQ(resampled.cycles.size(), 7u);
    EXPECT_EQ(resampled.cycles.back().time_ms, 18446744073709551600u);
}

// The program: its exit statuses, and an SVG that a real renderer accepts.
class ReplayTool : public ::testing::Test {
  protected:
    int run(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {REPLAY_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        process_ =
            std::make_unique<Process>(argv, std::map<std::string, std::string>{}, dir_.path());
        return process_->wait(std::chrono::seconds(60));
    }
    TempDir dir_;
    std::unique_ptr<Process> process_;
};

TEST_F(ReplayTool, ExitStatuses) {
    write_file(dir_.file("bad.csv"), "0,wl0\n");
    EXPECT_EQ(run({}), 2);
    EXPECT_EQ(run({"--size", "0", "x.csv"}), 2);
    EXPECT_EQ(run({"--compare", "size=3", "x.csv"}), 2);
    // Settings that trelmo itself would refuse.
    EXPECT_EQ(run({"--size", "2000", dir_.file("bad.csv")}), 2);
    EXPECT_EQ(run({"--compare", "size=5", "size=8,minimum=9", dir_.file("bad.csv")}), 2);
    EXPECT_TRUE(contains(process_->err(), "size=8,minimum=9: trelmo takes a size of 1 to 1024"))
        << process_->err();
    EXPECT_EQ(run({"--interval", "5", dir_.file("bad.csv")}), 2);
    EXPECT_EQ(run({"--compare", "size=3", "speed=2", dir_.file("bad.csv")}), 2);
    EXPECT_EQ(run({dir_.file("missing.csv")}), 1);
    EXPECT_TRUE(contains(process_->err(), "missing.csv: cannot be read: No such file"))
        << process_->err();
    // A directory or an empty trace is no trace.
    EXPECT_EQ(run({dir_.path()}), 1);
    EXPECT_TRUE(contains(process_->err(), "is a directory")) << process_->err();
    write_file(dir_.file("empty.csv"), "");
    EXPECT_EQ(run({dir_.file("empty.csv")}), 1);
    EXPECT_TRUE(contains(process_->err(), "empty.csv: no cycles")) << process_->err();
    write_file(dir_.file("good.csv"), "0,wl0,wifi,135000,3\n");
    // The trace where the second setting belongs.
    EXPECT_EQ(run({"--compare", "size=15", dir_.file("good.csv")}), 2);
    EXPECT_TRUE(contains(process_->err(), "--compare needs two settings, then the trace"))
        << process_->err();
    EXPECT_EQ(run({dir_.file("bad.csv")}), 1);
    EXPECT_TRUE(contains(process_->err(), "bad.csv:1:")) << process_->err();
    EXPECT_EQ(run({"--help"}), 0);
}

// A summary line holds whatever it must: here one port's many path costs.
TEST_F(ReplayTool, SummaryLinesAreWhole) {
    std::string text;
    for (int i = 0; i < 120; ++i) {
        text += std::to_string(i * 1000) + ",wds0.1,wds,286000,7\n";
        text += std::to_string(i * 1000) + ",wds0.1,stp-state," + (i % 2 ? "3" : "4") + ",\n";
    }
    text += "120000,wds0.2,wds,286000,7\n";
    write_file(dir_.file("t.csv"), text);
    ASSERT_EQ(run({"--summary", dir_.file("t.csv")}), 0) << process_->err();
    const std::string &out = process_->out();
    size_t at = out.find("wds0.1: ");
    ASSERT_NE(at, std::string::npos) << out;
    std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_GT(line.size(), 600u);
    EXPECT_EQ(testsupport::count_of(line, "3846 at "), 60u) << line;
    EXPECT_TRUE(contains(out, "\nwds0.2: ")) << out;
}

TEST_F(ReplayTool, TheComparedRunsDrawAWellFormedSvg) {
    std::string text = replay::csv_header();
    for (int i = 0; i < 60; ++i) {
        // trelmo's clock, past ten minutes: each port's first report is due at once.
        const std::string t = std::to_string(10000000 + i * 1000);
        text += t + ",wl0,wifi," + (i < 30 ? "270000" : "135000") + ",3\n";
        text += t + ",wds0.1,wds," + (i == 20 ? "" : "286000") + ",7\n";
        // One sample (of no rate's cost) and then none: its first report alone.
        text += t + ",lone0,wds," + (i == 0 ? "7000" : "") + ",7\n";
    }
    write_file(dir_.file("t.csv"), text);
    ASSERT_EQ(run({"--summary", "--svg", dir_.file("t.svg"), "--compare", "size=31,minimum=11",
                   "size=15,minimum=5", dir_.file("t.csv")}),
              0)
        << process_->err();
    EXPECT_TRUE(contains(process_->out(), "# summary: size 15, minimum 5"));
    EXPECT_TRUE(contains(process_->out(), "wl0: ")) << process_->out();
    std::string svg = read_file(dir_.file("t.svg"));
    // Each run named alike in every legend of the three ports: the PHY
    // panel's mean, the UDP panel's mean and accepted rate, the cost panel's
    // four.
    for (const char *label : {"size=31,minimum=11", "size=15,minimum=5"})
        EXPECT_EQ(testsupport::count_of(svg, std::string(" ") + label + "</text>"), 21u) << label;
    // The first report's 50000 lies in a band of its own, not on the axis.
    EXPECT_TRUE(contains(svg, "invalid: 50000 and above")) << svg.substr(0, 2000);
    // One update (the first report) with the device's settings, in the singular.
    EXPECT_TRUE(contains(process_->out(), "\nlone0: 1 update published;")) << process_->out();

    if (access("/usr/bin/rsvg-convert", X_OK) != 0)
        GTEST_SKIP() << "rsvg-convert is missing (Debian's librsvg2-bin; ./dev installs it)";
    Process convert({"/usr/bin/rsvg-convert", "-o", dir_.file("t.png"), dir_.file("t.svg")}, {},
                    dir_.path());
    EXPECT_EQ(convert.wait(std::chrono::seconds(60)), 0) << convert.err();
    EXPECT_TRUE(contains(read_file(dir_.file("t.png")).substr(0, 8), "PNG"));
}

} // namespace
