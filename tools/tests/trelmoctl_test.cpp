// trelmoctl's reading of the status answer, its metrics and the trace it
// records from it.
#include "tools/trelmoctl/trelmoctl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

// An answer as trelmo sends it, for one port with the given ring.
std::string answer(uint64_t cycles, uint64_t last_cycle_ms, uint32_t offset,
                   const std::string &newest, const std::string &stp_state = "3") {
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

trelmoctl::status parsed(const std::string &text) {
    std::string error;
    auto s = trelmoctl::parse_status(text, &error);
    EXPECT_TRUE(s) << error;
    return s.value_or(trelmoctl::status{});
}

TEST(TrelmoctlStatus, TheTableHasOneAlignedLinePerPort) {
    auto s = parsed(answer(9, 2000, 1, "[[98,135000],[94,130000]]"));
    EXPECT_EQ(
        trelmoctl::status_table(s),
        "bridge br-lan  interval 100 ms  size 4  minimum 2  cycles 9\n"
        "PORT  TYPE  STP         COST   SAMPLES  NEWEST     ACCEPTED   HYST   PUBLISHED\n"
        "wl0   wifi  forwarding  10000  4/4      98/135000  98/135000  -0/+2  10000 1.0s ago\n");

    EXPECT_EQ(trelmoctl::printable("wl\x1b[2J0\xc3\xa9"), "wl?[2J0??");

    std::string error;
    EXPECT_FALSE(trelmoctl::parse_status("not json", &error));
    EXPECT_FALSE(trelmoctl::parse_status(R"({"cycles":1})", &error));
    EXPECT_EQ(error, "the answer has no list of ports");
}

// Answers after 1, 3 and 6 more cycles: a cycle that added no sample is an
// empty reading, more cycles than the answer's samples are lost, and a new
// STP state goes before the first new cycle.
TEST(TrelmoctlRecorder, RowsForTheCyclesBetweenTwoAnswers) {
    trelmoctl::recorder recorder;
    uint64_t missed = 0;
    EXPECT_EQ(recorder.rows(parsed(answer(10, 1000, 2, "[[98,135000]]")), &missed), "");
    EXPECT_EQ(recorder.rows(parsed(answer(11, 1100, 3, "[[94,130000],[98,135000]]")), &missed),
              "1100,wl0,wifi,130000,3\n");
    // Three cycles, two samples: the oldest cycle gave none.
    EXPECT_EQ(
        recorder.rows(parsed(answer(14, 1400, 1, "[[110,156000],[98,135000]]", "4")), &missed),
        "1200,wl0,stp-state,4,\n"
        "1200,wl0,wifi,,0\n"
        "1300,wl0,wifi,135000,3\n"
        "1400,wl0,wifi,156000,3\n");
    EXPECT_EQ(missed, 0u);
    // Six cycles, all with samples, but an answer holds two: four are lost.
    std::string rows =
        recorder.rows(parsed(answer(20, 2000, 3, "[[98,135000],[94,130000]]", "4")), &missed);
    EXPECT_EQ(rows, "1900,wl0,wifi,130000,3\n2000,wl0,wifi,135000,3\n");
    EXPECT_EQ(missed, 4u);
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
    for (const row &r : rows)
        EXPECT_EQ(testsupport::contains(text, "\n" + r.line), r.present) << r.line << "\n" << text;
    EXPECT_TRUE(testsupport::contains(text, "# TYPE trelmo_cycles_total counter\n")) << text;
    EXPECT_TRUE(testsupport::contains(text, "# TYPE trelmo_port_path_cost gauge\n")) << text;
    // The samples of one name come together, right after its TYPE line.
    const size_t type_at = text.find("# TYPE trelmo_port_samples gauge\n");
    ASSERT_NE(type_at, std::string::npos);
    const std::string after = text.substr(type_at);
    const std::vector<std::string> lines = testsupport::split_lines(after);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1].rfind("trelmo_port_samples{", 0), 0u) << after;
    EXPECT_EQ(lines[2].rfind("trelmo_port_samples{", 0), 0u) << after;
    EXPECT_EQ(lines[3].rfind("# HELP ", 0), 0u) << after;

    EXPECT_EQ(trelmoctl::metrics_down_text(),
              "# HELP trelmo_up 1 when trelmo answered the status query, else 0.\n"
              "# TYPE trelmo_up gauge\ntrelmo_up 0\n");
}

TEST(TrelmoctlMetrics, TheTextfileIsReplacedWholeAndReadableByAll) {
    testsupport::TempDir dir;
    const std::string path = dir.file("trelmo.prom");
    testsupport::write_file(path, "old\n");
    ASSERT_EQ(trelmoctl::write_textfile(dir.path(), "trelmo_up 0\n"), "");
    EXPECT_EQ(testsupport::read_file(path), "trelmo_up 0\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // No temporary file stays beside it.
    ASSERT_EQ(trelmoctl::write_textfile(dir.path(), "trelmo_up 1\n"), "");
    EXPECT_EQ(testsupport::read_file(path), "trelmo_up 1\n");
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"trelmo.prom"});

    const std::string error = trelmoctl::write_textfile(dir.file("none"), "x\n");
    EXPECT_TRUE(testsupport::contains(error, dir.file("none") + "/.trelmo.prom.")) << error;
    EXPECT_TRUE(testsupport::contains(error, "No such file or directory")) << error;
}

} // namespace
