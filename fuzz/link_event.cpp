// The daemon's bus event path: raw event records of any size and content
// through tovix_handle's checks and on to handle_link_event, against a real
// registry, the store client over a small store and the simulated wireless
// library over a small state.
//
// An input is a run of records separated by RECORD_SEPARATOR, at most
// MAX_RECORDS of them (the last one takes the rest). Each input starts from
// an empty registry and ends with two sampling cycles over whatever the
// events left in it; the registry then goes, so an input's outcome depends
// on nothing before it and memory stays bounded. After the events and after
// the cycles the registry's list is checked.
#include "fuzz/bus.h"
#include "fuzz/files.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "daemon/daemon.h"
#include "debug/debug.h"
#include "interface/interface.h"

namespace {

constexpr std::string_view RECORD_SEPARATOR = "--next-record--";
constexpr int MAX_RECORDS = 16;
constexpr int SAMPLING_CYCLES = 2;

// Bridge br-lan; radios wl0, wl1 and WIFI2 (one without a name text);
// Ethernet ports eth0 and lan1, and an entry with an empty name.
constexpr std::string_view STORE = R"({
 "Device": {
  "Bridging": {"Bridge": [{"X_OSTRIVEL_InterfaceName": "br-lan"}]},
  "WiFi": {"Radio": [{"Name": "wl0"}, {"Name": "wl1"}, {"Name": "WIFI2"}, {"Name": ""}]},
  "Ethernet": {"Interface": [{"Name": "eth0"}, {"Name": "lan1"}, {"Name": ""}]}
 },
 "trelmo": {"options": {"samples": {"interval": "1000", "size": "4", "minimum": "1"}}}
})";

// A station on wl0, a WDS link on wl0, a DWDS link whose peer is a station of
// wl1, and one whose AP has no stations.
constexpr std::string_view WIRELESS_STATE = R"({
 "radios": {
  "wl0": {"state": 1, "wds": [{"ifname": "wds0.1", "mac": "02:00:00:00:01:01",
                              "link_up": 1, "rssi": -50, "phyrate": 286000, "phymode": 7}]},
  "wl1": {"state": 2}
 },
 "stations": {
  "wl0": [{"mac": "02:00:00:00:00:01", "phyrate": 135000, "rssi": -45, "phymode": 3}],
  "wl1": [{"mac": "02:00:00:00:02:01", "phyrate": 468000, "rssi": -55, "phymode": 9}]
 },
 "dwds": {
  "dwds0": {"peermac": "02:00:00:00:02:01", "ap_name": "wl1"},
  "dwds1": {"peermac": "02:00:00:00:03:01", "ap_name": "wl9"}
 }
})";

void set_up_daemon() {
    std::string store = fuzz_memory_file("store.json");
    std::string state = fuzz_memory_file("wireless.json");
    fuzz_write_file(store, STORE.data(), STORE.size());
    fuzz_write_file(state, WIRELESS_STATE.data(), WIRELESS_STATE.size());
    setenv("PRAVIK_STORE", store.c_str(), 1);
    setenv("QUENSTAL_SIM_STATE", state.c_str(), 1);
    // The simulated back ends, whatever the environment the run inherits.
    setenv("QUENSTAL_WIRELESS", "sim", 1);
    setenv("QUENSTAL_ROUTING", "sim", 1);
    // Path costs are written and dropped, so that a long run fills no disk.
    setenv("QUENSTAL_SIM_COSTS", "/dev/null", 1);

    // Every line is formatted at the most verbose level. None is written
    // unless $FUZZ_LOG names a log file, for a look at what one input does:
    // an empty log path drops them.
    const char *log = std::getenv("FUZZ_LOG");
    debug_init(log ? log : "", nullptr, -1);
    debug_set_level(DEBUG_LEVEL_DEBUG);

    daemon_self.bus.reset(tovix_client_create(DAEMON_BUS_NAME));
    pravik_client_options_default(&daemon_self.store_options);
    daemon_self.store_options.client_name = DAEMON_BUS_NAME;
    daemon_self.store.reset(pravik_client_create(&daemon_self.store_options));
    if (!daemon_self.store)
        std::abort();
    daemon_self.bridge_name.reset(strdup("br-lan"));

    interfaces_options *options = &daemon_self.registry_options;
    interfaces_options_default(options);
    // Small ring and minimum, so that the two cycles reach the mean and the
    // hysteresis.
    options->samples_size = 4;
    options->samples_minimum = 1;
    options->update_callback = interfaces_callback_update;
    options->stp_callback = interfaces_callback_stp_update;
}

void require(bool holds) {
    if (!holds)
        std::abort();
}

// The registry's list must stay whole through any run of events: every link
// back to its record, the tail at the last link, each name held once.
void check_registry(const interfaces *registry) {
    interface_record *const *link = &registry->head;
    for (int count = 0; *link; ++count) {
        const interface_record *record = *link;
        require(count < MAX_RECORDS && record->prev == link && record->name);
        for (const interface_record *other = record->next; other; other = other->next)
            require(std::strcmp(other->name.get(), record->name.get()) != 0);
        link = &record->next;
    }
    require(registry->tail == link);
}

void handle_record(const uint8_t *data, size_t size) {
    fuzz_bus_hand(data, size);
    tovix_handle();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    set_up_daemon();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Each input from the same start: no list of the service's left open.
    daemon_self.interface_list.reset();
    daemon_self.interface_query_due = false;
    daemon_self.registry.reset(interfaces_create(&daemon_self.registry_options));
    if (!daemon_self.registry)
        std::abort();

    const uint8_t *end = data + size;
    for (int i = 1; i < MAX_RECORDS; ++i) {
        const void *found = memmem(data, static_cast<size_t>(end - data), RECORD_SEPARATOR.data(),
                                   RECORD_SEPARATOR.size());
        if (!found)
            break;
        const auto *separator = static_cast<const uint8_t *>(found);
        handle_record(data, static_cast<size_t>(separator - data));
        data = separator + RECORD_SEPARATOR.size();
    }
    handle_record(data, static_cast<size_t>(end - data));
    check_registry(daemon_self.registry.get());

    for (int cycle = 0; cycle < SAMPLING_CYCLES; ++cycle)
        interfaces_handle(daemon_self.registry.get());
    check_registry(daemon_self.registry.get());
    daemon_self.registry.reset();
    return 0;
}
