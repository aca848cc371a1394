/*
 * Tests the simulated back end through the public calls of libquenstal, by feeding it JSON state
 * files and reading back the records, lists and costs file it produces. The fixture writes a known
 * state into its own directory and points the two environment variables at it; a test then calls
 * the library, often replaces the state file, and calls again. The parsed state is cached for the
 * whole process, so the tests also check that a stale reading is not served. The choice of back
 * end is fixed at the first call, and the tests count on the environment leaving it at the
 * simulated one.
 */
#include "platform/quenstal.h"

#include "platform/c_ptr.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using testsupport::write_file_atomic;

using mac_t = std::array<uint8_t, 6>;

// These addresses must stay equal to the text in kState: 02:00:00:00:00:01 there is kStation1
// here. Changing one side alone breaks the list and look-up tests.
constexpr mac_t kStation1{0x02, 0, 0, 0, 0, 0x01};
constexpr mac_t kStation2{0x02, 0, 0, 0, 0, 0x02};
constexpr mac_t kWds1{0x02, 0, 0, 0, 0x01, 0x01};
constexpr mac_t kWds2{0x02, 0, 0, 0, 0x01, 0x02};
// Both a DWDS peer and, in the look-up test, an address that no WDS entry of wl0 has.
constexpr mac_t kPeer{0x02, 0, 0, 0, 0x02, 0x01};

// A device with two radios, a few stations, two WDS links and two DWDS links.
constexpr const char *kState = R"({
  "radios": {
    "wl0": {"state": 1, "wds": [
      {"ifname": "wds0.1", "mac": "02:00:00:00:01:01", "link_up": 1, "rssi": -50,
       "phyrate": 286000, "phymode": 7},
      {"ifname": "wds0.2", "mac": "02:00:00:00:01:02"}
    ]},
    "wl1": {"state": 2},
    "wl2": {}
  },
  "stations": {
    "wl0": [{"mac": "02:00:00:00:00:01", "phyrate": 135000, "rssi": -45, "phymode": 3},
            {"mac": "02:00:00:00:00:02", "phyrate": 54000, "four_addr": 1}],
    "wl1": [],
    "wl2": [{"mac": "02:00:00:00:00:0x", "phyrate": 1},
            {"mac": "02:00:00:00:00:01", "phyrate": 2}]
  },
  "dwds": {
    "dwds0": {"peermac": "02:00:00:00:02:01", "ap_name": "wl1"},
    "dwds1": {"peermac": "02:00:00:00:02:01", "ap_name": "abcdefghijklmnop"},
    "dwds2": {"peermac": "02:00:00:00:02:01", "ap_name": "abcdefghijklmnopq"},
    "dwds3": {"peermac": "02:00:00:00:02"}
  }
})";

// A list with room for `capacity` entries followed by one guard entry that
// the library must never touch.
struct guarded_list {
    // Allocates one entry more than it announces: the extra one, at index `capacity`, is the
    // guard. With capacity 0 the guard is sta[0], so even a single entry written there is noticed.
    explicit guarded_list(uint32_t capacity)
        : capacity(capacity),
          list(static_cast<sta_info_list *>(std::calloc(1, STA_INFO_LIST_SIZE(capacity + 1)))) {
        // The pattern is nonzero because unused entries are zero-filled: a library that wrote a
        // cleared record past the end would go unnoticed over zeros.
        std::memset(&list->sta[capacity], 0xab, sizeof(sta_info));
        list->count = capacity;
    }
    // Uses the stored capacity to find the guard, not list->count, which the library lowers to the
    // number of entries it filled.
    bool guard_intact() const {
        const auto *p = reinterpret_cast<const uint8_t *>(&list->sta[capacity]);
        for (size_t i = 0; i < sizeof(sta_info); i++) {
            if (p[i] != 0xab)
                return false;
        }
        return true;
    }
    uint32_t capacity;
    c_ptr<sta_info_list> list;
};

class SimTest : public ::testing::Test {
  protected:
    // Both variables are looked up again by each call that needs them, so setting them here works
    // even after earlier tests have fixed the back end. The costs file is deliberately not
    // created, since one test checks that refused calls leave none behind.
    void SetUp() override {
        setenv("QUENSTAL_SIM_STATE", state_path.c_str(), 1);
        setenv("QUENSTAL_SIM_COSTS", costs_path.c_str(), 1);
        write_file_atomic(state_path, kState);
    }
    void TearDown() override {
        unsetenv("QUENSTAL_SIM_STATE");
        unsetenv("QUENSTAL_SIM_COSTS");
    }

    // Folds a failed look-up into -1. That is unambiguous only while the test states use no rate
    // of -1, which the library itself would accept.
    int32_t station_rate(const char *ap, const mac_t &mac) {
        sta_info info{};
        if (wireless_get_bss_sta_info(ap, mac.data(), &info) != 0)
            return -1;
        return info.phyrate;
    }

    // Must be declared before the two paths: members are initialized in declaration order, and
    // both initializers call dir.file().
    TempDir dir;
    std::string state_path = dir.file("state.json");
    std::string costs_path = dir.file("costs");
};

TEST_F(SimTest, RadioState) {
    struct {
        const char *radio;
        int result;
        int32_t state;
    } cases[] = {
        {"wl0", 0, 1},   {"wl1", 0, 2}, {"wl2", 0, 0}, // listed without a state
        {"wl9", -1, 77}, {"", -1, 77},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.radio);
        // A value no case has as its state, so the failing cases prove that the output is left
        // alone, while wl2, listed without a state, must overwrite it with 0.
        int32_t state = 77;
        // Success is promised as 0, so any other result is folded to -1 before comparing.
        EXPECT_EQ(wireless_get_radio_state(c.radio, 0, &state) == 0 ? 0 : -1, c.result);
        EXPECT_EQ(state, c.state);
    }
}

// The second station gives no rssi or phymode, so it also shows that absent fields read as 0 and
// do not carry over from the entry before.
TEST_F(SimTest, StationListFillsEntriesInOrder) {
    guarded_list l(8);
    ASSERT_EQ(wireless_get_bss_sta_info_all("wl0", l.list.get()), 0);
    ASSERT_EQ(l.list->count, 2u);
    const sta_info &a = l.list->sta[0];
    EXPECT_EQ(mac_t(std::to_array(a.mac)), kStation1);
    EXPECT_EQ(a.phyrate, 135000);
    EXPECT_EQ(a.rssi, -45);
    EXPECT_EQ(a.phymode, 3u);
    const sta_info &b = l.list->sta[1];
    EXPECT_EQ(mac_t(std::to_array(b.mac)), kStation2);
    EXPECT_EQ(b.phyrate, 54000);
    EXPECT_EQ(b.rssi, 0);
    EXPECT_EQ(b.phymode, 0u);
    EXPECT_TRUE(l.guard_intact());
}

// Running out of room is not an error: the call returns 0 with `count` cut to the capacity. For
// wl0 with room for 1, the first of two entries is stored and the guard sits right behind it.
TEST_F(SimTest, ListsNeverWritePastCapacity) {
    struct {
        const char *what;
        int (*call)(const char *, sta_info_list *);
        const char *name;
        uint32_t capacity;
        uint32_t expected;
    } cases[] = {
        {"stations, room for fewer", wireless_get_bss_sta_info_all, "wl0", 1, 1},
        {"stations, no room", wireless_get_bss_sta_info_all, "wl0", 0, 0},
        {"stations, empty list", wireless_get_bss_sta_info_all, "wl1", 4, 0},
        {"wds, room for fewer", wireless_get_wds_info_all, "wl0", 1, 1},
        {"wds, no room", wireless_get_wds_info_all, "wl0", 0, 0},
        {"wds, radio without links", wireless_get_wds_info_all, "wl1", 8, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        guarded_list l(c.capacity);
        EXPECT_EQ(c.call(c.name, l.list.get()), 0);
        EXPECT_EQ(l.list->count, c.expected);
        EXPECT_TRUE(l.guard_intact());
    }
}

TEST_F(SimTest, ListsOfUnknownNamesFail) {
    for (auto call : {wireless_get_bss_sta_info_all, wireless_get_wds_info_all}) {
        guarded_list l(4);
        EXPECT_LT(call("wl9", l.list.get()), 0);
        // The count went in as 4; a failed call must still lower it, or a caller that ignores the
        // result would walk four entries that were never filled.
        EXPECT_EQ(l.list->count, 0u);
        EXPECT_TRUE(l.guard_intact());
    }
}

// The second link gives only a name and a MAC, so its link_up of 0 reads as a link that is down.
TEST_F(SimTest, WdsListFillsEveryField) {
    guarded_list l(8);
    ASSERT_EQ(wireless_get_wds_info_all("wl0", l.list.get()), 0);
    ASSERT_EQ(l.list->count, 2u);
    const sta_info &a = l.list->sta[0];
    EXPECT_STREQ(a.ifname, "wds0.1");
    EXPECT_EQ(mac_t(std::to_array(a.mac)), kWds1);
    EXPECT_EQ(a.link_up, 1);
    EXPECT_EQ(a.rssi, -50);
    EXPECT_EQ(a.phyrate, 286000);
    EXPECT_EQ(a.phymode, 7u);
    const sta_info &b = l.list->sta[1];
    EXPECT_STREQ(b.ifname, "wds0.2");
    EXPECT_EQ(mac_t(std::to_array(b.mac)), kWds2);
    EXPECT_EQ(b.link_up, 0);
    EXPECT_EQ(b.phyrate, 0);
}

TEST_F(SimTest, StationListTellsTheFourAddressPeers) {
    guarded_list l(8);
    ASSERT_EQ(wireless_get_bss_sta_info_all("wl0", l.list.get()), 0);
    ASSERT_EQ(l.list->count, 2u);
    EXPECT_EQ(l.list->sta[0].flags, 0u);
    EXPECT_EQ(l.list->sta[1].flags, STA_INFO_FLAG_FOUR_ADDR);
    EXPECT_TRUE(l.guard_intact());
}

TEST_F(SimTest, LookupsByMac) {
    struct {
        const char *what;
        int (*call)(const char *, const uint8_t *, sta_info *);
        const char *name;
        mac_t mac;
        int result;
        int32_t phyrate;
    } cases[] = {
        {"station", wireless_get_bss_sta_info, "wl0", kStation2, 0, 54000},
        {"station of another ap", wireless_get_bss_sta_info, "wl1", kStation1, -1, 0},
        {"unknown ap", wireless_get_bss_sta_info, "wl9", kStation1, -1, 0},
        // The first entry of wl2 has a malformed MAC: it must not shadow the second.
        {"past a malformed entry", wireless_get_bss_sta_info, "wl2", kStation1, 0, 2},
        {"wds link", wireless_get_wds_info, "wl0", kWds1, 0, 286000},
        {"wds link unknown mac", wireless_get_wds_info, "wl0", kPeer, -1, 0},
        {"wds of radio without links", wireless_get_wds_info, "wl1", kWds1, -1, 0},
        {"wds of unknown radio", wireless_get_wds_info, "wl9", kWds1, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sta_info info;
        // Garbage in the record shows that a successful look-up replaces all of it, reserved bytes
        // included, and does not just set the fields it knows.
        std::memset(&info, 0x5a, sizeof info); // "without initial contents"
        int rc = c.call(c.name, c.mac.data(), &info);
        EXPECT_EQ(rc == 0 ? 0 : -1, c.result);
        if (rc == 0) {
            EXPECT_EQ(info.phyrate, c.phyrate);
            EXPECT_EQ(mac_t(std::to_array(info.mac)), c.mac);
            EXPECT_EQ(info.reserved1[0], 0); // unset bytes are cleared
        }
    }
}

// The refused entry uses up no slot: the next usable one is written to the same index, so the
// station with rate 2 lands in sta[0].
TEST_F(SimTest, MalformedMacEntryIsLeftOutOfLists) {
    guarded_list l(4);
    ASSERT_EQ(wireless_get_bss_sta_info_all("wl2", l.list.get()), 0);
    ASSERT_EQ(l.list->count, 1u);
    EXPECT_EQ(l.list->sta[0].phyrate, 2);
}

TEST_F(SimTest, DwdsPeer) {
    struct {
        const char *ifname;
        int result;
        const char *ap_name;
    } cases[] = {
        {"dwds0", 0, "wl1"},        {"dwds1", 0, "abcdefghijklmnop"}, // 16 characters: exactly fits
        {"dwds2", -1, "untouched"}, // 17 characters: refused, not cut
        {"dwds3", -1, "untouched"}, // malformed peer MAC
        {"dwds9", -1, "untouched"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ifname);
        mac_t mac{};
        // The call may write 17 bytes, indexes 0 to 16; the 8 extra ones are there to catch an
        // overrun.
        char ap[17 + 8];
        // Has to come before the strcpy, which then replaces only the first 10 bytes and leaves
        // the marker at index 17 in place.
        std::memset(ap, 'z', sizeof ap);
        std::strcpy(ap, "untouched");
        int rc = wireless_get_wds_peer_mac(c.ifname, mac.data(), ap);
        EXPECT_EQ(rc == 0 ? 0 : -1, c.result);
        EXPECT_STREQ(ap, c.ap_name);
        EXPECT_EQ(ap[17], 'z');
        if (rc == 0) {
            EXPECT_EQ(mac, kPeer);
        }
    }
}

// Walks the cached state through replacement, removal and return. Each step needs the look-up
// before it, which fills the cache that the next call must then discard.
TEST_F(SimTest, StateChangedWhileRunningIsSeen) {
    EXPECT_EQ(station_rate("wl0", kStation1), 135000);

    write_file_atomic(state_path, R"({"stations":{"wl0":[{"mac":"02:00:00:00:00:01",
                                      "phyrate":650000}]}})");
    EXPECT_EQ(station_rate("wl0", kStation1), 650000);
    int32_t state = 0;
    // The new file has no "radios" section, so success here would mean that parts of the old
    // document had survived.
    EXPECT_NE(wireless_get_radio_state("wl0", 0, &state), 0);

    // Same size, different value: still seen as a new version.
    write_file_atomic(state_path, R"({"stations":{"wl0":[{"mac":"02:00:00:00:00:01",
                                      "phyrate":650001}]}})");
    EXPECT_EQ(station_rate("wl0", kStation1), 650001);

    // A removed file must not be answered from the cache, even though the last reading was good.
    std::remove(state_path.c_str());
    EXPECT_EQ(station_rate("wl0", kStation1), -1);

    write_file_atomic(state_path, kState);
    EXPECT_EQ(station_rate("wl0", kStation1), 135000);
}

// Covers text that does not parse, a valid document followed by more text, a root that is an
// array, and sections of the wrong type. In the last two the JSON itself is sound, so it is the
// type checks that must fail the calls.
TEST_F(SimTest, MalformedOrMissingStateFailsEveryCall) {
    const char *files[] = {
        "",
        "{",
        "not json",
        "[1, 2]",
        R"({"radios": {"wl0": {"state": 1}}} trailing)",
        R"({"radios": [], "stations": "wl0", "dwds": 5})",
        nullptr, // no file at all
    };
    for (const char *text : files) {
        SCOPED_TRACE(text ? text : "(missing)");
        if (text)
            write_file_atomic(state_path, text);
        else
            std::remove(state_path.c_str());

        int32_t state = 0;
        EXPECT_NE(wireless_get_radio_state("wl0", 0, &state), 0);
        mac_t mac{};
        char ap[17];
        EXPECT_NE(wireless_get_wds_peer_mac("dwds0", mac.data(), ap), 0);
        guarded_list l(4);
        EXPECT_LT(wireless_get_wds_info_all("wl0", l.list.get()), 0);
        // Reuses the list, whose count the call above has already set to 0: an unknown list must
        // fail even when there is no room to fill.
        EXPECT_LT(wireless_get_bss_sta_info_all("wl0", l.list.get()), 0);
        EXPECT_EQ(l.list->count, 0u);
        sta_info info{};
        EXPECT_NE(wireless_get_wds_info("wl0", kWds1.data(), &info), 0);
        EXPECT_NE(wireless_get_bss_sta_info("wl0", kStation1.data(), &info), 0);
    }
}

// Should a call block after all, SIGALRM ends the test with a failure
// instead of leaving the run hanging.
struct hang_guard {
    hang_guard() { alarm(30); }
    // The timer belongs to the process, not to the test; left pending, it would end whichever
    // later test was running when it expired.
    ~hang_guard() { alarm(0); }
};

TEST_F(SimTest, FifoInPlaceOfTheStateFailsWithoutBlocking) {
    hang_guard guard;
    // Loads the regular file first, so the FIFO has to be noticed as a change to a cached state
    // and not merely met on a first read.
    EXPECT_EQ(station_rate("wl0", kStation1), 135000);
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The rename puts the FIFO at the state path itself. Opening a FIFO for reading normally waits
    // for a writer, and here none ever comes.
    ASSERT_EQ(std::rename(fifo.c_str(), state_path.c_str()), 0);
    int32_t state = 0;
    EXPECT_NE(wireless_get_radio_state("wl0", 0, &state), 0);
    EXPECT_EQ(station_rate("wl0", kStation1), -1);
}

// Each bad entry breaks one rule and shares the MAC of the good one, so both the list and the
// look-up must pass over all six to reach rate 7. The numbers are chosen to expose silent
// narrowing: 4294967296 cut to 32 bits and 256 cut to 8 bits would both become 0 and look valid.
TEST_F(SimTest, EntriesWithUnusableFieldsAreSkipped) {
    write_file_atomic(state_path, R"({"stations":{"wl0":[
        {"mac":"02:00:00:00:00:01","phyrate":"fast"},
        {"mac":"02:00:00:00:00:01","ifname":"an-interface-name-far-longer-than-32"},
        {"mac":"02:00:00:00:00:01","phyrate":4294967296},
        {"mac":"02:00:00:00:00:01","link_up":256},
        {"mac":"02:00:00:00:00:01","four_addr":2},
        "not an entry",
        {"mac":"02:00:00:00:00:01","phyrate":7}]}})");
    guarded_list l(8);
    ASSERT_EQ(wireless_get_bss_sta_info_all("wl0", l.list.get()), 0);
    ASSERT_EQ(l.list->count, 1u);
    EXPECT_EQ(l.list->sta[0].phyrate, 7);
    EXPECT_EQ(station_rate("wl0", kStation1), 7);
}

TEST_F(SimTest, PathCostsAreAppendedInOrder) {
    write_file(costs_path, "br-lan eth9 1\n");
    EXPECT_EQ(routing_set_path_cost("br-lan", "eth0", 243), 0);
    EXPECT_EQ(read_file(costs_path), "br-lan eth9 1\nbr-lan eth0 243\n");
    EXPECT_EQ(routing_set_path_cost("br-lan", "wl0", 50000), 0);
    // The simulated back end records the cost as given, even outside the range the header states,
    // so a caller's wrong value shows up in the file.
    EXPECT_EQ(routing_set_path_cost("br-lan", "eth0", -1), 0);
    EXPECT_EQ(read_file(costs_path), "br-lan eth9 1\nbr-lan eth0 243\nbr-lan wl0 50000\n"
                                     "br-lan eth0 -1\n");
}

// The separating blanks are written even around an empty name: no bridge gives a leading blank, no
// port gives two in a row.
TEST_F(SimTest, EmptyNamesStillLeaveTheirLine) {
    EXPECT_EQ(routing_set_path_cost("", "eth0", 243), 0);
    EXPECT_EQ(routing_set_path_cost("br-lan", "", 50000), 0);
    EXPECT_EQ(routing_set_path_cost("", "", 1), 0);
    EXPECT_EQ(read_file(costs_path), " eth0 243\nbr-lan  50000\n  1\n");
}

TEST_F(SimTest, PathCostFailuresAreReported) {
    // Names that would break the line format are refused, nothing written.
    EXPECT_EQ(routing_set_path_cost("br lan", "eth0", 1), -1);
    // Written unchecked, this port would give two lines, the second reading "br-lan eth1 5 1".
    EXPECT_EQ(routing_set_path_cost("br-lan", "eth0\nbr-lan eth1 5", 1), -1);
    EXPECT_EQ(routing_set_path_cost("\t", "eth0", 1), -1);
    EXPECT_EQ(routing_set_path_cost(nullptr, "eth0", 1), -1);
    EXPECT_EQ(routing_set_path_cost("br-lan", nullptr, 1), -1);
    // Holds because the names are checked before the file is opened, and opening is what would
    // create it.
    EXPECT_FALSE(testsupport::file_exists(costs_path));

    setenv("QUENSTAL_SIM_COSTS", dir.path().c_str(), 1); // a directory
    EXPECT_EQ(routing_set_path_cost("br-lan", "eth0", 1), -1);
    // Opening creates the file at most, not the directories leading to it.
    setenv("QUENSTAL_SIM_COSTS", dir.file("no/such/dir/costs").c_str(), 1);
    EXPECT_EQ(routing_set_path_cost("br-lan", "eth0", 1), -1);
    // With no path there is no default file to fall back on, so the call fails. TearDown unsets
    // the variable again, which does no harm.
    unsetenv("QUENSTAL_SIM_COSTS");
    EXPECT_EQ(routing_set_path_cost("br-lan", "eth0", 1), -1);
}

} // namespace
