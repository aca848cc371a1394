// trelmoctl's reading of the status answer and the trace it records from it.
#include "tools/trelmoctl/trelmoctl.h"

#include <gtest/gtest.h>

#include <string>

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

} // namespace
