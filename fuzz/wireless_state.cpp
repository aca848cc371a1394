// The simulated wireless library's state parsing. An input is the text of
// the state file; each of the six wireless calls is then made on a few
// names, with the MAC addresses and AP names that the state itself gives, as
// the readers chain them. What the library hands back is checked against
// what its callers rely on: lists never filled past their capacity, names
// terminated within their fields, every listed entry found again by its MAC.
#include "fuzz/files.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/c_ptr.h"
#include "platform/quenstal.h"

namespace {

constexpr std::array<const char *, 7> NAMES = {"wl0", "wl1", "wds0.1", "dwds0", "dwds1", "WL0", ""};
// The capacities the registry and the Wi-Fi reader ask for, and one between.
constexpr std::array<uint32_t, 3> CAPACITIES = {8, 1, 3};
// A MAC no state of the corpus holds.
constexpr std::array<uint8_t, 6> UNKNOWN_MAC = {0x02, 0, 0, 0, 0xff, 0xff};

void require(bool holds) {
    if (!holds)
        std::abort();
}

void check_entry(const sta_info &info) {
    require(std::memchr(info.ifname, '\0', sizeof info.ifname) != nullptr);
}

// A record the caller did not fill, so that the library must write what it
// reports.
c_ptr<sta_info> fresh_record() {
    auto *info = static_cast<sta_info *>(std::malloc(sizeof(sta_info)));
    require(info != nullptr);
    std::memset(info, 0xa5, sizeof *info);
    return c_ptr<sta_info>(info);
}

// True when the library found the entry.
bool look_up_station(const char *ap_name, const uint8_t mac[6]) {
    c_ptr<sta_info> info = fresh_record();
    if (wireless_get_bss_sta_info(ap_name, mac, info.get()) != 0)
        return false;
    check_entry(*info);
    return true;
}

bool look_up_wds(const char *radio, const uint8_t mac[6]) {
    c_ptr<sta_info> info = fresh_record();
    if (wireless_get_wds_info(radio, mac, info.get()) != 0)
        return false;
    check_entry(*info);
    return true;
}

// A list of exactly the room for `capacity` entries, as the callers allocate
// it. An entry the list holds is found again by its MAC, as the readers look
// it up.
using list_call = int (*)(const char *name, sta_info_list *list);

void list_entries(const char *name, uint32_t capacity, list_call call, bool wds) {
    c_ptr<sta_info_list> list(
        static_cast<sta_info_list *>(std::calloc(1, STA_INFO_LIST_SIZE(capacity))));
    require(list != nullptr);
    list->count = capacity;
    if (call(name, list.get()) < 0)
        return;
    require(list->count <= capacity);
    for (uint32_t i = 0; i < list->count; ++i) {
        const sta_info &entry = list->sta[i];
        check_entry(entry);
        require(wds ? look_up_wds(name, entry.mac) : look_up_station(name, entry.mac));
    }
}

void exercise(const char *name) {
    int32_t state = 0;
    wireless_get_radio_state(name, 0, &state);

    uint8_t peermac[6];
    char ap_name[17];
    std::memset(ap_name, 'x', sizeof ap_name);
    if (wireless_get_wds_peer_mac(name, peermac, ap_name) == 0) {
        require(std::memchr(ap_name, '\0', sizeof ap_name) != nullptr);
        look_up_station(ap_name, peermac);
    }

    for (uint32_t capacity : CAPACITIES) {
        list_entries(name, capacity, wireless_get_wds_info_all, true);
        list_entries(name, capacity, wireless_get_bss_sta_info_all, false);
    }
    look_up_wds(name, UNKNOWN_MAC.data());
    look_up_station(name, UNKNOWN_MAC.data());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The simulated back end, whatever the environment the run inherits.
    setenv("QUENSTAL_WIRELESS", "sim", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The library reads its state again when the file has changed, which it
    // tells by the file's identity; two rewrites within one tick of the file
    // clock could look alike. Turns of two names make every input a new file
    // to it.
    static const std::array<std::string, 2> paths = {fuzz_memory_file("state-a.json"),
                                                     fuzz_memory_file("state-b.json")};
    static size_t turn = 0;
    const std::string &path = paths[turn++ % paths.size()];
    fuzz_write_file(path, data, size);
    setenv("QUENSTAL_SIM_STATE", path.c_str(), 1);

    for (const char *name : NAMES)
        exercise(name);
    return 0;
}
