// The registry when memory runs out or the wireless library misbehaves.
// Linked with calloc, strdup and two wireless calls wrapped (registry.cmake):
// each wrapper passes through until a test arms it.
#include "interface/interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "interface/tests/registry_helpers.h"
#include "platform/quenstal.h"

extern "C" {
void *__real_calloc(size_t count, size_t size);
char *__real_strdup(const char *text);
int __real_wireless_get_wds_info_all(const char *radio, sta_info_list *list);
int __real_wireless_get_wds_peer_mac(const char *ifname, uint8_t peermac[6], char ap_name[17]);
}

namespace {

// Fails the next calloc of exactly this many bytes (0: none).
size_t fail_calloc_bytes = 0;
// Fails the next strdup of exactly this text (empty: none).
std::string fail_strdup_text;

// What the fake WDS list call writes while `active`.
struct FakeWdsList {
    bool active = false;
    int result = 0;
    uint32_t count_after = 0;
    std::vector<sta_info> entries; // at most the capacity the caller gave
    // What the call found on entry, checked by the tests.
    std::vector<uint32_t> counts_given;
    bool list_was_zeroed = true;
};
FakeWdsList fake_list;

// What the fake peer call writes while `active`: the whole AP name area.
struct FakePeer {
    bool active = false;
    int result = 0;
    char fill = 0;
};
FakePeer fake_peer;

} // namespace

extern "C" void *__wrap_calloc(size_t count, size_t size) {
    if (fail_calloc_bytes != 0 && count * size == fail_calloc_bytes) {
        fail_calloc_bytes = 0;
        return nullptr;
    }
    return __real_calloc(count, size);
}

extern "C" char *__wrap_strdup(const char *text) {
    if (!fail_strdup_text.empty() && text && fail_strdup_text == text) {
        fail_strdup_text.clear();
        return nullptr;
    }
    return __real_strdup(text);
}

extern "C" int __wrap_wireless_get_wds_info_all(const char *radio, sta_info_list *list) {
    if (!fake_list.active)
        return __real_wireless_get_wds_info_all(radio, list);
    const uint32_t capacity = list->count;
    fake_list.counts_given.push_back(capacity);
    const auto *bytes = reinterpret_cast<const unsigned char *>(list);
    for (size_t i = sizeof(list->count); i < STA_INFO_LIST_SIZE(capacity); i++) {
        if (bytes[i] != 0)
            fake_list.list_was_zeroed = false;
    }
    for (size_t i = 0; i < fake_list.entries.size() && i < capacity; i++)
        list->sta[i] = fake_list.entries[i];
    list->count = fake_list.count_after;
    return fake_list.result;
}

extern "C" int __wrap_wireless_get_wds_peer_mac(const char *ifname, uint8_t peermac[6],
                                                char ap_name[17]) {
    if (!fake_peer.active)
        return __real_wireless_get_wds_peer_mac(ifname, peermac, ap_name);
    std::memset(peermac, 0x0e, 6);
    std::memset(ap_name, fake_peer.fill, 17);
    return fake_peer.result;
}

namespace {

using registry_helpers::RegistryFixture;

constexpr const char *RADIOS_STATE = R"({
    "radios":{
        "wl0":{"state":1,"wds":[
            {"ifname":"wds0.1","mac":"02:00:00:00:01:01","link_up":1,"rssi":-50,"phyrate":286000,"phymode":7}]},
        "wl1":{"state":1,"wds":[
            {"ifname":"wds0.1","mac":"02:00:00:00:03:01","link_up":1,"rssi":-50,"phyrate":286000,"phymode":7}]}},
    "stations":{},"dwds":{}})";

class RegistryFault : public RegistryFixture {
  protected:
    void TearDown() override {
        fail_calloc_bytes = 0;
        fail_strdup_text.clear();
        fake_list = FakeWdsList{};
        fake_peer = FakePeer{};
        RegistryFixture::TearDown();
    }
};

sta_info entry(const char *ifname, uint8_t last_mac_byte) {
    sta_info info{};
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0x05, last_mac_byte};
    std::memcpy(info.mac, mac, sizeof(mac));
    // A name of the area's full size is left unterminated on purpose.
    std::memcpy(info.ifname, ifname, std::min(std::strlen(ifname), sizeof(info.ifname)));
    return info;
}

struct AllocationCase {
    const char *what;
    size_t calloc_bytes;
    const char *strdup_text;
};

// A record that cannot be completed is released whole (ASan reports a leak
// otherwise) and leaves the list as it was.
TEST_F(RegistryFault, RecordAllocationFailureAddsNothing) {
    const AllocationCase cases[] = {
        {"name copy", 0, "eth1"},
        {"sample ring", 31 * sizeof(rate_sample), ""},
    };
    for (const AllocationCase &c : cases) {
        SCOPED_TRACE(c.what);
        recreate(nullptr);
        ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_ETHERNET, "eth0"), 0);
        restart_log();
        fail_calloc_bytes = c.calloc_bytes;
        fail_strdup_text = c.strdup_text;

        EXPECT_EQ(interfaces_add(registry, INTERFACE_TYPE_ETHERNET, "eth1"), -1);
        EXPECT_EQ(interfaces_get_by_name(registry, "eth1"), nullptr);
        EXPECT_EQ(names(), (std::vector<std::string>{"eth0"}));
        expect_links_intact();
        expect_log({{"error", "can not allocate memory", "interface_create"},
                    {"error", "can not create interface", "interfaces_add"}});

        // The next attempt, with memory back, succeeds.
        EXPECT_EQ(interfaces_add(registry, INTERFACE_TYPE_ETHERNET, "eth1"), 0);
        EXPECT_EQ(names(), (std::vector<std::string>{"eth0", "eth1"}));
    }
}

TEST_F(RegistryFault, ListAllocationFailureSkipsThatRadio) {
    write_state(RADIOS_STATE);
    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_WIFI, "wl0"), 0);
    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_WIFI, "wl1"), 0);
    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_WDS, "wds0.1"), 0);
    restart_log();
    fail_calloc_bytes = STA_INFO_LIST_SIZE(INTERFACE_WDS_LIST_CAPACITY);

    interfaces_resolve_masters(registry);
    EXPECT_STREQ(interface_get_master(interfaces_get_by_name(registry, "wds0.1")), "wl1");
    expect_log({{"info", "wds0.1 master is invalid", "interfaces_resolve_masters"},
                {"error", "can not allocate memory", "interfaces_resolve_masters"},
                {"info", "  0 - wds0.1", "interfaces_resolve_masters"}});
}

TEST_F(RegistryFault, MasterCopyFailureLeavesLinkUnresolved) {
    write_state(RADIOS_STATE);
    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_WIFI, "wl0"), 0);
    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_WDS, "wds0.1"), 0);
    restart_log();
    fail_strdup_text = "wl0";

    interfaces_resolve_masters(registry);
    const interface_record *wds = interfaces_get_by_name(registry, "wds0.1");
    EXPECT_EQ(interface_get_master(wds), nullptr);
    const uint8_t zero_mac[6] = {};
    EXPECT_EQ(std::memcmp(interface_get_peermac(wds), zero_mac, 6), 0);
    expect_log({{"info", "wds0.1 master is invalid", "interfaces_resolve_masters"},
                {"info", "  0 - wds0.1", "interfaces_resolve_masters"},
                {"error", "can not allocate memory", "interfaces_resolve_masters"}});

    // The next cycle tries again.
    interfaces_resolve_masters(registry);
    EXPECT_STREQ(interface_get_master(wds), "wl0");
}

// Readers take ap_name as text, so it stays terminated whatever the library
// wrote into it; any non-zero result is a failure.
TEST_F(RegistryFault, DwdsPeerDataIsKeptWithinItsArea) {
    fake_peer.active = true;
    fake_peer.fill = 'x';
    ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_DWDS, "dwds0"), 0);
    const interface_record *record = interfaces_get_by_name(registry, "dwds0");
    EXPECT_STREQ(interface_get_ap_name(record), std::string(16, 'x').c_str());
    EXPECT_EQ(interface_get_peermac(record)[5], 0x0e);

    fake_peer.result = 1;
    EXPECT_EQ(interfaces_add(registry, INTERFACE_TYPE_DWDS, "dwds1"), -1);
    EXPECT_EQ(interfaces_get_by_name(registry, "dwds1"), nullptr);
    expect_log({{"error", "can not get dwds1 peer mac", "interface_create"},
                {"error", "can not create interface", "interfaces_add"}});
}

struct LibraryCase {
    const char *what;
    const char *wds_name;
    int result;
    uint32_t count_after;
    std::vector<sta_info> entries;
    int expected_match; // index of the entry that resolves the link, -1 for none
    int expected_lines; // entry lines logged
};

std::vector<sta_info> eight_others() {
    std::vector<sta_info> entries;
    for (uint8_t i = 0; i < 8; i++)
        entries.push_back(entry(("wds1." + std::to_string(i)).c_str(), i));
    return entries;
}

// A 32-character name fills the area with no terminator; the bytes after it
// are not part of the name.
std::vector<sta_info> unterminated() {
    sta_info info = entry("", 9);
    std::memset(info.ifname, 'a', sizeof(info.ifname));
    info.phymode = 0x62626262;
    return {info};
}

TEST_F(RegistryFault, ResolveTrustsOnlyWhatTheListCanHold) {
    const std::string long_name(32, 'a');
    const LibraryCase cases[] = {
        {"count above the capacity", "wds9", 0, 1000, eight_others(), -1, 8},
        {"match in the last slot, count above the capacity", "wds1.7", 0, 9, eight_others(), 7, 8},
        {"failure with entries written", "wds1.0", -1, 8, eight_others(), -1, 0},
        {"count 0 with entries written", "wds1.0", 0, 0, eight_others(), -1, 0},
        {"count limits the entries read", "wds1.5", 0, 3, eight_others(), -1, 3},
        {"unterminated name", long_name.c_str(), 0, 1, unterminated(), 0, 1},
        {"a prefix does not match", "wds1", 0, 1, {entry("wds1.0", 1)}, -1, 1},
        {"nor does a longer name", "wds1.0", 0, 1, {entry("wds1.0x", 1)}, -1, 1},
    };
    for (const LibraryCase &c : cases) {
        SCOPED_TRACE(c.what);
        recreate(nullptr);
        write_state(R"({"radios":{"wl0":{"state":1,"wds":[]}},"stations":{},"dwds":{}})");
        ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_WIFI, "wl0"), 0);
        ASSERT_EQ(interfaces_add(registry, INTERFACE_TYPE_WDS, c.wds_name), 0);
        restart_log();
        fake_list = FakeWdsList{};
        fake_list.active = true;
        fake_list.result = c.result;
        fake_list.count_after = c.count_after;
        fake_list.entries = c.entries;

        interfaces_resolve_masters(registry);

        EXPECT_EQ(fake_list.counts_given, std::vector<uint32_t>{INTERFACE_WDS_LIST_CAPACITY});
        EXPECT_TRUE(fake_list.list_was_zeroed);
        const interface_record *wds = interfaces_get_by_name(registry, c.wds_name);
        if (c.expected_match < 0) {
            EXPECT_EQ(interface_get_master(wds), nullptr);
        } else {
            EXPECT_STREQ(interface_get_master(wds), "wl0");
            EXPECT_EQ(std::memcmp(interface_get_peermac(wds), c.entries[c.expected_match].mac, 6),
                      0);
        }

        const auto lines = log_lines();
        ASSERT_EQ(lines.size(), 1u + c.expected_lines);
        for (int i = 0; i < c.expected_lines; i++) {
            const std::string name(c.entries[i].ifname,
                                   strnlen(c.entries[i].ifname, sizeof(c.entries[i].ifname)));
            EXPECT_EQ(lines[1 + i].message, "  " + std::to_string(i) + " - " + name);
        }
    }
}

} // namespace
