#include "readers/readers.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "readers/tests/reader_fixture.h"

namespace {

constexpr const char *STATION_MAC = "02:00:00:00:00:01";
constexpr const char *WDS_MAC = "02:00:00:00:01:01";
constexpr const char *DWDS_MAC = "02:00:00:00:02:01";

// The link as the library reports it, and what a reader makes of it.
struct link_case {
    uint32_t phymode;
    int32_t phyrate;
    int32_t rssi;
    int link_up;
    rate_sample expected;
    const char *message; // the one line expected at `level`, or nullptr for none
    const char *level;
};

std::string entry_json(const char *mac, const char *ifname, const link_case &c) {
    return std::string("{\"mac\":\"") + mac + "\",\"ifname\":\"" + ifname +
           "\",\"phymode\":" + std::to_string(c.phymode) +
           ",\"phyrate\":" + std::to_string(c.phyrate) + ",\"rssi\":" + std::to_string(c.rssi) +
           ",\"link_up\":" + std::to_string(c.link_up) + "}";
}

std::string wifi_state(int radio_state, const std::string &stations) {
    return "{\"radios\":{\"wl0\":{\"state\":" + std::to_string(radio_state) + "}},\"stations\":{" +
           stations + "}}";
}

std::string wds_state(const std::string &wds_entries) {
    return "{\"radios\":{\"wl0\":{\"state\":1,\"wds\":[" + wds_entries + "]}}}";
}

std::string dwds_state(const char *ap_name, const std::string &stations) {
    return std::string("{\"dwds\":{\"dwds0\":{\"peermac\":\"") + DWDS_MAC + "\",\"ap_name\":\"" +
           ap_name + "\"}},\"stations\":{" + stations + "}}";
}

std::string expected_part(const std::string &module, const char *function, const char *file,
                          const link_case &c) {
    if (!c.message)
        return "";
    return log_line_part(module, c.level, c.message, function, file);
}

constexpr uint32_t TOP_BIT = 0x80000000u;

// --- Ethernet and other links ---------------------------------------------

TEST_F(ReaderTest, EthernetAndOtherGiveInvalidSampleForAnyName) {
    for (const char *name : {"eth0", "", "wl0"}) {
        SCOPED_TRACE(name);
        port_link link;
        link.name = name;
        EXPECT_EQ(ethernet_metric(link), INVALID_SAMPLE);
        EXPECT_EQ(other_metric(link), INVALID_SAMPLE);
    }
    EXPECT_TRUE(reader_lines().empty());
}

// --- Wi-Fi ------------------------------------------------------------------

TEST_F(ReaderTest, WirelessStationRates) {
    const link_case cases[] = {
        {3, 135000, -45, 0, {98, 135000}, nullptr, nullptr},
        {9, 2401000, -45, 0, {999, 2401000}, nullptr, nullptr},
        {6, 2401000, -45, 0, {221, 2401000}, nullptr, nullptr}, // 11n up to mode 6
        {7, 286000, -45, 0, {253, 286000}, nullptr, nullptr},
        // Compared unsigned: a set top bit is a high mode, read in the 11ac table.
        {TOP_BIT, 2401000, -45, 0, {999, 2401000}, nullptr, nullptr},
        {UINT32_MAX, 1733000, -45, 0, {999, 1733000}, nullptr, nullptr},
        {3, 0, -45, 0, INVALID_SAMPLE, "invalid phyrate interface: wl0, rssi: -45, phyrate: 0",
         "error"},
        {7, 5999, -45, 0, INVALID_SAMPLE, "can not get udprate for phyrate: 5999 / 5999", "info"},
        {3, 9999999, -45, 0, INVALID_SAMPLE, "can not get udprate for phyrate: 9999999 / 9999999",
         "info"},
        {7, -1, -45, 0, INVALID_SAMPLE, "can not get udprate for phyrate: -1 / -1", "info"},
    };
    set_state(wifi_state(1, "\"wl0\":[]"));
    interface_record *wl0 = add(INTERFACE_TYPE_WIFI, "wl0");
    ASSERT_NE(wl0, nullptr);

    for (const link_case &c : cases) {
        SCOPED_TRACE("phymode " + std::to_string(c.phymode) + " phyrate " +
                     std::to_string(c.phyrate));
        set_state(wifi_state(1, "\"wl0\":[" + entry_json(STATION_MAC, "", c) + "]"));
        size_t before = reader_lines().size();
        EXPECT_EQ(wireless_metric(quenstal_wireless, *wl0), c.expected);
        expect_lines(reader_lines_since(before),
                     expected_part("wireless", "wireless_metric", "wireless", c));
    }
}

TEST_F(ReaderTest, WirelessRadioNotInStateOneIsNotQueried) {
    // The station would give a valid sample if the library were asked.
    const link_case station = {3, 135000, -45, 0, {}, nullptr, nullptr};
    set_state(wifi_state(2, "\"wl0\":[" + entry_json(STATION_MAC, "", station) + "]"));
    interface_record *wl0 = add(INTERFACE_TYPE_WIFI, "wl0");
    ASSERT_NE(wl0, nullptr);
    ASSERT_EQ(wl0->radio_state, 2);

    EXPECT_EQ(wireless_metric(quenstal_wireless, *wl0), INVALID_SAMPLE);
    EXPECT_TRUE(reader_lines().empty());
}

TEST_F(ReaderTest, WirelessWithoutSingleStationGivesInvalidSample) {
    set_state(wifi_state(1, "\"wl0\":[]"));
    interface_record *wl0 = add(INTERFACE_TYPE_WIFI, "wl0");
    ASSERT_NE(wl0, nullptr);

    // The library succeeds but reports no station: nothing to log.
    EXPECT_EQ(wireless_metric(quenstal_wireless, *wl0), INVALID_SAMPLE);
    EXPECT_TRUE(reader_lines().empty());

    // The library fails: one error line.
    set_state(wifi_state(1, "\"wl9\":[]"));
    EXPECT_EQ(wireless_metric(quenstal_wireless, *wl0), INVALID_SAMPLE);
    expect_lines(reader_lines(),
                 log_line_part("wireless", "error", "failed: wireless_get_bss_sta_info_all()",
                               "wireless_metric", "wireless"));
}

// An access point with several stations: the rate is read from a 4-address
// station (a bridge behind it) when there is one, else from the station with
// the highest PHY rate, ties going to the lower MAC; the order of the list
// does not matter.
TEST(WirelessStation, ChoiceAmongSeveral) {
    struct station {
        uint8_t mac_last;
        int32_t phyrate;
        bool four_addr;
    };
    struct choice_case {
        const char *what;
        std::vector<station> stations;
        int chosen; // the mac_last of the station taken, -1 for none
    };
    const choice_case cases[] = {
        {"none", {}, -1},
        {"one", {{1, 6000, false}}, 1},
        {"the highest rate", {{1, 6000, false}, {2, 135000, false}, {3, 54000, false}}, 2},
        {"a 4-address station before a faster one", {{1, 135000, false}, {2, 39000, true}}, 2},
        {"the faster of two 4-address stations",
         {{1, 39000, true}, {2, 135000, false}, {3, 65000, true}},
         3},
        {"a tie goes to the lower MAC", {{5, 135000, false}, {4, 135000, false}}, 4},
        {"a 4-address station without a rate still comes first",
         {{1, 135000, false}, {2, 0, true}},
         2},
    };
    for (const choice_case &c : cases) {
        SCOPED_TRACE(c.what);
        for (bool reversed : {false, true}) {
            std::vector<station> order = c.stations;
            if (reversed)
                std::reverse(order.begin(), order.end());
            std::vector<unsigned char> bytes(STA_INFO_LIST_SIZE(order.size() + 1), 0);
            auto *list = reinterpret_cast<sta_info_list *>(bytes.data());
            list->count = static_cast<uint32_t>(order.size());
            for (size_t i = 0; i < order.size(); i++) {
                list->sta[i].mac[5] = order[i].mac_last;
                list->sta[i].phyrate = order[i].phyrate;
                list->sta[i].flags = order[i].four_addr ? STA_INFO_FLAG_FOUR_ADDR : 0;
            }
            const sta_info *chosen = wireless_station_of(*list, list->count);
            EXPECT_EQ(chosen ? chosen->mac[5] : -1, c.chosen) << (reversed ? "reversed" : "");
        }
    }
}

// Only what the list can hold is looked at, whatever its count claims.
TEST(WirelessStation, CountBeyondTheCapacityIsNotRead) {
    std::vector<unsigned char> bytes(STA_INFO_LIST_SIZE(2), 0);
    auto *list = reinterpret_cast<sta_info_list *>(bytes.data());
    list->count = 1000;
    list->sta[0].phyrate = 6000;
    list->sta[1].phyrate = 135000;
    EXPECT_EQ(wireless_station_of(*list, 1), &list->sta[0]);
    EXPECT_EQ(wireless_station_of(*list, 2), &list->sta[1]);
}

// Two stations on one AP, as a real one lists them: whichever comes first
// in the list, the port's rate is that of the faster one.
TEST_F(ReaderTest, WirelessWithTwoStationsTakesTheChosenOne) {
    const link_case fast = {3, 135000, -45, 0, {}, nullptr, nullptr};
    const link_case idle = {0, 6000, -60, 0, {}, nullptr, nullptr};
    const std::string fast_entry = entry_json("02:00:00:00:00:01", "", fast);
    const std::string idle_entry = entry_json("02:00:00:00:00:02", "", idle);
    set_state(wifi_state(1, "\"wl0\":[" + fast_entry + "," + idle_entry + "]"));
    interface_record *wl0 = add(INTERFACE_TYPE_WIFI, "wl0");
    ASSERT_NE(wl0, nullptr);
    EXPECT_EQ(wireless_metric(quenstal_wireless, *wl0), (rate_sample{98, 135000}));
    set_state(wifi_state(1, "\"wl0\":[" + idle_entry + "," + fast_entry + "]"));
    EXPECT_EQ(wireless_metric(quenstal_wireless, *wl0), (rate_sample{98, 135000}));

    // The idle one is a 4-address peer: its link is the one that counts.
    const std::string bridge_entry =
        idle_entry.substr(0, idle_entry.size() - 1) + ",\"four_addr\":1}";
    set_state(wifi_state(1, "\"wl0\":[" + fast_entry + "," + bridge_entry + "]"));
    const rate_sample bridge = wireless_metric(quenstal_wireless, *wl0);
    EXPECT_EQ(bridge.phyrate, 6000);
}

// The list is asked for with the room the port keeps, and again with twice
// as much while it comes back full, up to its bound: a station late in a
// long list is seen, and the room grown to is kept.
TEST_F(ReaderTest, WirelessListGrowsWithTheStations) {
    const struct {
        int stations; // the last one is the fastest
        uint32_t room;
        int32_t phyrate;
    } cases[] = {{1, 2, 135000}, {2, 4, 135000}, {5, 8, 135000}, {32, 32, 135000}, {40, 32, 6000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stations);
        std::string entries;
        for (int i = 1; i <= c.stations; i++) {
            const link_case station = {3,      i == c.stations ? 135000 : 6000, -45, 0, {}, nullptr,
                                       nullptr};
            char mac[32]; // room for any int, which GCC counts
            std::snprintf(mac, sizeof mac, "02:00:00:00:01:%02x", i);
            entries += (i > 1 ? "," : "") + entry_json(mac, "", station);
        }
        set_state(wifi_state(1, "\"wl0\":[" + entries + "]"));
        registry_ = std::make_unique<interfaces>();
        interface_record *wl0 = add(INTERFACE_TYPE_WIFI, "wl0");
        ASSERT_NE(wl0, nullptr);
        for (int cycle = 0; cycle < 2; cycle++) {
            EXPECT_EQ(wireless_metric(quenstal_wireless, *wl0).phyrate, c.phyrate);
            EXPECT_EQ(wl0->station_capacity, c.room);
        }
    }
}

TEST_F(ReaderTest, WirelessIgnoresRecordsOfOtherTypes) {
    set_state(dwds_state("wl0", "\"wl0\":[]"));
    interface_record *dwds = add(INTERFACE_TYPE_DWDS, "dwds0");
    ASSERT_NE(dwds, nullptr);
    EXPECT_EQ(wireless_metric(quenstal_wireless, *dwds), INVALID_SAMPLE);
    EXPECT_TRUE(reader_lines().empty());
}

// --- WDS --------------------------------------------------------------------

class WdsReaderTest : public ReaderTest {
  protected:
    void SetUp() override {
        ReaderTest::SetUp();
        if (HasFatalFailure())
            return;
        const link_case up = {7, 286000, -50, 1, {}, nullptr, nullptr};
        set_state(wds_state(entry_json(WDS_MAC, "wds0.1", up)));
        ASSERT_NE(add(INTERFACE_TYPE_WIFI, "wl0"), nullptr);
        wds_ = add(INTERFACE_TYPE_WDS, "wds0.1");
        ASSERT_NE(wds_, nullptr);
    }

    interface_record *wds_ = nullptr;
};

// A link without its master, then with its peer gone: each gap is told at
// notice level in its first cycle and at info level in the rest, never as
// an error; a valid sample ends the gap.
TEST_F(WdsReaderTest, MissingMasterOrPeerIsANoticeOncePerGap) {
    const link_case up = {7, 286000, -50, 1, {}, nullptr, nullptr};
    const link_case down = {7, 286000, -50, 0, {}, nullptr, nullptr};
    const std::string no_master = "master is invalid for: wds0.1";
    const std::string link_down = "WDS link down. interface: wl0:wds0.1, rssi: -50";
    const struct {
        const char *what;
        bool resolve;
        const link_case *link;
        rate_sample expected;
        const char *level; // of the one line, nullptr for none
        const std::string *message;
    } cycles[] = {
        {"no master", false, &up, INVALID_SAMPLE, "notice", &no_master},
        {"still none", false, &up, INVALID_SAMPLE, "info", &no_master},
        {"resolved, peer down in the same gap", true, &down, INVALID_SAMPLE, "info", &link_down},
        {"peer back", false, &up, {253, 286000}, nullptr, nullptr},
        {"peer gone again", false, &down, INVALID_SAMPLE, "notice", &link_down},
        {"and still", false, &down, INVALID_SAMPLE, "info", &link_down},
        {"back again", false, &up, {253, 286000}, nullptr, nullptr},
    };
    for (const auto &c : cycles) {
        SCOPED_TRACE(c.what);
        set_state(wds_state(entry_json(WDS_MAC, "wds0.1", *c.link)));
        if (c.resolve) {
            registry_->resolve_masters();
            ASSERT_EQ(wds_->master, "wl0");
        }
        size_t before = reader_lines().size();
        EXPECT_EQ(wds_metric(quenstal_wireless, *wds_), c.expected);
        expect_lines(reader_lines_since(before),
                     c.level ? log_line_part("wds", c.level, *c.message, "wds_metric", "wds") : "");
    }
}

TEST_F(WdsReaderTest, LinkRates) {
    const link_case cases[] = {
        {7, 286000, -50, 1, {253, 286000}, nullptr, nullptr},
        {7, 4803000, -50, 1, {999, 4803000}, nullptr, nullptr},
        // 11ax from mode 8 on: its own last rate only bounds the table.
        {8, 4803000, -50, 1, INVALID_SAMPLE, "can not get udprate for phyrate: 4803000 / 4803000",
         "info"},
        {8, 4802999, -50, 1, {3856, 4802999}, nullptr, nullptr},
        {9, 7999, -50, 1, INVALID_SAMPLE, "can not get udprate for phyrate: 7999 / 7999", "info"},
        // 81000 reads 63 in 11n, 74 in 11ac, 69 in 11ax.
        {6, 81000, -50, 1, {63, 81000}, nullptr, nullptr},
        {TOP_BIT, 81000, -50, 1, {69, 81000}, nullptr, nullptr},
        {UINT32_MAX, 81000, -50, 1, {69, 81000}, nullptr, nullptr},
        // The first cycle of a link down is a notice, the next ones info.
        {7, 286000, 0, 1, INVALID_SAMPLE, "WDS link down. interface: wl0:wds0.1, rssi: 0",
         "notice"},
        {7, 286000, -50, 0, INVALID_SAMPLE, "WDS link down. interface: wl0:wds0.1, rssi: -50",
         "info"},
        {7, 0, -50, 1, INVALID_SAMPLE,
         "invalid phyrate interface: wl0:wds0.1, rssi: -50, phyrate: 0", "error"},
    };
    registry_->resolve_masters();
    ASSERT_EQ(wds_->master, "wl0");

    for (const link_case &c : cases) {
        SCOPED_TRACE("phymode " + std::to_string(c.phymode) + " phyrate " +
                     std::to_string(c.phyrate) + " rssi " + std::to_string(c.rssi) + " link_up " +
                     std::to_string(c.link_up));
        set_state(wds_state(entry_json(WDS_MAC, "wds0.1", c)));
        size_t before = reader_lines().size();
        EXPECT_EQ(wds_metric(quenstal_wireless, *wds_), c.expected);
        expect_lines(reader_lines_since(before), expected_part("wds", "wds_metric", "wds", c));
    }
}

TEST_F(WdsReaderTest, LinkGoneFromLibrary) {
    registry_->resolve_masters();
    ASSERT_EQ(wds_->master, "wl0");

    set_state(wds_state(""));
    EXPECT_EQ(wds_metric(quenstal_wireless, *wds_), INVALID_SAMPLE);
    expect_lines(reader_lines(), log_line_part("wds", "error", "can not get wds info for: wds0.1",
                                               "wds_metric", "wds"));
}

// --- DWDS -------------------------------------------------------------------

TEST_F(ReaderTest, DwdsStationRates) {
    const link_case cases[] = {
        // No link-down test: rssi 0 is still a link.
        {7, 286000, 0, 0, {253, 286000}, nullptr, nullptr},
        {9, 2401000, -45, 0, {999, 2401000}, nullptr, nullptr},
        {6, 2401000, -45, 0, {221, 2401000}, nullptr, nullptr},
        // A set top bit reads the 11ac table here (11ax would give 2041).
        {TOP_BIT, 2401000, -45, 0, {999, 2401000}, nullptr, nullptr},
        {3, 0, -45, 0, INVALID_SAMPLE, "invalid phyrate interface: dwds0, rssi: -45, phyrate: 0",
         "error"},
        {7, 9999999, -45, 0, INVALID_SAMPLE, "can not get udprate for phyrate: 9999999 / 9999999",
         "info"},
    };
    set_state(dwds_state("wl1", "\"wl1\":[]"));
    interface_record *dwds = add(INTERFACE_TYPE_DWDS, "dwds0");
    ASSERT_NE(dwds, nullptr);

    for (const link_case &c : cases) {
        SCOPED_TRACE("phymode " + std::to_string(c.phymode) + " phyrate " +
                     std::to_string(c.phyrate));
        set_state(dwds_state("wl1", "\"wl1\":[" + entry_json(DWDS_MAC, "", c) + "]"));
        size_t before = reader_lines().size();
        EXPECT_EQ(dwds_metric(quenstal_wireless, *dwds), c.expected);
        // The DWDS reader logs under the WDS module, from its own source file.
        expect_lines(reader_lines_since(before), expected_part("wds", "dwds_metric", "dwds", c));
    }

    set_state(dwds_state("wl1", "\"wl1\":[]"));
    size_t before = reader_lines().size();
    EXPECT_EQ(dwds_metric(quenstal_wireless, *dwds), INVALID_SAMPLE);
    expect_lines(
        reader_lines_since(before),
        log_line_part("wds", "error", "can not get wds info for: dwds0", "dwds_metric", "dwds"));
}

TEST_F(ReaderTest, DwdsWithoutApNameMakesNoLibraryCall) {
    // A station listed under the empty name: asking the library with that
    // name would give a valid sample.
    const link_case station = {7, 286000, -45, 0, {}, nullptr, nullptr};
    const std::string stations = "\"\":[" + entry_json(DWDS_MAC, "", station) + "]";
    set_state(dwds_state("", stations));
    interface_record *dwds = add(INTERFACE_TYPE_DWDS, "dwds0");
    ASSERT_NE(dwds, nullptr);
    ASSERT_STREQ(dwds->ap_name.data(), "");

    const std::string part =
        log_line_part("wds", "error", "ap_name is invalid for: dwds0", "dwds_metric", "dwds");
    EXPECT_EQ(dwds_metric(quenstal_wireless, *dwds), INVALID_SAMPLE);
    expect_lines(reader_lines(), part);

    // A name that fills its whole area without an end is no name either.
    dwds->ap_name.fill('w');
    EXPECT_EQ(dwds_metric(quenstal_wireless, *dwds), INVALID_SAMPLE);
    expect_lines(reader_lines_since(1), part);
}

} // namespace
