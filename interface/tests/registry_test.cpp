// The interface registry against the simulated wireless library and a real
// log file.
#include "interface/interface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "interface/tests/registry_helpers.h"

namespace {

using registry_helpers::RegistryFixture;

// TEST_F takes the suite's name from this class, and the test classes derived from it can reach
// the fixture's protected members.
class Registry : public RegistryFixture {};

TEST_F(Registry, DefaultOptionsAndZeroSizeBecomesOne) {
    const interfaces_options &o = registry->options();
    EXPECT_EQ(o.samples_size, 31u);
    EXPECT_EQ(o.samples_minimum, 11u);
    EXPECT_EQ(o.limits, (hysteresis_limits{300, 150, 75, 10}));
    EXPECT_EQ(registry->size(), 0u);

    // Only the size is raised from 0 to 1; the minimum of 0 and the limits must come through
    // unchanged, both in the options and in the records made from them.
    recreate({.samples_size = 0, .samples_minimum = 0, .limits = {1, 2, 3, 4}});
    EXPECT_EQ(registry->options().samples_size, 1u);
    interface_record &record = added(INTERFACE_TYPE_ETHERNET, "eth0");
    EXPECT_EQ(record.samples_size(), 1u);
    EXPECT_EQ(record.samples_minimum, 0u);
    EXPECT_EQ(record.limits, (hysteresis_limits{1, 2, 3, 4}));
    // With a minimum of 0, a record that holds no samples already has enough; with the default of
    // 11, a fresh record does not.
    EXPECT_TRUE(record.has_min_samples());
}

TEST_F(Registry, NewRecordHasFreshState) {
    const interface_record &record = added(INTERFACE_TYPE_WDS, "wds0.1");
    EXPECT_EQ(record.name, "wds0.1");
    EXPECT_EQ(record.type, INTERFACE_TYPE_WDS);
    EXPECT_EQ(record.samples_size(), 31u);
    EXPECT_EQ(record.samples_minimum, 11u);
    EXPECT_EQ(record.samples_count, 0u);
    EXPECT_EQ(record.samples_offset, 0u);
    EXPECT_EQ(record.stp_state, std::nullopt);
    EXPECT_EQ(record.stp_cost, std::nullopt);
    EXPECT_EQ(record.master, std::nullopt);
    EXPECT_EQ(record.peermac, peer_mac{});
    EXPECT_EQ(record.reported_at, 0u);
    EXPECT_FALSE(record.has_min_samples());
    // A successful add is the caller's to log.
    expect_log({});
}

TEST_F(Registry, TypesOutsideOneToFiveAreRefused) {
    // The values just below and just above the accepted range.
    for (uint32_t type : {0u, 6u}) {
        SCOPED_TRACE(type);
        // A new log per round, so that the comparison sees this round's error line and not the one
        // of the round before.
        restart_log();
        EXPECT_EQ(registry->add(static_cast<interface_type>(type), "eth0"), -1);
        expect_log({{"error", "type is invalid", "interfaces_add"}});
    }
    EXPECT_EQ(registry->size(), 0u);
    restart_log();
    EXPECT_EQ(added(INTERFACE_TYPE_OTHER, "veth0").type, INTERFACE_TYPE_OTHER);
    expect_log({});
}

TEST_F(Registry, ReaddWithSameTypeKeepsRecordAndState) {
    interface_record &record = added(INTERFACE_TYPE_WDS, "wds0.1");
    record.stp_state = 3;
    record.stp_cost = 1234;
    record.samples_count = 5;
    // Samples are stored in an encoded slot form, so the test writes one through slot_of and reads
    // it back below with sample_at.
    record.samples[0] = interface_record::slot_of({100, 200});

    ASSERT_EQ(registry->add(INTERFACE_TYPE_WDS, "wds0.1"), 0);
    // Comparing addresses shows that the same object stayed in place; a new record with equal
    // contents would not do, since callers may hold references.
    EXPECT_EQ(registry->find("wds0.1"), &record);
    EXPECT_EQ(record.stp_state, 3);
    EXPECT_EQ(record.stp_cost, 1234);
    EXPECT_EQ(record.samples_count, 5u);
    EXPECT_EQ(record.sample_at(0), (rate_sample{100, 200}));
    EXPECT_EQ(names(), (std::vector<std::string>{"wds0.1"}));
    expect_log({});
}

TEST_F(Registry, ReaddWithOtherTypeAppendsFreshRecord) {
    // The state knows link0 as a DWDS link, so the second add below finds its peer at once and has
    // nothing to wait for.
    write_state(R"({"radios":{},"stations":{},
        "dwds":{"link0":{"peermac":"02:00:00:00:02:01","ap_name":"wl1"}}})");
    added(INTERFACE_TYPE_ETHERNET, "eth0");
    interface_record &old_record = added(INTERFACE_TYPE_WDS, "link0");
    added(INTERFACE_TYPE_ETHERNET, "eth1");
    // Values that differ from a fresh record's, so that the checks below can tell a new record
    // from the old one with its type changed.
    old_record.stp_state = 3;
    old_record.stp_cost = 1234;

    // From here on old_record must not be used: its entry has left the list. The list goes from
    // eth0, link0, eth1 to eth0, eth1, link0.
    const interface_record &record = added(INTERFACE_TYPE_DWDS, "link0");
    EXPECT_EQ(names(), (std::vector<std::string>{"eth0", "eth1", "link0"}));
    EXPECT_EQ(record.type, INTERFACE_TYPE_DWDS);
    EXPECT_EQ(record.stp_state, std::nullopt);
    EXPECT_EQ(record.stp_cost, std::nullopt);
    EXPECT_EQ(record.peermac, (peer_mac{0x02, 0x00, 0x00, 0x00, 0x02, 0x01}));
    EXPECT_STREQ(record.ap_name.data(), "wl1");
}

// What the library does not know yet when a port is added (a radio's state,
// a DWDS peer) does not drop the port: it is added, not measured, with one
// notice, and the cycles ask again.
TEST_F(Registry, ReaddWhoseSetUpMustWaitIsKeptPending) {
    const struct {
        const char *what;
        interface_type first_type;
        interface_type second_type;
        const char *name;
        const char *message;
    } cases[] = {
        {"Wi-Fi radio not known", INTERFACE_TYPE_ETHERNET, INTERFACE_TYPE_WIFI, "wl9",
         "can not get wl9 radio state"},
        {"DWDS link not known", INTERFACE_TYPE_WDS, INTERFACE_TYPE_DWDS, "dwds9",
         "can not get dwds9 peer mac"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The state file stays the empty one from SetUp, so neither name is known to the library;
        // the new registry drops the records of the case before.
        recreate();
        added(INTERFACE_TYPE_ETHERNET, "eth0");
        added(c.first_type, c.name);
        added(INTERFACE_TYPE_ETHERNET, "eth1");
        // Leaves the lines of the three adds above out of the comparison, so that exactly one
        // notice from the second add of the name is expected.
        restart_log();

        EXPECT_EQ(registry->add(c.second_type, c.name), 0);
        const interface_record *record = registry->find(c.name);
        // ASSERT and not EXPECT, because the lines below dereference the record.
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->type, c.second_type);
        EXPECT_EQ(names(), (std::vector<std::string>{"eth0", "eth1", c.name}));
        // The two types mark the wait differently: a Wi-Fi record holds radio state 2, the value
        // for a radio that is not measured, while a DWDS record sets peer_pending.
        if (c.second_type == INTERFACE_TYPE_WIFI)
            EXPECT_EQ(record->radio_state, 2);
        else
            EXPECT_TRUE(record->peer_pending);
        expect_log({{"notice", c.message, "interface_create"}});
    }
}

TEST_F(Registry, RadioStateOneIsMeasuredEveryOtherIsTwo) {
    // State 1 is kept as it is, while 0 and 3 both become 2, so a value above 1 is not taken as
    // running either.
    write_state(R"({"radios":{"wl0":{"state":1,"wds":[]},"wl1":{"state":0,"wds":[]},
        "wl2":{"state":3,"wds":[]}},"stations":{},"dwds":{}})");
    const struct {
        const char *name;
        int32_t expected;
    } cases[] = {{"wl0", 1}, {"wl1", 2}, {"wl2", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(added(INTERFACE_TYPE_WIFI, c.name).radio_state, c.expected);
    }
    // Only Wi-Fi records read a radio state.
    EXPECT_EQ(added(INTERFACE_TYPE_WDS, "wl3").radio_state, 0);
    expect_log({});
}

TEST_F(Registry, RemoveKeepsTheOrderOfTheRest) {
    for (const char *name : {"a", "b", "c", "d", "e"})
        added(INTERFACE_TYPE_ETHERNET, name);
    // The steps work on one list in turn, so each expected result starts from the one before it:
    // removing "a" leaves b, d, e because "c" went first.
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
        registry->remove(s.name);
        EXPECT_EQ(names(), s.left);
    }
    // An add after the removals must go to the end, behind "d", and not into a place that was
    // freed.
    added(INTERFACE_TYPE_ETHERNET, "f");
    EXPECT_EQ(names(), (std::vector<std::string>{"b", "d", "f"}));
    expect_log({});
}

TEST_F(Registry, LookupIsExactAndCaseSensitive) {
    EXPECT_EQ(registry->find("eth0"), nullptr);
    added(INTERFACE_TYPE_ETHERNET, "eth0");
    // Other case, a prefix, a longer name and the empty name: none of them may match "eth0".
    for (const char *other : {"ETH0", "eth", "eth00", ""})
        EXPECT_EQ(registry->find(other), nullptr) << other;
    EXPECT_NE(registry->find("eth0"), nullptr);
    expect_log({});
}

// wds0.1 is listed by wl0 and wl1 with different MAC addresses, so the peer that a record ends up
// with tells which radio's entry was used. wl2 carries no link, and no radio lists wds0.3.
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
    // Radios and links are mixed on purpose: wds0.1 stands before wl1 in the registry and must
    // still be resolved by it.
    added(INTERFACE_TYPE_WIFI, "wl0");
    const interface_record &wds1 = added(INTERFACE_TYPE_WDS, "wds0.1");
    added(INTERFACE_TYPE_WIFI, "wl1");
    const interface_record &wds2 = added(INTERFACE_TYPE_WDS, "wds0.2");
    const interface_record &wds3 = added(INTERFACE_TYPE_WDS, "wds0.3");
    added(INTERFACE_TYPE_WIFI, "wl2");
    restart_log();

    registry->resolve_masters();

    // Both radios list wds0.1; the later one in the list wins.
    EXPECT_EQ(wds1.master, "wl1");
    // The address must come from the same entry as the master: 03:01 is wl1's entry, where wl0's
    // ends in 01:01.
    EXPECT_EQ(wds1.peermac, (peer_mac{0x02, 0x00, 0x00, 0x00, 0x03, 0x01}));
    EXPECT_EQ(wds2.master, "wl0");
    EXPECT_EQ(wds2.peermac, (peer_mac{0x02, 0x00, 0x00, 0x00, 0x01, 0x02}));
    EXPECT_EQ(wds3.master, std::nullopt);
    EXPECT_EQ(wds3.peermac, peer_mac{});

    // wl0 stops scanning at the match for wds0.1; wl1 has one entry.
    const char *resolve = "interfaces_resolve_masters";
    // A link gives one heading and then one line per entry looked at. For wds0.2 these are entries
    // 0 and 1 of wl0 and entry 0 of wl1. wds0.3 matches nothing, so both lists are read to their
    // end. The empty list of wl2 adds no line, which makes 11 lines in all.
    expect_log({
        {"info", "wds0.1 master is invalid", resolve},
        {"info", "  0 - wds0.1", resolve},
        {"info", "  0 - wds0.1", resolve},
        {"info", "wds0.2 master is invalid", resolve},
        {"info", "  0 - wds0.1", resolve},
        {"info", "  1 - wds0.2", resolve},
        {"info", "  0 - wds0.1", resolve},
        {"info", "wds0.3 master is invalid", resolve},
        {"info", "  0 - wds0.1", resolve},
        {"info", "  1 - wds0.2", resolve},
        {"info", "  0 - wds0.1", resolve},
    });

    // A resolved link is not asked about again; the unknown one is, every time.
    restart_log();
    registry->resolve_masters();
    EXPECT_EQ(wds1.master, "wl1");
    EXPECT_EQ(wds3.master, std::nullopt);
    expect_log({
        {"info", "wds0.3 master is invalid", resolve},
        {"info", "  0 - wds0.1", resolve},
        {"info", "  1 - wds0.2", resolve},
        {"info", "  0 - wds0.1", resolve},
    });
}

// A gateway's radio may carry more links than the first list holds: the
// list is asked for again with more room, up to its bound, and the room it
// grew to is kept.
TEST_F(Registry, ResolveMastersBeyondTheFirstListsRoom) {
    // With 7 links a list of 8 has room to spare. With 8 it comes back full and is asked for again
    // with 16, which also holds 10. 64 is the bound, so of 70 links 6 stay without a master.
    const struct {
        int links;
        int resolved;
        uint32_t capacity;
    } cases[] = {{7, 7, 8}, {8, 8, 16}, {10, 10, 16}, {64, 64, 64}, {70, 64, 64}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.links);
        std::string wds;
        // The last byte of the MAC address is the link's number in hexadecimal, padded to two
        // digits: 10 gives 0a and 70 gives 46.
        for (int i = 1; i <= c.links; i++)
            wds += std::string(i > 1 ? "," : "") + R"({"ifname":"wds0.)" + std::to_string(i) +
                   R"(","mac":"02:00:00:00:01:)" + (i < 16 ? "0" : "") +
                   (std::stringstream() << std::hex << i).str() + R"("})";
        write_state(R"({"radios":{"wl0":{"state":1,"wds":[)" + wds +
                    R"(]}},"stations":{},"dwds":{}})");
        // Room once grown is kept, so a new registry is needed for the capacity to show what this
        // case alone asked for.
        recreate();
        added(INTERFACE_TYPE_WIFI, "wl0");
        for (int i = 1; i <= c.links; i++)
            added(INTERFACE_TYPE_WDS, ("wds0." + std::to_string(i)).c_str());
        registry->resolve_masters();
        int resolved = 0;
        for (int i = 1; i <= c.links; i++) {
            // The dereference holds because each of these names was added above, whether or not it
            // was resolved.
            const interface_record &link = *registry->find("wds0." + std::to_string(i));
            if (!link.master)
                continue;
            resolved++;
            EXPECT_EQ(link.master, "wl0");
            // The number in the address shows that a link got its own entry and not a neighbour's,
            // also after the list was asked for again.
            EXPECT_EQ(link.peermac[5], i);
        }
        EXPECT_EQ(resolved, c.resolved);
        EXPECT_EQ(registry->wds_list_capacity(), c.capacity);
    }
}

TEST_F(Registry, ResolveMastersWithoutRadiosOnlyReports) {
    write_state(TWO_RADIOS_STATE);
    const interface_record &wds = added(INTERFACE_TYPE_WDS, "wds0.1");
    added(INTERFACE_TYPE_ETHERNET, "eth0");
    // The state has a radio wl0 that lists wds0.1, but this record is not of the Wi-Fi type, so it
    // must not be asked.
    added(INTERFACE_TYPE_OTHER, "wl0");
    restart_log();
    registry->resolve_masters();
    EXPECT_EQ(wds.master, std::nullopt);
    expect_log({{"info", "wds0.1 master is invalid", "interfaces_resolve_masters"}});

    // At level 2 the lines of the resolution are not written.
    added(INTERFACE_TYPE_WIFI, "wl1");
    restart_log();
    // Must follow restart_log, which sets the debug level again. The info lines are then dropped,
    // but the link must still be resolved.
    debug_set_level(DEBUG_LEVEL_NOTICE);
    registry->resolve_masters();
    EXPECT_EQ(wds.master, "wl1");
    expect_log({});
}

// An extender's uplink: a station interface that carries its own 4-address
// link lists itself, its peer the access point. It is asked after the radios
// and so wins over a radio that also lists the name.
TEST_F(Registry, ResolveMastersAsksTheLinkItselfLast) {
    // wds0 lists only itself. wds1 is listed by wl0 and by itself, with peers ending in 01:01 and
    // 0b:01. wds2 has a list, but it names wds9.
    write_state(R"({"radios":{
        "wl0":{"state":1,"wds":[
            {"ifname":"wds1","mac":"02:00:00:00:01:01","link_up":1,"rssi":-50,"phyrate":1,"phymode":7}]},
        "wds0":{"wds":[
            {"ifname":"wds0","mac":"02:00:00:00:0a:01","link_up":1,"rssi":-50,"phyrate":1,"phymode":7}]},
        "wds1":{"wds":[
            {"ifname":"wds1","mac":"02:00:00:00:0b:01","link_up":1,"rssi":-50,"phyrate":1,"phymode":7}]},
        "wds2":{"wds":[
            {"ifname":"wds9","mac":"02:00:00:00:0c:01","link_up":1,"rssi":-50,"phyrate":1,"phymode":7}]}},
      "stations":{},"dwds":{}})");
    const interface_record &uplink = added(INTERFACE_TYPE_WDS, "wds0");
    const interface_record &both = added(INTERFACE_TYPE_WDS, "wds1");
    const interface_record &other = added(INTERFACE_TYPE_WDS, "wds2");
    // The radio is added after the links, so a win of wds1's own list cannot come from a later
    // place in the registry.
    added(INTERFACE_TYPE_WIFI, "wl0");

    registry->resolve_masters();

    EXPECT_EQ(uplink.master, "wds0");
    EXPECT_EQ(uplink.peermac, (peer_mac{0x02, 0x00, 0x00, 0x00, 0x0a, 0x01}));
    EXPECT_EQ(both.master, "wds1");
    EXPECT_EQ(both.peermac, (peer_mac{0x02, 0x00, 0x00, 0x00, 0x0b, 0x01}));
    // A link's own list that names another link does not resolve it.
    EXPECT_EQ(other.master, std::nullopt);
}

TEST(RateSample, ValidityAndDifference) {
    EXPECT_FALSE(rate_sample::invalid().is_valid());
    const struct {
        rate_sample sample;
        // One field of -1 is enough to make a sample invalid, but -2 is not: the test is for that
        // value, not for negative numbers.
        bool valid;
    } validity[] = {{{0, 0}, true}, {{-1, 200}, false}, {{100, -1}, false}, {{-2, -2}, true}};
    for (const auto &c : validity)
        EXPECT_EQ(c.sample.is_valid(), c.valid) << c.sample.udprate << "," << c.sample.phyrate;

    // Two valid samples differ by udprate alone, and two invalid ones never differ, whatever they
    // hold. A valid and an invalid one differ even when the udprate is 100 in both.
    const struct {
        const char *what;
        rate_sample a;
        rate_sample b;
        bool expected;
    } cases[] = {
        {"phyrate is not compared", {100, 200}, {100, 300}, false},
        {"udprate differs", {100, 200}, {101, 200}, true},
        {"both invalid, different values", {-1, 200}, {100, -1}, false},
        {"valid zero and invalid", {0, 0}, {-1, -1}, true},
        {"invalid and valid zero", {-1, -1}, {0, 0}, true},
        {"same udprate, one invalid by phyrate", {100, 200}, {100, -1}, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rate_sample_differs(c.a, c.b), c.expected) << c.what;
}

} // namespace
