// trelmoctl's reading of the status answer, its metrics and the trace it
// records from it.
#include "tools/trelmoctl/trelmoctl.h"
#include "tools/replay/replay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

// An answer as trelmo sends it, for one port with the given ring.
std::string answer(uint64_t cycles, uint64_t last_cycle_ms, uint32_t offset,
                   const std::string &newest, const std::string &stp_state = "3") {
    // The clock stands 5 ms past the last cycle, and the cost counts as published at 1000 ms, so
    // last_cycle_ms must not lie much below that if the age is to come out positive. stp_state and
    // newest are pasted in as JSON text, not as values. Rates are pairs of UDP in Mbit/s and PHY
    // in kbit/s, newest first.
    return R"({"now_ms":)" + std::to_string(last_cycle_ms + 5) + R"(,"last_cycle_ms":)" +
           std::to_string(last_cycle_ms) + R"(,"cycles":)" + std::to_string(cycles) +
           R"(,"settings":{"interval_ms":100,"size":4,"minimum":2},"bridge":"br-lan",)"
           R"("ports":[{"name":"wl0","type":"wifi","stp_state":)" +
           stp_state + R"(,"cost":10000,"cost_set":true,"samples":4,"offset":)" +
           std::to_string(offset) + R"(,"newest":)" + newest +
           R"(,"accepted":[98,135000],"hysteresis":{"udp":[0,0,0,0,0,2,0,0],)"
           R"("phy":[0,0,0,0,0,0,0,0]},"reported":[98,135000],)"
           R"("published":{"at_ms":1000,"cost":10000}}],"ports_left_out":0})";
}

// Gives the status by value so that a test can alter single fields before using it. On a failed
// parse the check records the reason and the test goes on with an empty status; ASSERT_TRUE can't
// be used here, as it returns from a void function only.
trelmoctl::status parsed(const std::string &text) {
    std::string error;
    auto s = trelmoctl::parse_status(text, &error);
    EXPECT_TRUE(s) << error;
    return s.value_or(trelmoctl::status{});
}

TEST(TrelmoctlStatus, TheTableHasOneAlignedLinePerPort) {
    // The published age follows from the answer's own clock: now_ms is 2005 and at_ms is 1000, so
    // 1005 ms shows as "1.0s ago". HYST reads +2/150 because the only run is the 2 at index 5, the
    // second of the four rising counters, whose limit is 150.
    auto s = parsed(answer(9, 2000, 1, "[[98,135000],[94,130000]]"));
    EXPECT_EQ(trelmoctl::status_table(s),
              "bridge br-lan  interval 100 ms  size 4  minimum 2  cycles 9\n"
              "PORT  TYPE  STP         COST   SAMPLES  NEWEST Mbit/s  ACCEPTED Mbit/s  HYST    "
              "PUBLISHED\n"
              "wl0   wifi  forwarding  10000  4/4      98/135         98/135           +2/150  "
              "10000 1.0s ago\n"
              "Rates UDP/PHY in Mbit/s; \"-\" while a port warms up (fewer samples than the "
              "minimum). HYST: the UDP rate's run nearest its limit, cycles held/needed, + "
              "rising, - falling. COST! : set, but not valid (50000 and above).\n");
    // Warming up: no accepted rates or hysteresis yet; the run nearest its
    // limit, a fall of 40 of 75 before a rise of 2 of 10; PHY rates with
    // their decimal.
    auto warm = parsed(answer(9, 2000, 1, "[[98,135500]]"));
    // One sample is below the minimum of 2, which alone makes the port count as warming up:
    // accepted rates and hysteresis are still in the answer, but the table shows "-" for both. The
    // newest rate and the cost stay visible.
    warm.ports[0].samples = 1;
    EXPECT_TRUE(testsupport::contains(trelmoctl::status_table(warm),
                                      "  1/4      98/135.5       -                -     10000"))
        << trelmoctl::status_table(warm);
    auto falling = parsed(answer(9, 2000, 1, "[[98,135000]]"));
    // Falling runs fill indexes 0 to 3 and rising ones 4 to 7, each against the limits 300, 150,
    // 75 and 10. The shares are 41/300 = 0.14, 40/150 = 0.27, 40/75 = 0.53 and, rising, 2/10 =
    // 0.2. The largest share wins, not the largest count, so the 40 of 75 is shown and not the 41.
    falling.ports[0].udp_hysteresis = {41, 40, 40, 0, 0, 0, 0, 2};
    EXPECT_TRUE(testsupport::contains(trelmoctl::status_table(falling), "  -40/75  "))
        << trelmoctl::status_table(falling);

    // Replacement goes byte by byte: the escape byte becomes one "?", and the two bytes of the
    // UTF-8 letter become two. The "[2J" after the escape is plain text and stays, harmless to a
    // terminal without its escape byte.
    EXPECT_EQ(trelmoctl::printable("wl\x1b[2J0\xc3\xa9"), "wl?[2J0??");

    std::string error;
    EXPECT_FALSE(trelmoctl::parse_status("not json", &error));
    // Valid JSON is not enough: an object without a list of ports is refused too, with a message
    // of its own that replaces the one from the call before.
    EXPECT_FALSE(trelmoctl::parse_status(R"({"cycles":1})", &error));
    EXPECT_EQ(error, "the answer has no list of ports");
}

// An answer in the shape trelmo sends, for a recorder: `ports` and
// `events` are the JSON texts of those members.
std::string recorder_answer(uint64_t cycles, const std::string &ports,
                            const std::string &events = "[]") {
    // Times run newest first, and cycles are numbered from 0, cycle n running at n * 100 + 3 ms.
    // With cycles = 10 the cycles 0 to 9 have run, the list goes from 903 down to 203, and
    // last_cycle_ms is 10 * 100 - 97 = 903 as well. Both formulas must change together.
    std::string times;
    // At most eight times are listed, and the bound by cycles keeps the unsigned cycles - 1 - back
    // from wrapping when fewer have run.
    for (uint64_t back = 0; back < std::min<uint64_t>(cycles, 8); ++back)
        times += (times.empty() ? "" : ",") + std::to_string((cycles - 1 - back) * 100 + 3);
    // event_seq is 4 and the tests number their events from 5, so that they count as newer than
    // the start. cycles must be at least 1, or the unsigned cycles * 100 - 97 wraps.
    return R"({"now_ms":)" + std::to_string(cycles * 100 + 50) + R"(,"last_cycle_ms":)" +
           std::to_string(cycles * 100 - 97) + R"(,"cycles":)" + std::to_string(cycles) +
           R"(,"cycle_times_ms":[)" + times +
           R"(],"event_seq":4,"settings":{"interval_ms":100,"size":4,"minimum":2,"follow_updates":true,)"
           R"("limits":[300,150,75,10]},"bridge":"br-lan","events":)" +
           events + R"(,"ports":)" + ports + R"(,"ports_left_out":0})";
}

// newest, reported and extra are JSON text. extra goes in right after newest and must bring its
// own leading comma; the start answer uses it to add the whole ring, which the later answers do
// without.
std::string port_json(const std::string &name, uint32_t samples, uint32_t offset,
                      const std::string &newest, const std::string &reported = "[98,135000]",
                      const std::string &extra = "") {
    return R"({"name":")" + name +
           R"(","type":"wifi","stp_state":3,"cost":10000,)"
           R"("cost_set":true,"samples":)" +
           std::to_string(samples) + R"(,"offset":)" + std::to_string(offset) + R"(,"newest":)" +
           newest + extra +
           R"(,"accepted":[98,135000],"hysteresis":{"udp":[0,0,0,0,0,2,0,0],)"
           R"("phy":[0,0,0,0,1,0,0,0]},"reported":)" +
           reported + R"(,"published":{"at_ms":650,"cost":10000}})";
}

// The start: settings, trelmo's cycle number and each port's whole state.
// Then per cycle, the events trelmo applied before it (held back while the
// cycle has not run) and a reading per port: the sample that entered the
// ring, or none.
TEST(TrelmoctlRecorder, ATraceOfTheStartEventsAndEveryCycle) {
    // The recorder keeps what it has seen between calls, so start() has to come first and the
    // answers must follow in the order of their cycles.
    trelmoctl::recorder recorder;
    uint64_t missed = 0;
    std::string start = recorder.start(parsed(
        recorder_answer(10, "[" +
                                port_json("wl0", 2, 2, "[[94,130000],[98,135000]]", "[98,135000]",
                                          R"(,"ring":[[98,135000],[94,130000]])") +
                                "]")));
    // All start rows carry 903, the time of the last cycle run, while the start row holds 10, the
    // number of the next one. The ring rows keep the order of the answer's ring, not that of
    // newest, which is the other way round here. reported_at comes from the published time, 650.
    EXPECT_EQ(start, "903,,setting,interval_ms,100\n"
                     "903,,setting,size,4\n"
                     "903,,setting,minimum,2\n"
                     "903,,setting,follow_updates,1\n"
                     "903,,setting,early_cost,0\n"
                     "903,,start,10,\n"
                     "903,wl0,join,wifi,\n"
                     "903,wl0,state,stp_state,3\n"
                     "903,wl0,state,cost,10000\n"
                     "903,wl0,state,offset,2\n"
                     "903,wl0,state,hysteresis_udp,0 0 0 0 0 2 0 0\n"
                     "903,wl0,state,hysteresis_phy,0 0 0 0 1 0 0 0\n"
                     "903,wl0,state,accepted,98 135000\n"
                     "903,wl0,state,reported,98 135000\n"
                     "903,wl0,state,reported_at,650\n"
                     "903,wl0,ring,98,135000\n"
                     "903,wl0,ring,94,130000\n");

    // Cycle 10 added a sample to wl0; wds0.1 joined before cycle 11 (still
    // to come) and is held back.
    std::string events = R"([{"seq":5,"cycle":11,"port":"wds0.1","what":"join","type":"wds"}])";
    // The count went from 10 to 11, so only cycle 10, at 1003 ms, is due. The offset of wl0 moved
    // from 2 to 3, which means one new sample, the first in newest: 156000. The event for cycle 11
    // yields no row, as that cycle has not run.
    EXPECT_EQ(
        recorder.rows(
            parsed(recorder_answer(
                11, "[" + port_json("wl0", 3, 3, "[[110,156000],[94,130000]]") + "]", events)),
            &missed),
        "1003,wl0,wifi,156000,3\n");
    // Cycles 11 to 13: wds0.1 joins while listening and forwards from 13;
    // wl0 leaves before 12 and comes back with a new record before 13, whose
    // reading there gave no rate (its report stands invalid).
    events = R"([{"seq":5,"cycle":11,"port":"wds0.1","what":"join","type":"wds"},)"
             R"({"seq":6,"cycle":11,"port":"wds0.1","what":"stp","state":1},)"
             R"({"seq":7,"cycle":12,"port":"wl0","what":"leave"},)"
             R"({"seq":8,"cycle":13,"port":"wl0","what":"join","type":"wifi"},)"
             R"({"seq":9,"cycle":13,"port":"wds0.1","what":"stp","state":3}])";
    // Three samples since the join before cycle 11 fill cycles 11, 12 and 13. As newest runs
    // backwards, 130000 belongs to cycle 11 and the two 286000 to cycles 12 and 13.
    std::string wds = R"({"name":"wds0.1","type":"wds","stp_state":3,"cost":null,)"
                      R"("cost_set":false,"samples":3,"offset":3,)"
                      R"("newest":[[253,286000],[253,286000],[121,130000]],)"
                      R"("accepted":[0,0],"reported":[0,0]})";
    // The join of wds0.1 comes a second time here, after the answer in which it was held back, and
    // must be written just once.
    std::string rows = recorder.rows(
        parsed(recorder_answer(14, "[" + wds + "," + port_json("wl0", 0, 0, "[]", "[-1,-1]") + "]",
                               events)),
        &missed);
    // In each cycle the events come before the readings, and the readings follow the order of
    // joining: wl0 leads at 1103 but comes after wds0.1 at 1303, since it has joined anew. The
    // last column is not the STP state: wds0.1 has 7 both while listening and while forwarding,
    // and a reading without a rate has 0.
    EXPECT_EQ(rows, "1103,wds0.1,join,wds,\n"
                    "1103,wds0.1,stp-state,1,\n"
                    "1103,wl0,wifi,,0\n"
                    "1103,wds0.1,wds,130000,7\n"
                    "1203,wl0,leave,,\n"
                    "1203,wds0.1,wds,286000,7\n"
                    "1303,wl0,join,wifi,\n"
                    "1303,wds0.1,stp-state,3,\n"
                    "1303,wds0.1,wds,286000,7\n"
                    "1303,wl0,wifi,,0\n");
    // wl0's old record in cycle 11 is not in the answer.
    EXPECT_EQ(missed, 1u);

    // What it wrote reads back as the cycles and events it recorded.
    testsupport::TempDir dir;
    // The row for 1003 was only compared above and is not in this file, so the first readings
    // after the start rows are those at 1103.
    testsupport::write_file(dir.file("t.csv"), replay::csv_header() + start + rows);
    std::string error;
    auto trace = replay::read_csv(dir.file("t.csv"), &error);
    ASSERT_TRUE(trace) << error;
    EXPECT_TRUE(trace->explicit_events);
    // The number comes from the start row, not from counting the cycles that follow.
    EXPECT_EQ(trace->first_cycle, 10u);
    EXPECT_EQ(trace->settings.minimum, "2");
    EXPECT_EQ(trace->settings.follow_updates, "1");
    ASSERT_EQ(trace->cycles.size(), 3u);
    // Start rows belong to the first cycle with readings: the join of wl0 with its state, then the
    // join and the STP change of wds0.1 make three events.
    ASSERT_EQ(trace->cycles[0].events.size(), 3u);
    const auto &join = trace->cycles[0].events[0];
    // Only a join from the start rows brings a saved state with it; the state and ring rows after
    // it are gathered into that one event. This has to be checked before the pointer-like access
    // below.
    ASSERT_TRUE(join.start);
    EXPECT_EQ(join.start->ring.size(), 2u);
    EXPECT_EQ(join.start->offset, 2u);
    EXPECT_EQ(join.start->phy_hysteresis[4], 1);
    EXPECT_EQ(join.start->reported_at, 650u);
    ASSERT_EQ(trace->cycles[1].events.size(), 1u);
    EXPECT_EQ(trace->cycles[1].events[0].what, replay::port_event::kind::remove);
    EXPECT_EQ(trace->cycles[2].events.size(), 2u);
}

// The pages of a start answer go together while trelmo stood still.
TEST(TrelmoctlRecorder, PagesOfAnAnswerAddUpWhileTrelmoStandsStill) {
    // The first page holds port 0 and says that one more was left out. A page that fits must
    // therefore start at 1 and come from the same cycle count.
    auto whole = parsed(recorder_answer(10, "[" + port_json("wl0", 2, 2, "[]") + "]"));
    whole.left_out = 1;
    auto page = parsed(recorder_answer(10, "[" + port_json("wl1", 2, 2, "[]") + "]"));
    page.first = 1;
    auto later = page;
    later.cycles = 11;
    // One cycle later the ports of the two pages would no longer describe the same moment, so the
    // page is refused.
    EXPECT_FALSE(trelmoctl::add_page(whole, later));
    auto elsewhere = page;
    // Starting at 2 would leave a gap where port 1 belongs.
    elsewhere.first = 2;
    EXPECT_FALSE(trelmoctl::add_page(whole, elsewhere));
    ASSERT_TRUE(trelmoctl::add_page(whole, page));
    // Exactly two ports after three calls also shows that the two refused pages added nothing.
    ASSERT_EQ(whole.ports.size(), 2u);
    EXPECT_EQ(whole.ports[1].name, "wl1");
    EXPECT_EQ(whole.left_out, 0u);
}

// Every kernel name, commas, quotes and control bytes included, is written
// so that the reader gives it back.
TEST(TrelmoctlRecorder, AnyInterfaceNameRoundTrips) {
    const std::string names[] = {"wl0",   "wl,0",    "w\"l\"0",    "wl\x01\x1b",
                                 "wl\\0", "wl0\x7f", "\xc3\xa9th0"};
    std::string text = replay::csv_header();
    for (const std::string &name : names) {
        // All rows share the time 1000, so they must read back as a single cycle. The STP row puts
        // each name through the second writer as well and adds no reading, which is why the count
        // below equals the number of names.
        replay::reading r;
        r.port = name;
        r.phyrate = 135000;
        r.phymode = 3;
        text += replay::csv_row(1000, r) + replay::csv_stp_row(1000, name, 4);
    }
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("t.csv"), text);
    std::string error;
    auto trace = replay::read_csv(dir.file("t.csv"), &error);
    ASSERT_TRUE(trace) << error << "\n" << text;
    ASSERT_EQ(trace->cycles.size(), 1u);
    ASSERT_EQ(trace->cycles[0].readings.size(), std::size(names));
    for (size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(trace->cycles[0].readings[i].port, names[i]) << i;
    // Two layers are at work: the control byte becomes the four characters \x01, and the comma and
    // quotes make the field a quoted one with each inner quote doubled.
    EXPECT_EQ(replay::csv_field("wl\x01,\"0\""), "\"wl\\x01,\"\"0\"\"\"");
    // A quoted field may also run over lines, as RFC 4180 has it.
    testsupport::write_file(dir.file("u.csv"), "0,\"wl\n0\",wifi,135000,3\n1,wl1,wifi,1,3\n");
    auto multi = replay::read_csv(dir.file("u.csv"), &error);
    EXPECT_FALSE(multi) << "a newline is no part of an interface name";
    EXPECT_TRUE(testsupport::contains(error, "u.csv:1:")) << error;
}

// A daemon with two ports: wl0 warmed up and forwarding, and a port whose
// name needs escaping that has nothing yet.
constexpr const char *METRICS_ANSWER =
    R"({"now_ms":5250,"last_cycle_ms":5000,"cycles":41,)"
    R"("counters":{"updates_published":3,"costs_set":2,"bus_reconnects":1},)"
    R"("settings":{"interval_ms":250,"size":31,"minimum":11},"bridge":"br-lan",)"
    R"("ports":[{"name":"wl0","type":"wifi","stp_state":3,"cost":10000,"cost_set":true,)"
    R"("samples":31,"offset":3,"newest":[[-1,-1],[98,135000]],"accepted":[98,136120],)"
    R"("hysteresis":{"udp":[0,0,0,0,0,0,0,0],"phy":[0,0,0,0,0,0,0,0]},)"
    R"("reported":[98,136120],"published":{"at_ms":4000,"cost":10000}},)"
    R"({"name":"e\"t\\h\n0\u00e9","type":"ethernet","stp_state":null,"cost":null,)"
    R"("cost_set":false,"samples":0,"offset":0,"newest":[],"accepted":[0,0],)"
    R"("hysteresis":{"udp":[0,0,0,0,0,0,0,0],"phy":[0,0,0,0,0,0,0,0]},)"
    R"("reported":[0,0],"published":null}],"ports_left_out":0})";

TEST(TrelmoctlMetrics, EveryFigureInBaseUnitsAndWhatIsMissingLeftOut) {
    const std::string text = trelmoctl::metrics_text(parsed(METRICS_ANSWER));
    const std::string wl0 = R"({bridge="br-lan",port="wl0",type="wifi"} )";
    const std::string odd = R"({bridge="br-lan",port="e\"t\\h\n0??",type="ethernet"} )";
    const std::string daemon = R"({bridge="br-lan"} )";
    // Each present line, and for the odd port's empty figures no line at all.
    struct row {
        std::string line;
        bool present;
    };
    // Figures are turned into base units: 98 Mbit/s is 98 * 1000000 / 8 = 12250000 bytes per
    // second, 136120 kbit/s is 136120 * 1000 / 8 = 17015000, and the cycle's age is 5250 - 5000 ms
    // = 0.250 s. A zero count or an unset flag is still a figure and gets a line; null and rates
    // of 0 or -1 do not.
    const row rows[] = {
        {"trelmo_up 1", true},
        {"trelmo_cycles_total" + daemon + "41", true},
        {"trelmo_updates_published_total" + daemon + "3", true},
        {"trelmo_path_costs_set_total" + daemon + "2", true},
        {"trelmo_bus_reconnects_total" + daemon + "1", true},
        {"trelmo_last_cycle_age_seconds" + daemon + "0.250", true},
        {"trelmo_sampling_interval_seconds" + daemon + "0.250", true},
        {"trelmo_samples_window" + daemon + "31", true},
        {"trelmo_port_path_cost" + wl0 + "10000", true},
        {"trelmo_port_cost_set" + wl0 + "1", true},
        {"trelmo_port_published_cost" + wl0 + "10000", true},
        {"trelmo_port_stp_state" + wl0 + "3", true},
        {"trelmo_port_samples" + wl0 + "31", true},
        {"trelmo_port_accepted_udp_rate_bytes_per_second" + wl0 + "12250000", true},
        {"trelmo_port_accepted_phy_rate_bytes_per_second" + wl0 + "17015000", true},
        // The newest reading gave no rate.
        {"trelmo_port_latest_udp_rate_bytes_per_second" + wl0, false},
        {"trelmo_port_latest_phy_rate_bytes_per_second" + wl0, false},
        {"trelmo_port_cost_set" + odd + "0", true},
        {"trelmo_port_samples" + odd + "0", true},
        {"trelmo_port_path_cost" + odd, false},
        {"trelmo_port_published_cost" + odd, false},
        {"trelmo_port_stp_state" + odd, false},
        {"trelmo_port_accepted_udp_rate_bytes_per_second" + odd, false},
    };
    // The newline in front ties the match to the start of a line. Rows that must be absent stop
    // before the value, so a line with whatever value would fail the test.
    for (const row &r : rows)
        EXPECT_EQ(testsupport::contains(text, "\n" + r.line), r.present) << r.line << "\n" << text;
    EXPECT_TRUE(testsupport::contains(text, "# TYPE trelmo_cycles_total counter\n")) << text;
    EXPECT_TRUE(testsupport::contains(text, "# TYPE trelmo_port_path_cost gauge\n")) << text;
    // The samples of one name come together, right after its TYPE line.
    const size_t type_at = text.find("# TYPE trelmo_port_samples gauge\n");
    // Stops the test here, as substr() throws when given npos.
    ASSERT_NE(type_at, std::string::npos);
    const std::string after = text.substr(type_at);
    const std::vector<std::string> lines = testsupport::split_lines(after);
    // Four lines are needed: the TYPE line, one sample for each of the two ports and the HELP line
    // that opens the next metric.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1].rfind("trelmo_port_samples{", 0), 0u) << after;
    EXPECT_EQ(lines[2].rfind("trelmo_port_samples{", 0), 0u) << after;
    EXPECT_EQ(lines[3].rfind("# HELP ", 0), 0u) << after;

    // Prometheus's own parser and lint take it, escapes and all.
    if (access("/usr/bin/promtool", X_OK) == 0) {
        testsupport::TempDir dir;
        testsupport::Process check({"/usr/bin/promtool", "check", "metrics"}, {}, dir.path());
        check.write_stdin(text);
        // promtool reads its input to the end, so without this it would keep waiting until the
        // time limit.
        check.close_stdin();
        EXPECT_EQ(check.wait(std::chrono::seconds(60)), 0) << check.out() << check.err();
    }

    // Without an answer there is no bridge name to use as a label and no other figure to give, so
    // trelmo_up stands alone.
    EXPECT_EQ(trelmoctl::metrics_down_text(),
              "# HELP trelmo_up 1 when trelmo answered the status query, else 0.\n"
              "# TYPE trelmo_up gauge\ntrelmo_up 0\n");
}

TEST(TrelmoctlMetrics, TheTextfileIsReplacedWholeAndReadableByAll) {
    testsupport::TempDir dir;
    const std::string path = dir.file("trelmo.prom");
    testsupport::write_file(path, "old\n");
    // An empty string means success; otherwise the result is the error text. The caller names just
    // the directory, and the file name trelmo.prom is fixed by the function.
    ASSERT_EQ(trelmoctl::write_textfile(dir.path(), "trelmo_up 0\n"), "");
    EXPECT_EQ(testsupport::read_file(path), "trelmo_up 0\n");
    // The word struct is needed, because the function stat() hides the type of the same name.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: writable by the owner, readable
    // by everyone else.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // No temporary file stays beside it.
    ASSERT_EQ(trelmoctl::write_textfile(dir.path(), "trelmo_up 1\n"), "");
    EXPECT_EQ(testsupport::read_file(path), "trelmo_up 1\n");
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    // The directory iterator also returns names that begin with a dot, so a leftover .trelmo.prom.
    // file from either write would show up here.
    EXPECT_EQ(names, std::vector<std::string>{"trelmo.prom"});

    const std::string error = trelmoctl::write_textfile(dir.file("none"), "x\n");
    // The error names the temporary file, as creating it inside the target directory is the step
    // that fails when the directory does not exist.
    EXPECT_TRUE(testsupport::contains(error, dir.file("none") + "/.trelmo.prom.")) << error;
    EXPECT_TRUE(testsupport::contains(error, "No such file or directory")) << error;
}

} // namespace
