#include "interface/interface.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "log/log.h"
#include "interface/reference/reference.h"
#include "interface/tests/engine_log.h"
#include "tests/support/support.h"

namespace {

struct Call {
    std::string name;
    int32_t cost;
    bool operator==(const Call &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Call &call) {
    return out << "{" << call.name << ", " << call.cost << "}";
}

// Records what the cycle hands out, checking that each call names a port of
// the registry by the record itself.
struct Calls final : cycle_sink {
    void set_path_cost(interface_record &record, int32_t cost) override {
        check(record);
        stp.push_back({record.name, cost});
    }
    bool publish(const interface_record &record, int32_t cost) override {
        check(record);
        update.push_back({record.name, cost});
        if (update_results.empty())
            return true;
        bool result = update_results.front();
        update_results.erase(update_results.begin());
        return result;
    }
    void check(const interface_record &record) {
        if (registry && registry->find(record.name) != &record)
            wrong.push_back(record.name);
    }

    interfaces *registry = nullptr;
    std::vector<Call> stp;
    std::vector<Call> update;
    std::vector<std::string> wrong;
    // Results publish gives, one per call (false: not sent), before it gives true.
    std::vector<bool> update_results;
};

struct TestClock final : clock_source {
    uint64_t now_ms() const override { return now; }
    uint64_t now = 0;
};

// A station on wl0 at `phyrate` kbit/s, or none when phyrate is 0.
std::string station_state(int32_t phyrate, int phymode) {
    std::string stations =
        phyrate == 0 ? "[]"
                     : "[{\"mac\":\"02:00:00:00:00:01\",\"phyrate\":" + std::to_string(phyrate) +
                           ",\"rssi\":-45,\"phymode\":" + std::to_string(phymode) + "}]";
    return "{\"radios\":{\"wl0\":{\"state\":1,\"wds\":[]}},\"stations\":{\"wl0\":" + stations +
           "}}";
}

// Samples the simulated library's wl0 station: phymode 3 at 135000 kbit/s
// reads as {98, 135000}, at 39000 as {32, 39000}; phymode 7 at 1733000 as
// {999, 1733000}.
class Cycle : public ::testing::Test {
  protected:
    void SetUp() override {
        state_path_ = dir_.file("state.json");
        setenv("QUENSTAL_SIM_STATE", state_path_.c_str(), 1);
        setenv("QUENSTAL_SIM_COSTS", dir_.file("costs").c_str(), 1);
        station(135000, 3);
    }
    void TearDown() override {
        EXPECT_EQ(calls.wrong, std::vector<std::string>{});
        unsetenv("QUENSTAL_SIM_STATE");
        unsetenv("QUENSTAL_SIM_COSTS");
    }

    void station(int32_t phyrate, int phymode) {
        testsupport::write_file_atomic(state_path_, station_state(phyrate, phymode));
    }
    // Creates the registry from `options` and adds the records in order.
    void start(std::initializer_list<std::pair<interface_type, const char *>> records = {
                   {INTERFACE_TYPE_WIFI, "wl0"}}) {
        registry = std::make_unique<interfaces>(options);
        calls.registry = registry.get();
        for (auto [type, name] : records)
            ASSERT_EQ(registry->add(type, name), 0) << name;
        wl0 = registry->find("wl0");
    }
    void cycle(uint64_t now) {
        clock.now = now;
        registry->handle(calls, clock);
    }

    testsupport::TempDir dir_;
    std::string state_path_;
    EngineLog log;
    interfaces_options options;
    Calls calls;
    TestClock clock;
    std::unique_ptr<interfaces> registry;
    interface_record *wl0 = nullptr;
};

// A sink that takes every update as sent and records nothing.
struct CountUpdatesOnly final : cycle_sink {
    void set_path_cost(interface_record &, int32_t) override {}
    bool publish(const interface_record &, int32_t) override { return true; }
};

using Counters = hysteresis_counters;

const Counters &counters(const hysteresis_counters &c) {
    return c;
}

TEST_F(Cycle, EmptyRegistryLogsOnlyTheCycle) {
    start({});
    cycle(1000);
    std::vector<testsupport::log_line> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].module, "interface");
    EXPECT_EQ(lines[0].level, "info");
    EXPECT_EQ(lines[0].function, "interfaces_handle");
    EXPECT_EQ(lines[0].file, "interface");
    EXPECT_EQ(lines[0].message, "interfaces handle");
}

TEST_F(Cycle, LinesOfOneSample) {
    start();
    cycle(700000);
    struct Expected {
        const char *level;
        const char *function;
        const char *message;
    };
    const std::vector<Expected> expected = {
        {"info", "interfaces_handle", "interfaces handle"},
        {"info", "interfaces_handle", "  name: wl0, type: 2"},
        {"info", "interfaces_handle", "wl0 metric phyrate: 135000, udprate: 98"},
        {"info", "interface_add_metric_sample",
         "  samples size: 31, count: 1, offset: 1, metric: 10000"},
        {"debug", "interface_add_metric_sample", "update due to clock @ 700000"},
    };
    std::vector<testsupport::log_line> lines;
    for (const testsupport::log_line &line : log.lines()) {
        if (line.module == "interface")
            lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(lines[i].level, expected[i].level) << i;
        EXPECT_EQ(lines[i].function, expected[i].function) << i;
        EXPECT_EQ(lines[i].message, expected[i].message) << i;
        EXPECT_EQ(lines[i].file, "interface") << i;
        EXPECT_GT(lines[i].line, 0) << i;
    }
}

// Default settings and a steady {98, 135000}: warm-up in cycles 1 to 10, the
// first means in cycle 11, acceptance and one update in cycle 20.
TEST_F(Cycle, SteadyHighRateIsAcceptedInCycleTwenty) {
    start();
    for (uint32_t n = 1; n <= 25; n++) {
        SCOPED_TRACE("cycle " + std::to_string(n));
        cycle(uint64_t{n} * 1000);
        ASSERT_EQ(calls.stp.size(), n);
        EXPECT_EQ(calls.stp.back(), (Call{"wl0", 10000}));
        EXPECT_EQ(wl0->samples_count, n);
        if (n <= 10) {
            EXPECT_EQ(counters(wl0->udp_hysteresis), Counters{});
        }
        if (n == 11) {
            EXPECT_EQ(counters(wl0->udp_hysteresis), (Counters{0, 0, 0, 0, 1, 1, 1, 1}));
            EXPECT_EQ(counters(wl0->phy_hysteresis), (Counters{0, 0, 0, 0, 1, 1, 1, 1}));
        }
        if (n < 20) {
            EXPECT_EQ(wl0->current.udprate, 0);
            EXPECT_EQ(wl0->current.phyrate, 0);
            EXPECT_TRUE(calls.update.empty());
            continue;
        }
        EXPECT_EQ(wl0->current.udprate, 98);
        EXPECT_EQ(wl0->current.phyrate, 135000);
        EXPECT_EQ(wl0->reported.udprate, 98);
        EXPECT_EQ(wl0->reported_at, 20000u);
        EXPECT_EQ(calls.update, (std::vector<Call>{{"wl0", 10000}}));
    }
    EXPECT_TRUE(log.has("interface_add_metric_sample", "update due to different udprate 98 != 0"));
}

// A steady {32, 39000}: one bucket above the start, accepted through the
// limit of 300 in cycle 310. The phyrate, far above 80, moves in cycle 20.
TEST_F(Cycle, SteadyLowRateIsAcceptedInCycleThreeHundredTen) {
    debug_set_level(DEBUG_LEVEL_NOTICE);
    station(39000, 3);
    start();
    for (uint32_t n = 1; n <= 315; n++) {
        cycle(uint64_t{n} * 1000);
        ASSERT_EQ(calls.update.empty(), n < 310) << "cycle " << n;
        if (n == 20) {
            EXPECT_EQ(wl0->current.phyrate, 39000);
        }
        if (n == 309) {
            EXPECT_EQ(wl0->current.udprate, 0);
        }
    }
    EXPECT_EQ(wl0->current.udprate, 32);
    EXPECT_EQ(calls.update, (std::vector<Call>{{"wl0", 25000}}));
}

// Every phyrate above 4083 kbit/s costs 243: once current holds such a mean,
// a later one never replaces it, while the udprate, which alone makes the
// published cost, moves on.
TEST_F(Cycle, PhyrateAboveTheTopBucketStays) {
    debug_set_level(DEBUG_LEVEL_NOTICE);
    start();
    for (uint32_t n = 1; n <= 20; n++)
        cycle(uint64_t{n} * 1000);
    ASSERT_EQ(wl0->current.phyrate, 135000);

    station(270000, 3); // {166, 270000}
    for (uint32_t n = 21; n <= 120; n++)
        cycle(uint64_t{n} * 1000);
    EXPECT_GT(wl0->current.udprate, 98);
    EXPECT_EQ(wl0->current.phyrate, 135000);
    ASSERT_GT(calls.update.size(), 1u);
    EXPECT_EQ(calls.update.back().cost, metric_cost(wl0->current.udprate));
}

TEST_F(Cycle, ClockRule) {
    struct Step {
        uint64_t now;
        bool update;
        const char *why;
    };
    // Minimum above the ring: current stays {0, 0} as reported, so only the
    // clock makes updates.
    options.samples_minimum = 100;
    const std::vector<Step> steps = {
        {599999, false, "599999 after 0 is not yet due"},
        {600000, true, "600000 after 0 is due"},
        {1199999, false, "599999 after the last report"},
        {1200000, true, "600000 after the last report"},
        {5, true, "a clock below the last report"},
        {6, false, "1 after it"},
        // Beyond 32 bits: the reading is kept and printed whole on a 32-bit target too.
        {(uint64_t{1} << 32) + 6, true, "2^32 after the last report"},
        {(uint64_t{1} << 32) + 599999, false, "599993 after the last report"},
    };
    start();
    for (const Step &step : steps) {
        SCOPED_TRACE(step.why);
        log.clear();
        size_t before = calls.update.size();
        uint64_t reported_at = wl0->reported_at;
        cycle(step.now);
        ASSERT_EQ(calls.update.size(), before + (step.update ? 1 : 0));
        std::string line = "update due to clock @ " + std::to_string(step.now);
        EXPECT_EQ(log.has("interface_add_metric_sample", line), step.update);
        if (!step.update) {
            EXPECT_EQ(wl0->reported_at, reported_at);
            continue;
        }
        EXPECT_EQ(calls.update.back(), (Call{"wl0", 50000}));
        EXPECT_EQ(wl0->reported_at, step.now);
    }
}

TEST_F(Cycle, FirstSampleAfterTheClockPassedTheInterval) {
    start();
    cycle(700000);
    EXPECT_EQ(calls.update, (std::vector<Call>{{"wl0", 50000}}));
    EXPECT_EQ(wl0->reported.udprate, 0);
    EXPECT_EQ(wl0->reported.phyrate, 0);
    EXPECT_EQ(wl0->reported_at, 700000u);
}

TEST_F(Cycle, ValidSampleAfterAnInvalidOne) {
    start();
    for (uint32_t n = 1; n <= 20; n++)
        cycle(uint64_t{n} * 1000);
    ASSERT_EQ(calls.update.size(), 1u);
    EXPECT_EQ(wl0->reported_at, 20000u);

    station(0, 3);
    cycle(21000);
    EXPECT_EQ(wl0->reported.udprate, -1);
    EXPECT_EQ(wl0->reported.phyrate, -1);
    EXPECT_EQ(wl0->reported_at, 20000u) << "an invalid sample changes reported alone";
    EXPECT_EQ(wl0->samples_count, 20u);
    EXPECT_EQ(calls.stp.size(), 20u);
    EXPECT_EQ(calls.update.size(), 1u);

    station(135000, 3);
    log.clear();
    cycle(22000);
    EXPECT_TRUE(log.has("interface_add_metric_sample", "update due to invalid previous"));
    EXPECT_EQ(calls.update.size(), 2u);
    EXPECT_EQ(calls.update.back(), (Call{"wl0", 10000})) << "the cost of the unchanged current";
    EXPECT_EQ(wl0->reported.udprate, 98);
    EXPECT_EQ(wl0->reported_at, 22000u);
}

// An update whose send failed (the bus was away) is not taken as reported:
// each following cycle sends it again until one succeeds, and only then do
// reported and reported_at move.
TEST_F(Cycle, UpdateThatWasNotSentIsSentAgain) {
    struct Reason {
        const char *what;
        uint32_t minimum;
        uint32_t warm_up; // cycles at 1000, 2000, ... before the one that makes it due
        uint64_t due;     // the clock of that cycle
        int32_t cost;
    };
    const Reason reasons[] = {
        {"changed udprate", 11, 19, 20000, 10000},
        {"clock", 100, 0, 600000, 50000},
    };
    for (const Reason &reason : reasons) {
        SCOPED_TRACE(reason.what);
        calls = Calls{};
        options.samples_minimum = reason.minimum;
        start();
        for (uint32_t n = 1; n <= reason.warm_up; n++)
            cycle(uint64_t{n} * 1000);
        ASSERT_TRUE(calls.update.empty());

        calls.update_results = {false, false};
        for (size_t n = 0; n < 3; n++) {
            uint64_t now = reason.due + n * 1000;
            cycle(now);
            ASSERT_EQ(calls.update.size(), n + 1) << "at " << now;
            EXPECT_EQ(calls.update.back(), (Call{"wl0", reason.cost}));
            bool sent = n == 2;
            EXPECT_EQ(wl0->reported.udprate, sent ? wl0->current.udprate : 0);
            EXPECT_EQ(wl0->reported_at, sent ? now : 0u);
        }
        // Sent at last: nothing more is due.
        cycle(reason.due + 3000);
        EXPECT_EQ(calls.update.size(), 3u);
    }
}

TEST_F(Cycle, MinimumAboveTheRingNeverSmooths) {
    options.samples_size = 5;
    options.samples_minimum = 6;
    start();
    for (uint32_t n = 1; n <= 12; n++)
        cycle(uint64_t{n} * 1000);
    cycle(700000);
    station(0, 3);
    cycle(701000);
    station(135000, 3);
    cycle(702000);
    EXPECT_EQ(wl0->samples_count, 5u);
    EXPECT_EQ(wl0->current.udprate, 0);
    EXPECT_EQ(wl0->current.phyrate, 0);
    EXPECT_EQ(calls.update, (std::vector<Call>{{"wl0", 50000}, {"wl0", 50000}}));
}

// The 32nd sample lands in slot 0. Its own cost goes to the STP callback and
// into the samples line while the smoothed udprate is still 0.
TEST_F(Cycle, RingWrapsAndTheSampleCarriesItsOwnCost) {
    options.samples_minimum = 100;
    start();
    for (uint32_t n = 1; n <= 31; n++)
        cycle(uint64_t{n} * 1000);
    EXPECT_EQ(wl0->samples_count, 31u);
    EXPECT_EQ(wl0->samples_offset, 0u);

    station(1733000, 7);
    log.clear();
    cycle(32000);
    EXPECT_EQ(wl0->sample_at(0), (rate_sample{999, 1733000}));
    EXPECT_EQ(wl0->sample_at(1).udprate, 98);
    EXPECT_TRUE(log.has("interface_add_metric_sample",
                        "  samples size: 31, count: 31, offset: 1, metric: 1000"));
    EXPECT_EQ(calls.stp.back(), (Call{"wl0", 1000}));
    EXPECT_EQ(wl0->current.udprate, 0);
}

TEST_F(Cycle, EthernetNeverCallsBack) {
    start({{INTERFACE_TYPE_ETHERNET, "eth0"}, {INTERFACE_TYPE_WIFI, "wl0"}});
    interface_record *eth0 = registry->find("eth0");
    ASSERT_NE(eth0, nullptr);
    for (uint32_t n = 1; n <= 21; n++) {
        cycle(n == 21 ? 900000 : uint64_t{n} * 1000);
        EXPECT_EQ(eth0->reported.udprate, -1);
        EXPECT_EQ(eth0->reported.phyrate, -1);
        EXPECT_EQ(eth0->samples_count, 0u);
        EXPECT_EQ(eth0->reported_at, 0u);
    }
    for (const Call &call : calls.stp)
        EXPECT_EQ(call.name, "wl0");
    EXPECT_EQ(calls.stp.size(), 21u);
    EXPECT_EQ(calls.update, (std::vector<Call>{{"wl0", 10000}, {"wl0", 10000}}));
}

TEST_F(Cycle, UnknownTypeIsPassedOver) {
    start({{INTERFACE_TYPE_OTHER, "x0"}, {INTERFACE_TYPE_WIFI, "wl0"}});
    interface_record *x0 = registry->find("x0");
    ASSERT_NE(x0, nullptr);
    x0->type = static_cast<interface_type>(9);
    cycle(1000);
    x0->type = INTERFACE_TYPE_OTHER;
    EXPECT_TRUE(log.has("interfaces_handle", "unknown interface type: 9"));
    EXPECT_FALSE(log.has("interfaces_handle", "  name: x0, type: 9"));
    EXPECT_EQ(x0->reported.udprate, 0) << "nothing of the record changes";
    EXPECT_EQ(calls.stp, (std::vector<Call>{{"wl0", 10000}})) << "the successor is still sampled";
}

// The sink gets each port's own record (Calls checks it against the
// registry), also once a port is gone and came back.
TEST_F(Cycle, SinkGetsEachPortItself) {
    testsupport::write_file_atomic(state_path_, R"({"radios":{"wl0":{"state":1},"wl1":{"state":1}},
            "stations":{"wl0":[{"mac":"02:00:00:00:00:01","phyrate":135000,"phymode":3}],
                        "wl1":[{"mac":"02:00:00:00:00:02","phyrate":39000,"phymode":3}]}})");
    start({{INTERFACE_TYPE_WIFI, "wl0"}, {INTERFACE_TYPE_WIFI, "wl1"}});
    cycle(1000);
    cycle(2000);
    EXPECT_EQ(calls.stp,
              (std::vector<Call>{{"wl0", 10000}, {"wl1", 25000}, {"wl0", 10000}, {"wl1", 25000}}));
    EXPECT_EQ(wl0->samples_count, 2u);

    registry->remove("wl0");
    EXPECT_EQ(registry->find("wl0"), nullptr);
    ASSERT_EQ(registry->add(INTERFACE_TYPE_WIFI, "wl0"), 0);
    cycle(3000);
    EXPECT_EQ(calls.stp.back(), (Call{"wl0", 10000})) << "wl0 now after wl1";
    EXPECT_EQ(registry->find("wl0")->samples_count, 1u) << "the new record";
}

// A radio is measured from the cycle in which it is up, whenever that is,
// and no longer once it has gone down; its state is read again in every
// cycle while it is not up.
TEST_F(Cycle, RadioIsMeasuredWhileItIsUp) {
    auto radio = [this](const char *state, bool with_station) {
        const std::string stations =
            with_station ? R"([{"mac":"02:00:00:00:00:01","phyrate":135000,"phymode":3}])" : "[]";
        testsupport::write_file_atomic(state_path_, std::string(R"({"radios":{"wl0":{)") + state +
                                                        R"(}},"stations":{"wl0":)" + stations +
                                                        "}}");
    };
    const struct {
        const char *what;
        const char *state; // the radio's members in the library, "" for none known
        bool with_station;
        bool measured;
        const char *notice; // the one line of "interfaces_refresh", if any
    } steps[] = {
        {"down when added", R"("state":0)", true, false, nullptr},
        {"still down", R"("state":2)", true, false, nullptr},
        {"up", R"("state":1)", true, true, "wl0 radio is up, measuring it"},
        {"up, no station", R"("state":1)", false, false, nullptr},
        {"down, no station", R"("state":2)", false, false,
         "wl0 radio is down, not measured until it is up"},
        {"down, a station listed all the same", R"("state":2)", true, false, nullptr},
        {"state not known", "", true, false, nullptr},
        {"up again", R"("state":1)", true, true, "wl0 radio is up, measuring it"},
    };
    radio(steps[0].state, steps[0].with_station);
    start();
    ASSERT_EQ(wl0->radio_state, 2);
    uint64_t now = 1000;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        radio(step.state, step.with_station);
        log.clear();
        calls.stp.clear();
        cycle(now += 1000);
        EXPECT_EQ(calls.stp.size(), step.measured ? 1u : 0u);
        EXPECT_EQ(log.messages("interfaces_refresh"),
                  step.notice ? std::vector<std::string>{step.notice} : std::vector<std::string>{});
        EXPECT_TRUE(log.messages("wireless_metric").empty());
    }
}

// A radio the library does not know when it is added, and a DWDS link whose
// peer it does not know yet, wait without a line per cycle and are measured
// once the library knows them.
TEST_F(Cycle, PortsWaitingForTheLibraryAreMeasuredOnceItKnowsThem) {
    testsupport::write_file_atomic(state_path_, R"({"radios":{},"stations":{},"dwds":{}})");
    start({{INTERFACE_TYPE_WIFI, "wl0"}, {INTERFACE_TYPE_DWDS, "dwds0"}});
    EXPECT_EQ(
        log.messages("interface_create"),
        (std::vector<std::string>{"can not get wl0 radio state", "can not get dwds0 peer mac"}));
    for (uint64_t now : {1000, 2000, 3000})
        cycle(now);
    EXPECT_TRUE(calls.stp.empty());
    for (const testsupport::log_line &line : log.lines())
        EXPECT_NE(line.level, "error") << line.message;
    EXPECT_TRUE(log.messages("interfaces_refresh").empty());

    testsupport::write_file_atomic(state_path_, R"({
        "radios":{"wl0":{"state":1}},
        "stations":{"wl0":[{"mac":"02:00:00:00:00:01","phyrate":135000,"phymode":3},
                           {"mac":"02:00:00:00:02:01","phyrate":286000,"phymode":7}]},
        "dwds":{"dwds0":{"peermac":"02:00:00:00:02:01","ap_name":"wl0"}}})");
    log.clear();
    cycle(4000);
    EXPECT_EQ(log.messages("interfaces_refresh"),
              (std::vector<std::string>{"wl0 radio is up, measuring it",
                                        "dwds0 peer is known, measuring it"}));
    EXPECT_EQ(calls.stp,
              (std::vector<Call>{{"wl0", metric_cost(253)}, {"dwds0", metric_cost(253)}}));
    log.clear();
    cycle(5000);
    EXPECT_TRUE(log.messages("interfaces_refresh").empty());
}

// A full ring keeps its means while a sample equal to the one it overwrites
// comes in; a sample that differs in either rate, the PHY rate alone
// included, makes them be formed anew.
TEST(RingMeans, KeptOnlyWhenTheOverwrittenSampleIsTheSame) {
    struct Case {
        const char *what;
        rate_sample overwriting; // takes the oldest slot, which holds {98, 135000}
        bool kept;
    };
    const Case cases[] = {
        {"the same sample", {98, 135000}, true},
        {"only the PHY rate differs", {98, 130000}, false},
        {"only the UDP rate differs", {97, 135000}, false},
        {"both differ", {32, 39000}, false},
    };
    EngineLog log(DEBUG_LEVEL_NOTICE);
    CountUpdatesOnly sink;
    TestClock clock;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        interfaces registry({.samples_size = 3, .samples_minimum = 1});
        ASSERT_EQ(registry.add(INTERFACE_TYPE_OTHER, "ring"), 0);
        interface_record &record = *registry.find("ring");
        for (rate_sample sample : {rate_sample{98, 135000}, {99, 140000}, {99, 140000}})
            interface_add_metric_sample(record, sample, sink, clock);
        ASSERT_TRUE(record.means);
        // A value no ring of these samples gives: it stays only if reused.
        const rate_sample marker{7, 7};
        record.means = marker;

        interface_add_metric_sample(record, c.overwriting, sink, clock);
        ASSERT_TRUE(record.means);
        if (c.kept) {
            EXPECT_EQ(*record.means, marker);
        } else {
            EXPECT_EQ(*record.means, metric_calculate_mean_prefilter(record));
        }
    }
}

// Long seeded traces through the engine, step by step against the plain
// model of reference::Record. Valid samples go in through
// interface_add_metric_sample; invalid ones through a cycle over a record
// whose reader yields none.
struct Trace {
    uint32_t seed;
    uint32_t size;
    uint32_t minimum;
    std::array<int32_t, 4> limits;
};

void PrintTo(const Trace &trace, std::ostream *out) {
    *out << "seed " << trace.seed << ", size " << trace.size << ", minimum " << trace.minimum
         << ", limits " << trace.limits[0] << " " << trace.limits[1] << " " << trace.limits[2]
         << " " << trace.limits[3];
}

class Traces : public ::testing::TestWithParam<Trace> {};

struct CountUpdates final : cycle_sink {
    void set_path_cost(interface_record &, int32_t) override {}
    bool publish(const interface_record &, int32_t cost) override {
        costs.push_back(cost);
        return true;
    }
    std::vector<int32_t> costs;
};

// Rates that wander between levels with noise and outliers: low levels that
// cross many cost buckets, and high ones (far above what a float holds
// exactly) where the rounding of each step shows in the means. Now and then
// a value is negative without being the -1 of an invalid sample.
class RateSource {
  public:
    explicit RateSource(uint32_t seed) : random_(seed) {}
    int32_t next() {
        if (chance(150)) {
            bool high = chance(3);
            level_ = high ? pick(1000000, 200000000) : pick(0, 1200);
            noise_ = high ? pick(0, 5000) : pick(0, 40);
        }
        if (chance(50))
            return pick(0, level_ * 2 + 10);
        if (chance(500))
            return pick(-50, -2);
        int32_t rate = level_ + pick(-noise_, noise_);
        return rate < 0 ? 0 : rate;
    }
    bool chance(int one_in) { return pick(1, one_in) == 1; }
    int32_t pick(int32_t low, int32_t high) {
        return std::uniform_int_distribution<int32_t>(low, high)(random_);
    }

  private:
    std::mt19937 random_;
    int32_t level_ = 0;
    int32_t noise_ = 5;
};

TEST_P(Traces, AgreeWithThePlainModel) {
    const Trace &trace = GetParam();
    EngineLog log(DEBUG_LEVEL_NOTICE);
    CountUpdates sink;
    std::vector<int32_t> &costs = sink.costs;
    TestClock clock;
    interfaces registry(
        {.samples_size = trace.size, .samples_minimum = trace.minimum, .limits = trace.limits});
    ASSERT_EQ(registry.add(INTERFACE_TYPE_OTHER, "trace"), 0);
    interface_record *record = registry.find("trace");
    ASSERT_NE(record, nullptr);

    reference::Record model(trace.size, trace.minimum, trace.limits);
    RateSource udp(trace.seed);
    RateSource phy(trace.seed * 7 + 1);
    uint64_t now = 0;
    size_t updates = 0;
    int changes = 0;
    for (int step = 0; step < 6000; step++) {
        now += static_cast<uint64_t>(udp.pick(0, 2000));
        if (udp.chance(400))
            now += 600000;
        if (udp.chance(1000))
            now = now > 100000 ? now - 100000 : 0;
        clock.now = now;

        if (udp.chance(60)) {
            registry.handle(sink, clock);
            model.invalid();
        } else {
            rate_sample sample = {udp.next(), phy.next()};
            int32_t cost = 0;
            int32_t before = model.current.udprate;
            bool due = model.add(sample, now, &cost);
            interface_add_metric_sample(*record, sample, sink, clock);
            if (due) {
                ASSERT_EQ(costs.size(), updates + 1) << "step " << step;
                ASSERT_EQ(costs.back(), cost) << "step " << step;
                updates++;
            }
            if (model.current.udprate != before && model.current.udprate != 0)
                changes++;
        }
        ASSERT_EQ(costs.size(), updates) << "step " << step;
        ASSERT_EQ(record->current.udprate, model.current.udprate) << "step " << step;
        ASSERT_EQ(record->current.phyrate, model.current.phyrate) << "step " << step;
        ASSERT_EQ(record->reported.udprate, model.reported.udprate) << "step " << step;
        ASSERT_EQ(record->reported.phyrate, model.reported.phyrate) << "step " << step;
        ASSERT_EQ(record->reported_at, model.reported_at) << "step " << step;
        ASSERT_EQ(record->samples_count, model.count) << "step " << step;
        ASSERT_EQ(record->samples_offset, model.offset) << "step " << step;
        ASSERT_EQ(counters(record->udp_hysteresis), counters(model.udp_counters))
            << "step " << step;
        ASSERT_EQ(counters(record->phy_hysteresis), counters(model.phy_counters))
            << "step " << step;
    }
    if (trace.minimum <= trace.size) {
        EXPECT_GT(changes, 0) << "the trace moves the smoothed rate";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Seeded, Traces,
    ::testing::Values(Trace{1, 31, 11, {300, 150, 75, 10}}, Trace{2, 31, 11, {300, 150, 75, 10}},
                      Trace{3, 8, 3, {6, 5, 4, 3}}, Trace{4, 1, 0, {2, 2, 2, 2}},
                      Trace{5, 16, 20, {3, 2, 1, 1}}, Trace{6, 5, 1, {0, 3, 3, 3}},
                      Trace{7, 64, 11, {40, 20, 10, 5}}),
    [](const ::testing::TestParamInfo<Trace> &info) {
        const Trace &t = info.param;
        return "seed" + std::to_string(t.seed) + "_size" + std::to_string(t.size) + "_minimum" +
               std::to_string(t.minimum);
    });

} // namespace
