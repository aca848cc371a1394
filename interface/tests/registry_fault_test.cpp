// The registry when memory runs out or the wireless library misbehaves: the
// library through a table of calls of the test's own, memory through a
// replacement of the global allocation functions that fails when armed.
#include "interface/interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "interface/tests/registry_helpers.h"

namespace {

// Fails the next allocation of exactly this many bytes (0: none).
size_t fail_new_bytes = 0;

} // namespace

// Not inlined: seen together with a `new`, GCC would take the free() inside
// for a mismatched release.
[[gnu::noinline]] void *operator new(size_t size) {
    if (fail_new_bytes != 0 && size == fail_new_bytes) {
        fail_new_bytes = 0;
        throw std::bad_alloc();
    }
    if (void *p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void *p) noexcept {
    std::free(p);
}

[[gnu::noinline]] void operator delete(void *p, size_t) noexcept {
    std::free(p);
}

namespace {

using registry_helpers::RegistryFixture;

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

// Stands in for the radio wl0 only; the link's own name goes to the library.
int fake_wds_info_all(const char *radio, sta_info_list *list) {
    if (!fake_list.active || std::strcmp(radio, "wl0") != 0)
        return wireless_get_wds_info_all(radio, list);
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

int fake_peer_mac(const char *ifname, uint8_t peermac[6], char ap_name[17]) {
    if (!fake_peer.active)
        return wireless_get_wds_peer_mac(ifname, peermac, ap_name);
    std::memset(peermac, 0x0e, 6);
    std::memset(ap_name, fake_peer.fill, 17);
    return fake_peer.result;
}

constexpr wireless_calls FAKE_CALLS = {
    .get_radio_state = wireless_get_radio_state,
    .get_wds_peer_mac = fake_peer_mac,
    .get_wds_info_all = fake_wds_info_all,
    .get_bss_sta_info_all = wireless_get_bss_sta_info_all,
    .get_wds_info = wireless_get_wds_info,
    .get_bss_sta_info = wireless_get_bss_sta_info,
};

class RegistryFault : public RegistryFixture {
  protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        recreate({}, FAKE_CALLS);
    }
    void TearDown() override {
        fail_new_bytes = 0;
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

// A record that cannot be completed is released whole (ASan reports a leak
// otherwise) and leaves the list as it was; the next attempt succeeds.
TEST_F(RegistryFault, AllocationFailureAddsNothing) {
    const struct {
        const char *what;
        size_t bytes;
    } cases[] = {
        {"record", sizeof(interface_record)},
        {"sample ring", 31 * sizeof(rate_sample)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        recreate({}, FAKE_CALLS);
        added(INTERFACE_TYPE_ETHERNET, "eth0");
        restart_log();
        fail_new_bytes = c.bytes;

        EXPECT_EQ(registry->add(INTERFACE_TYPE_ETHERNET, "eth1"), -1);
        EXPECT_EQ(fail_new_bytes, 0u) << "the allocation was made";
        EXPECT_EQ(registry->find("eth1"), nullptr);
        EXPECT_EQ(names(), (std::vector<std::string>{"eth0"}));
        expect_log({{"error", "can not allocate memory", "interface_create"},
                    {"error", "can not create interface", "interfaces_add"}});

        EXPECT_EQ(registry->add(INTERFACE_TYPE_ETHERNET, "eth1"), 0);
        EXPECT_EQ(names(), (std::vector<std::string>{"eth0", "eth1"}));
    }
}

// Any non-zero result is a failure; the readers keep the AP name within its
// area whatever the library wrote into it.
TEST_F(RegistryFault, DwdsPeerDataIsKeptWithinItsArea) {
    fake_peer.active = true;
    fake_peer.fill = 'x';
    const interface_record &record = added(INTERFACE_TYPE_DWDS, "dwds0");
    EXPECT_EQ(std::string(record.ap_name.data(), record.ap_name.size()), std::string(17, 'x'));
    EXPECT_EQ(record.peermac[5], 0x0e);

    // What a failed call wrote is not taken: the link waits for its peer.
    fake_peer.result = 1;
    ASSERT_EQ(registry->add(INTERFACE_TYPE_DWDS, "dwds1"), 0);
    const interface_record &pending = *registry->find("dwds1");
    EXPECT_TRUE(pending.peer_pending);
    EXPECT_EQ(pending.peermac, peer_mac{});
    EXPECT_EQ(pending.ap_name, (std::array<char, INTERFACE_AP_NAME_SIZE>{}));
    expect_log({{"notice", "can not get dwds1 peer mac", "interface_create"}});
}

struct LibraryCase {
    const char *what;
    const char *wds_name;
    int result;
    uint32_t count_after;
    std::vector<sta_info> entries;
    int expected_match; // index of the entry that resolves the link, -1 for none
    int expected_lines; // entry lines logged
    // The capacities asked for: a full list is asked for again with more room.
    std::vector<uint32_t> capacities = {INTERFACE_WDS_LIST_CAPACITY};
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
        {"count above the capacity", "wds9", 0, 1000, eight_others(), -1, 64, {8, 16, 32, 64}},
        {"match in the last slot, count above the capacity",
         "wds1.7",
         0,
         9,
         eight_others(),
         7,
         8,
         {8, 16}},
        {"a full list", "wds9", 0, 8, eight_others(), -1, 8, {8, 16}},
        {"failure with entries written", "wds1.0", -1, 8, eight_others(), -1, 0},
        {"count 0 with entries written", "wds1.0", 0, 0, eight_others(), -1, 0},
        {"count limits the entries read", "wds1.5", 0, 3, eight_others(), -1, 3},
        {"unterminated name", long_name.c_str(), 0, 1, unterminated(), 0, 1},
        {"a prefix does not match", "wds1", 0, 1, {entry("wds1.0", 1)}, -1, 1},
        {"nor does a longer name", "wds1.0", 0, 1, {entry("wds1.0x", 1)}, -1, 1},
    };
    for (const LibraryCase &c : cases) {
        SCOPED_TRACE(c.what);
        recreate({}, FAKE_CALLS);
        write_state(R"({"radios":{"wl0":{"state":1,"wds":[]}},"stations":{},"dwds":{}})");
        added(INTERFACE_TYPE_WIFI, "wl0");
        const interface_record &wds = added(INTERFACE_TYPE_WDS, c.wds_name);
        restart_log();
        fake_list = FakeWdsList{};
        fake_list.active = true;
        fake_list.result = c.result;
        fake_list.count_after = c.count_after;
        fake_list.entries = c.entries;

        registry->resolve_masters();

        EXPECT_EQ(fake_list.counts_given, c.capacities);
        EXPECT_EQ(registry->wds_list_capacity(), c.capacities.back());
        EXPECT_TRUE(fake_list.list_was_zeroed);
        if (c.expected_match < 0) {
            EXPECT_EQ(wds.master, std::nullopt);
        } else {
            EXPECT_EQ(wds.master, "wl0");
            EXPECT_EQ(std::memcmp(wds.peermac.data(), c.entries[c.expected_match].mac, 6), 0);
        }

        const auto lines = log_lines();
        ASSERT_EQ(lines.size(), 1u + c.expected_lines);
        for (int i = 0; i < c.expected_lines; i++) {
            // The library wrote no more than its entries: the rest stay zero.
            const sta_info none{};
            const sta_info &written =
                static_cast<size_t>(i) < c.entries.size() ? c.entries[i] : none;
            const std::string name(written.ifname, strnlen(written.ifname, sizeof(written.ifname)));
            EXPECT_EQ(lines[1 + i].message, "  " + std::to_string(i) + " - " + name);
        }
    }
}

} // namespace
