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
#include "log/log.h"
#include "interface/interface.h"

namespace {

// The daemon every input is handed to, made once for the run.
daemon_state self;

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

    self.bus.reset(tovix_client_create(bus_contract::TRELMO));
    pravik_client_options_default(&self.store_options);
    self.store_options.client_name = bus_contract::TRELMO;
    self.store.reset(pravik_client_create(&self.store_options));
    if (!self.store)
        std::abort();
    self.bridge_name.reset(strdup("br-lan"));
}

// Small ring and minimum, so that the two cycles reach the mean and the
// hysteresis.
constexpr interfaces_options FUZZ_OPTIONS = {.samples_size = 4, .samples_minimum = 1};

void require(bool holds) {
    if (!holds)
        std::abort();
}

// Through any run of events the registry holds each name once, at most one
// record per event.
void check_registry(const interfaces &registry) {
    require(registry.size() <= static_cast<size_t>(MAX_RECORDS));
    for (size_t i = 0; i < registry.size(); i++) {
        for (size_t j = i + 1; j < registry.size(); j++)
            require(registry[i].name != registry[j].name);
    }
}

void handle_record(const uint8_t *data, size_t size) {
    fuzz_bus_hand(data, size);
    tovix_handle(self);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    set_up_daemon();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Each input from the same start: no list of the service's left open.
    self.interface_list.reset();
    self.interface_query_due = false;
    self.heard_gap = false;
    self.pending_ports.clear();
    self.registry = interfaces(FUZZ_OPTIONS);

    fuzz_parts(data, size, RECORD_SEPARATOR, MAX_RECORDS, handle_record);
    check_registry(self.registry);

    daemon_sink sink(self);
    for (int cycle = 0; cycle < SAMPLING_CYCLES; ++cycle)
        self.registry.handle(sink, *self.clock);
    check_registry(self.registry);
    self.registry = interfaces{};
    return 0;
}
