// The interface registry against the simulated wireless library and a real
// log file.
#include "interface/interface.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debug/debug.h"
#include "interface/tests/registry_helpers.h"
#include "tests/support/support.h"

namespace {

using registry_helpers::LogLine;
using registry_helpers::RegistryFixture;

class Registry : public RegistryFixture {};

TEST_F(Registry, CreateWithoutOptionsUsesDefaults) {
    ASSERT_NE(registry, nullptr);
    const interfaces_options &o = registry->options;
    EXPECT_EQ(o.samples_size, 31u);
    EXPECT_EQ(o.samples_minimum, 11u);
    EXPECT_EQ(o.hysteresis_limits[0], 300);
    EXPECT_EQ(o.hysteresis_limits[1], 150);
    EXPECT_EQ(o.hysteresis_limits[2], 75);
    EXPECT_EQ(o.hysteresis_limits[3], 10);
    EXPECT_EQ(o.update_callback, nullptr);
    EXPECT_EQ(o.update_user_data, nullptr);
    EXPECT_EQ(o.stp_callback, nullptr);
    EXPECT_EQ(o.stp_user_data, nullptr);
    EXPECT_EQ(registry->head, nullptr);
    EXPECT_EQ(registry->tail, &registry->head);
}

TEST_F(Registry, OptionsDefaultRefusesAbsentOptions) {
    EXPECT_EQ(interfaces_options_default(nullptr), -1);
    expect_log({{"error", "options is invalid", "interfaces_options_default"}});
}

int32_t dummy_callback(void *, const char *, const char *, int32_t) {
    return 0;
}

// Only samples_size is corrected; every other option is copied as given,
// and each record gets its own copy.
TEST_F(Registry, OptionsAreCopiedAndZeroSizeBecomesOne) {
    int user_a = 0;
    int user_b = 0;
    interfaces_options given{};
    given.samples_size = 0;
    given.samples_minimum = 0;
    given.hysteresis_limits[0] = 1;
    given.hysteresis_limits[1] = 2;
    given.hysteresis_limits[2] = 3;
    given.hysteresis_limits[3] = 4;
    given.update_callback = dummy_callback;
    given.update_user_data = &user_a;
    given.stp_callback = dummy_callback;
    given.stp_user_data = &user_b;
    recreate(&given);

    EXPECT_EQ(given.samples_size, 0u) << "the caller's options stay untouched";
    const interfaces_options &o = registry->options;
    EXPECT_EQ(o.samples_size, 1u);
    EXPECT_EQ(o.samples_minimum, 0u);
    EXPECT_EQ(o.hysteresis_limits[0], 1);
    EXPECT_EQ(o.hysteresis_limits[3], 4);
    EXPECT_EQ(o.update_callback, dummy_callback);
    EXPECT_EQ(o.update_user_data, &user_a);
    EXPECT_EQ(o.stp_user_data, &user_b);

    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_ETHERNET, "eth0"), 0);
    interface_record *record = interfaces_get_by_name(registry, "eth0");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->samples_size, 1u);
    EXPECT_EQ(record->samples_minimum, 0u);
    ASSERT_NE(record->samples, nullptr);
    record->samples.get()[0] = {1, 2}; // the one slot is really there (ASan)
    EXPECT_EQ(record->options.samples_size, 1u);
    EXPECT_EQ(record->options.hysteresis_limits[2], 3);
    EXPECT_EQ(record->options.stp_callback, dummy_callback);
    EXPECT_EQ(interface_has_min_samples(record), 1);
}

TEST_F(Registry, NewRecordHasFreshState) {
    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_WDS, "wds0.1"), 0);
    const interface_record *record = interfaces_get_by_name(registry, "wds0.1");
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(interface_get_name(record), "wds0.1");
    EXPECT_EQ(interface_get_type(record), INTERFACE_TYPE_WDS);
    EXPECT_EQ(record->samples_size, 31u);
    EXPECT_EQ(record->samples_minimum, 11u);
    EXPECT_EQ(record->samples_count, 0u);
    EXPECT_EQ(record->samples_offset, 0u);
    EXPECT_EQ(record->stp_state, -1);
    EXPECT_EQ(record->stp_cost, 0);
    EXPECT_EQ(record->master, nullptr);
    EXPECT_EQ(record->reported_at, 0u);
    EXPECT_EQ(interface_has_min_samples(record), 0);
    // A successful add is the caller's to log.
    expect_log({});
}

struct RefusedCall {
    const char *what;
    int (*call)(interfaces *registry);
    const char *function;
    const char *message;
};

TEST_F(Registry, RefusedArgumentsLogAndFail) {
    const RefusedCall cases[] = {
        {"add without registry",
         [](interfaces *) { return interfaces_add(nullptr, INTERFACE_TYPE_ETHERNET, "eth0"); },
         "interfaces_add", "interfaces is invalid"},
        {"add type 0",
         [](interfaces *r) { return interfaces_add(r, static_cast<interface_type>(0), "eth0"); },
         "interfaces_add", "type is invalid"},
        {"add type 6",
         [](interfaces *r) { return interfaces_add(r, static_cast<interface_type>(6), "eth0"); },
         "interfaces_add", "type is invalid"},
        {"add type 0 without name: type checked first",
         [](interfaces *r) { return interfaces_add(r, static_cast<interface_type>(0), nullptr); },
         "interfaces_add", "type is invalid"},
        {"add without name",
         [](interfaces *r) { return interfaces_add(r, INTERFACE_TYPE_ETHERNET, nullptr); },
         "interfaces_add", "name is invalid"},
        {"del without registry", [](interfaces *) { return interfaces_del(nullptr, "eth0"); },
         "interfaces_del", "interfaces is invalid"},
        {"del without name", [](interfaces *r) { return interfaces_del(r, nullptr); },
         "interfaces_del", "name is invalid"},
        {"get without registry",
         [](interfaces *) { return interfaces_get_by_name(nullptr, "eth0") ? 0 : -1; },
         "interfaces_get_by_name", "interfaces is invalid"},
        {"get without name",
         [](interfaces *r) { return interfaces_get_by_name(r, nullptr) ? 0 : -1; },
         "interfaces_get_by_name", "name is invalid"},
    };
    for (const RefusedCall &c : cases) {
        SCOPED_TRACE(c.what);
        restart_log();
        EXPECT_EQ(c.call(registry), -1);
        expect_log({{"error", c.message, c.function}});
        EXPECT_EQ(registry->head, nullptr);
    }
}

TEST_F(Registry, TypeOtherIsAcceptedWithoutSetUp) {
    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_OTHER, "veth0"), 0);
    const interface_record *record = interfaces_get_by_name(registry, "veth0");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(interface_get_type(record), INTERFACE_TYPE_OTHER);
    expect_log({});
}

TEST_F(Registry, ReaddWithSameTypeKeepsRecordAndState) {
    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_WDS, "wds0.1"), 0);
    interface_record *record = interfaces_get_by_name(registry, "wds0.1");
    ASSERT_NE(record, nullptr);
    interface_set_stp_state(record, 3);
    interface_set_stp_cost(record, 1234);
    record->samples_count = 5;
    record->samples.get()[0] = {100, 200};

    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_WDS, "wds0.1"), 0);
    EXPECT_EQ(interfaces_get_by_name(registry, "wds0.1"), record);
    EXPECT_EQ(record->stp_state, 3);
    EXPECT_EQ(record->stp_cost, 1234);
    EXPECT_EQ(record->samples_count, 5u);
    EXPECT_EQ(record->samples.get()[0].udprate, 100);
    EXPECT_EQ(names(), (std::vector<std::string>{"wds0.1"}));
    expect_log({});
}

TEST_F(Registry, ReaddWithOtherTypeAppendsFreshRecord) {
    write_state(R"({"radios":{},"stations":{},
        "dwds":{"link0":{"peermac":"02:00:00:00:02:01","ap_name":"wl1"}}})");
    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_ETHERNET, "eth0"), 0);
    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_WDS, "link0"), 0);
    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_ETHERNET, "eth1"), 0);
    interface_record *old_record = interfaces_get_by_name(registry, "link0");
    interface_set_stp_state(old_record, 3);
    interface_set_stp_cost(old_record, 1234);

    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_DWDS, "link0"), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"eth0", "eth1", "link0"}));
    expect_links_intact();
    const interface_record *record = interfaces_get_by_name(registry, "link0");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(interface_get_type(record), INTERFACE_TYPE_DWDS);
    EXPECT_EQ(record->stp_state, -1);
    EXPECT_EQ(record->stp_cost, 0);
    const uint8_t expected_mac[] = {0x02, 0x00, 0x00, 0x00, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(interface_get_peermac(record), expected_mac, 6), 0);
    EXPECT_STREQ(interface_get_ap_name(record), "wl1");
}

struct FailedBuild {
    const char *what;
    interface_type first_type;
    interface_type second_type;
    const char *name;
    const char *message;
};

// The state file knows neither name, so building the new record fails; the
// record of the other type is gone all the same.
TEST_F(Registry, FailedReaddLeavesNoRecordOfThatName) {
    const FailedBuild cases[] = {
        {"Wi-Fi radio not known", INTERFACE_TYPE_ETHERNET, INTERFACE_TYPE_WIFI, "wl9",
         "can not get wl9 radio state"},
        {"DWDS link not known", INTERFACE_TYPE_WDS, INTERFACE_TYPE_DWDS, "dwds9",
         "can not get dwds9 peer mac"},
    };
    for (const FailedBuild &c : cases) {
        SCOPED_TRACE(c.what);
        recreate(nullptr);
        ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_ETHERNET, "eth0"), 0);
        ASSERT_EQ(interfaces_add(registry, c.first_type, c.name), 0);
        ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_ETHERNET, "eth1"), 0);
        restart_log();

        EXPECT_EQ(interfaces_add(registry, c.second_type, c.name), -1);
        EXPECT_EQ(interfaces_get_by_name(registry, c.name), nullptr);
        EXPECT_EQ(names(), (std::vector<std::string>{"eth0", "eth1"}));
        expect_links_intact();
        expect_log({{"error", c.message, "interface_create"},
                    {"error", "can not create interface", "interfaces_add"}});
    }
}

TEST_F(Registry, RadioStateOneIsMeasuredEveryOtherIsTwo) {
    write_state(R"({"radios":{"wl0":{"state":1,"wds":[]},"wl1":{"state":0,"wds":[]},
        "wl2":{"state":3,"wds":[]}},"stations":{},"dwds":{}})");
    const struct {
        const char *name;
        int32_t expected;
    } cases[] = {{"wl0", 1}, {"wl1", 2}, {"wl2", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_WIFI, c.name), 0);
        EXPECT_EQ(interface_get_radio_state(interfaces_get_by_name(registry, c.name)), c.expected);
    }
    expect_log({});
}

struct AccessorCase {
    interface_type type;
    const char *name;
    bool has_master;
    bool has_peer;
    bool has_radio_state;
    bool has_stp;
};

TEST_F(Registry, AccessorsServeOnlyTheirTypes) {
    write_state(R"({"radios":{"wl0":{"state":1,"wds":[]}},"stations":{},
        "dwds":{"dwds0":{"peermac":"02:00:00:00:02:01","ap_name":"wl1"}}})");
    const AccessorCase cases[] = {
        {INTERFACE_TYPE_ETHERNET, "eth0", false, false, false, false},
        {INTERFACE_TYPE_WIFI, "wl0", false, false, true, true},
        {INTERFACE_TYPE_WDS, "wds0.1", true, true, false, true},
        {INTERFACE_TYPE_DWDS, "dwds0", false, true, false, true},
        {INTERFACE_TYPE_OTHER, "veth0", false, false, false, false},
    };
    for (const AccessorCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(interfaces_add(registry, c.type, c.name), 0);
        interface_record *record = interfaces_get_by_name(registry, c.name);
        ASSERT_NE(record, nullptr);
        EXPECT_STREQ(interface_get_name(record), c.name);
        EXPECT_EQ(interface_get_type(record), c.type);

        // A master stored on any record is only ever shown for WDS.
        record->master.reset(strdup("wl7"));
        if (c.has_master)
            EXPECT_STREQ(interface_get_master(record), "wl7");
        else
            EXPECT_EQ(interface_get_master(record), nullptr);

        EXPECT_EQ(interface_get_peermac(record), c.has_peer ? record->peermac : nullptr);
        EXPECT_EQ(interface_get_ap_name(record), c.has_peer ? record->ap_name : nullptr);

        record->radio_state = 2;
        EXPECT_EQ(interface_get_radio_state(record), c.has_radio_state ? 2 : 0);

        interface_set_stp_state(record, 3);
        interface_set_stp_cost(record, 555);
        EXPECT_EQ(record->stp_state, c.has_stp ? 3 : -1);
        EXPECT_EQ(record->stp_cost, c.has_stp ? 555 : 0);

        // The getters leave the caller's variable alone for the other types.
        record->stp_state = 4;
        record->stp_cost = 666;
        int32_t state = 99;
        int32_t cost = 99;
        interface_get_stp_state(record, &state);
        interface_get_stp_cost(record, &cost);
        EXPECT_EQ(state, c.has_stp ? 4 : 99);
        EXPECT_EQ(cost, c.has_stp ? 666 : 99);
    }
}

TEST_F(Registry, WdsPeerAreasAreZeroUntilResolved) {
    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_WDS, "wds0.1"), 0);
    const interface_record *record = interfaces_get_by_name(registry, "wds0.1");
    const uint8_t zero_mac[INTERFACE_PEERMAC_SIZE] = {};
    ASSERT_NE(interface_get_peermac(record), nullptr);
    EXPECT_EQ(std::memcmp(interface_get_peermac(record), zero_mac, sizeof(zero_mac)), 0);
    ASSERT_NE(interface_get_ap_name(record), nullptr);
    EXPECT_STREQ(interface_get_ap_name(record), "");
}

TEST(RegistryAccessors, AbsentRecordDoesNothing) {
    EXPECT_EQ(interface_get_name(nullptr), nullptr);
    EXPECT_EQ(interface_get_type(nullptr), 0u);
    EXPECT_EQ(interface_get_master(nullptr), nullptr);
    EXPECT_EQ(interface_get_peermac(nullptr), nullptr);
    EXPECT_EQ(interface_get_ap_name(nullptr), nullptr);
    EXPECT_EQ(interface_get_radio_state(nullptr), 0);
    EXPECT_EQ(interface_has_min_samples(nullptr), 0);
    int32_t state = 7;
    int32_t cost = 8;
    interface_get_stp_state(nullptr, &state);
    interface_get_stp_cost(nullptr, &cost);
    interface_set_stp_state(nullptr, 1);
    interface_set_stp_cost(nullptr, 1);
    EXPECT_EQ(state, 7);
    EXPECT_EQ(cost, 8);
    interface_destroy(nullptr);
    interfaces_destroy(nullptr);
    interfaces_resolve_masters(nullptr);
}

TEST(RegistryAccessors, HasMinSamplesComparesCountWithMinimum) {
    const struct {
        uint32_t count;
        uint32_t minimum;
        int expected;
    } cases[] = {
        {0, 0, 1}, {0, 11, 0}, {10, 11, 0}, {11, 11, 1}, {31, 11, 1}, {0xffffffffu, 0xffffffffu, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " of " + std::to_string(c.minimum));
        interface_record record{};
        record.samples_count = c.count;
        record.samples_minimum = c.minimum;
        EXPECT_EQ(interface_has_min_samples(&record), c.expected);
    }
}

TEST(RateSample, ClearInvalidateAndValidity) {
    rate_sample sample{5, 6};
    rate_sample_invalidate(&sample);
    EXPECT_EQ(sample.udprate, -1);
    EXPECT_EQ(sample.phyrate, -1);
    EXPECT_EQ(rate_sample_is_valid(&sample), 0);
    rate_sample_clear(&sample);
    EXPECT_EQ(sample.udprate, 0);
    EXPECT_EQ(sample.phyrate, 0);
    EXPECT_EQ(rate_sample_is_valid(&sample), 1);

    const struct {
        rate_sample sample;
        int valid;
    } cases[] = {{{0, 0}, 1}, {{-1, 200}, 0}, {{100, -1}, 0}, {{-2, -2}, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.sample.udprate) + "," + std::to_string(c.sample.phyrate));
        EXPECT_EQ(rate_sample_is_valid(&c.sample), c.valid);
    }
    EXPECT_EQ(rate_sample_is_valid(nullptr), 0);
    rate_sample_clear(nullptr);
    rate_sample_invalidate(nullptr);
}

TEST(RateSample, DiffersComparesUdpRateOfValidSamples) {
    const rate_sample a100_200{100, 200};
    const rate_sample a100_300{100, 300};
    const rate_sample a101_200{101, 200};
    const rate_sample bad_udp{-1, 200};
    const rate_sample bad_phy{100, -1};
    const rate_sample zero{0, 0};
    const rate_sample bad{-1, -1};
    const struct {
        const char *what;
        const rate_sample *a;
        const rate_sample *b;
        int expected;
    } cases[] = {
        {"phyrate is not compared", &a100_200, &a100_300, 0},
        {"udprate differs", &a100_200, &a101_200, 1},
        {"invalid and absent", &bad_udp, nullptr, 0},
        {"absent and invalid", nullptr, &bad_phy, 0},
        {"both absent", nullptr, nullptr, 0},
        {"both invalid, different values", &bad_udp, &bad_phy, 0},
        {"valid zero and invalid", &zero, &bad, 1},
        {"invalid and valid zero", &bad, &zero, 1},
        {"valid and absent", &a100_200, nullptr, 1},
        {"absent and valid", nullptr, &a100_200, 1},
        {"same udprate, one invalid by phyrate", &a100_200, &bad_phy, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rate_sample_differs(c.a, c.b), c.expected);
    }
}

TEST_F(Registry, DeleteFromMiddleHeadAndTailKeepsLinks) {
    for (const char *name : {"a", "b", "c", "d", "e"})
        ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_ETHERNET, name), 0);

    const struct {
        const char *name;
        std::vector<std::string> left;
    } steps[] = {
        {"c", {"a", "b", "d", "e"}}, // middle
        {"a", {"b", "d", "e"}},      // head
        {"e", {"b", "d"}},           // tail
        {"zz", {"b", "d"}},          // no such record
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(interfaces_del(registry, s.name), 0);
        EXPECT_EQ(names(), s.left);
        expect_links_intact();
    }

    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_ETHERNET, "f"), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"b", "d", "f"}));
    expect_links_intact();

    for (const char *name : {"b", "d", "f"})
        EXPECT_EQ(interfaces_del(registry, name), 0);
    EXPECT_EQ(registry->head, nullptr);
    EXPECT_EQ(registry->tail, &registry->head);
    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_ETHERNET, "g"), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"g"}));
    expect_links_intact();
    expect_log({});
}

TEST_F(Registry, LookupIsExactAndCaseSensitive) {
    EXPECT_EQ(interfaces_get_by_name(registry, "eth0"), nullptr);
    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_ETHERNET, "eth0"), 0);
    EXPECT_EQ(interfaces_get_by_name(registry, "ETH0"), nullptr);
    EXPECT_EQ(interfaces_get_by_name(registry, "eth"), nullptr);
    EXPECT_EQ(interfaces_get_by_name(registry, "eth00"), nullptr);
    EXPECT_NE(interfaces_get_by_name(registry, "eth0"), nullptr);
    expect_log({});
}

constexpr const char *TWO_RADIOS_STATE = R"({
    "radios":{
        "wl0":{"state":1,"wds":[
            {"ifname":"wds0.1","mac":"02:00:00:00:01:01","link_up":1,"rssi":-50,"phyrate":286000,"phymode":7},
            {"ifname":"wds0.2","mac":"02:00:00:00:01:02","link_up":1,"rssi":-50,"phyrate":286000,"phymode":7}]},
        "wl1":{"state":1,"wds":[
            {"ifname":"wds0.1","mac":"02:00:00:00:03:01","link_up":1,"rssi":-50,"phyrate":286000,"phymode":7}]},
        "wl2":{"state":1,"wds":[]}},
    "stations":{},"dwds":{}})";

TEST_F(Registry, ResolveMastersFindsTheCarryingRadio) {
    write_state(TWO_RADIOS_STATE);
    for (const auto &[type, name] : std::vector<std::pair<interface_type, const char *>>{
             {INTERFACE_TYPE_WIFI, "wl0"},
             {INTERFACE_TYPE_WDS, "wds0.1"},
             {INTERFACE_TYPE_WIFI, "wl1"},
             {INTERFACE_TYPE_WDS, "wds0.2"},
             {INTERFACE_TYPE_WDS, "wds0.3"},
             {INTERFACE_TYPE_WIFI, "wl2"},
         })
        ASSERT_EQ(interfaces_add(registry, type, name), 0);
    restart_log();

    interfaces_resolve_masters(registry);

    // Both radios list wds0.1; the later one in the list wins.
    const interface_record *wds1 = interfaces_get_by_name(registry, "wds0.1");
    EXPECT_STREQ(interface_get_master(wds1), "wl1");
    const uint8_t mac1[] = {0x02, 0x00, 0x00, 0x00, 0x03, 0x01};
    EXPECT_EQ(std::memcmp(interface_get_peermac(wds1), mac1, 6), 0);

    const interface_record *wds2 = interfaces_get_by_name(registry, "wds0.2");
    EXPECT_STREQ(interface_get_master(wds2), "wl0");
    const uint8_t mac2[] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x02};
    EXPECT_EQ(std::memcmp(interface_get_peermac(wds2), mac2, 6), 0);

    const interface_record *wds3 = interfaces_get_by_name(registry, "wds0.3");
    EXPECT_EQ(interface_get_master(wds3), nullptr);
    const uint8_t zero_mac[6] = {};
    EXPECT_EQ(std::memcmp(interface_get_peermac(wds3), zero_mac, 6), 0);

    // wl0 stops scanning at the match for wds0.1; wl1 has one entry.
    expect_log({
        {"info", "wds0.1 master is invalid", "interfaces_resolve_masters"},
        {"info", "  0 - wds0.1", "interfaces_resolve_masters"},
        {"info", "  0 - wds0.1", "interfaces_resolve_masters"},
        {"info", "wds0.2 master is invalid", "interfaces_resolve_masters"},
        {"info", "  0 - wds0.1", "interfaces_resolve_masters"},
        {"info", "  1 - wds0.2", "interfaces_resolve_masters"},
        {"info", "  0 - wds0.1", "interfaces_resolve_masters"},
        {"info", "wds0.3 master is invalid", "interfaces_resolve_masters"},
        {"info", "  0 - wds0.1", "interfaces_resolve_masters"},
        {"info", "  1 - wds0.2", "interfaces_resolve_masters"},
        {"info", "  0 - wds0.1", "interfaces_resolve_masters"},
    });

    // A resolved link is not asked about again; the unknown one is, every time.
    restart_log();
    interfaces_resolve_masters(registry);
    EXPECT_STREQ(interface_get_master(wds1), "wl1");
    EXPECT_EQ(interface_get_master(wds3), nullptr);
    expect_log({
        {"info", "wds0.3 master is invalid", "interfaces_resolve_masters"},
        {"info", "  0 - wds0.1", "interfaces_resolve_masters"},
        {"info", "  1 - wds0.2", "interfaces_resolve_masters"},
        {"info", "  0 - wds0.1", "interfaces_resolve_masters"},
    });
}

TEST_F(Registry, ResolveMastersWithoutRadiosOnlyReports) {
    write_state(TWO_RADIOS_STATE);
    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_WDS, "wds0.1"), 0);
    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_ETHERNET, "eth0"), 0);
    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_OTHER, "wl0"), 0);
    restart_log();
    interfaces_resolve_masters(registry);
    EXPECT_EQ(interface_get_master(interfaces_get_by_name(registry, "wds0.1")), nullptr);
    expect_log({{"info", "wds0.1 master is invalid", "interfaces_resolve_masters"}});
}

TEST_F(Registry, ResolveMastersLinesAreInfoLevel) {
    write_state(TWO_RADIOS_STATE);
    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_WIFI, "wl0"), 0);
    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_WDS, "wds0.2"), 0);
    restart_log();
    debug_set_level(DEBUG_LEVEL_NOTICE);
    interfaces_resolve_masters(registry);
    EXPECT_STREQ(interface_get_master(interfaces_get_by_name(registry, "wds0.2")), "wl0");
    expect_log({});
}

} // namespace
