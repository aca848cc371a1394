// The interface metrics engine: the registry of tracked ports, the sampling
// cycle, and the sample filter, cost formula and hysteresis.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log/log.h"
#include "readers/readers.h"

enum interface_type : uint32_t {
    INTERFACE_TYPE_ETHERNET = 1,
    INTERFACE_TYPE_WIFI = 2,
    INTERFACE_TYPE_WDS = 3,
    INTERFACE_TYPE_DWDS = 4,
    INTERFACE_TYPE_OTHER = 5,
};

constexpr bool interface_type_is_valid(uint32_t type) {
    return type >= INTERFACE_TYPE_ETHERNET && type <= INTERFACE_TYPE_OTHER;
}

// The wireless port types, the only ones with an STP state and path cost.
constexpr bool interface_has_stp(interface_type type) {
    return type == INTERFACE_TYPE_WIFI || type == INTERFACE_TYPE_WDS || type == INTERFACE_TYPE_DWDS;
}

constexpr size_t INTERFACE_HYSTERESIS_LIMITS = 4;
constexpr size_t INTERFACE_HYSTERESIS_COUNTERS = 8;
// Capacity of the WDS-info list that the master resolution asks for first.
// A radio that fills it is asked again with twice the room, up to the
// largest; the registry keeps the capacity it grew to.
constexpr uint32_t INTERFACE_WDS_LIST_CAPACITY = 8;
constexpr uint32_t INTERFACE_WDS_LIST_CAPACITY_MAX = 64;

// Counters 0..3 count falls of more than j buckets, 4..7 rises; limit j
// serves counters j and 4 + j.
using hysteresis_counters = std::array<int32_t, INTERFACE_HYSTERESIS_COUNTERS>;
using hysteresis_limits = std::array<int32_t, INTERFACE_HYSTERESIS_LIMITS>;

struct interfaces_options {
    uint32_t samples_size = 31;    // ring capacity; the registry raises 0 to 1
    uint32_t samples_minimum = 11; // samples held before a mean is formed
    hysteresis_limits limits = {300, 150, 75, 10};
};

// One sample as the ring keeps it: the filter and the means work on the
// single-precision values of the rates alone (interface/metric.cpp), so
// these are all that a slot needs to hold.
struct ring_slot {
    float phyrate;
    float udprate;
    bool operator==(const ring_slot &) const = default;
};

// One tracked port. Its ring is sized when the port is added, so that
// sampling allocates nothing.
struct interface_record : port_link {
    interface_record(interface_type kind, std::string port_name, const interfaces_options &options);

    uint32_t samples_size() const { return static_cast<uint32_t>(samples.size()); }
    bool has_min_samples() const { return samples_count >= samples_minimum; }
    // The slot a sample takes, and the sample a slot holds (exact for rates
    // below 2^24, as Wi-Fi's are).
    static ring_slot slot_of(rate_sample sample);
    rate_sample sample_at(uint32_t slot) const;

    interface_type type;
    uint32_t samples_minimum;
    uint32_t samples_count = 0;  // samples held, at most samples_size()
    uint32_t samples_offset = 0; // slot written next
    std::vector<ring_slot> samples;
    hysteresis_counters udp_hysteresis{};
    hysteresis_counters phy_hysteresis{};
    hysteresis_limits limits;
    rate_sample current{0, 0};  // accepted smoothed values
    rate_sample reported{0, 0}; // values of the last update
    uint64_t reported_at = 0;   // clock reading of the last update
    // Wi-Fi, WDS and DWDS ports: the last stp-state event's state, and the
    // path cost set since the port last came to forward.
    std::optional<int32_t> stp_state;
    std::optional<int32_t> stp_cost;
    // DWDS: the library did not know the peer yet; not measured until a
    // cycle finds it.
    bool peer_pending = false;

    // The means of the ring as it is, kept while no sample changes it: a
    // sample equal to the one it overwrites leaves them as they are.
    std::optional<rate_sample> means;
};

// Where the cycle's results go: the daemon sets path costs and publishes
// updates; tests record them.
class cycle_sink {
  public:
    // Every valid sample, with the cost of that one sample.
    virtual void set_path_cost(interface_record &record, int32_t cost) = 0;
    // Every due update of a valid current value, with its cost. True when
    // it was sent; otherwise the update stays due and the next cycle sends
    // it again.
    virtual bool publish(const interface_record &record, int32_t cost) = 0;

  protected:
    ~cycle_sink() = default;
};

// The registry: the tracked ports in the order they were added, at most one
// per name.
class interfaces {
  public:
    explicit interfaces(const interfaces_options &options = {},
                        const wireless_calls &calls = quenstal_wireless);

    const interfaces_options &options() const { return options_; }
    const wireless_calls &calls() const { return *calls_; }

    // 0 when the port is tracked (also when it already was with this type),
    // -1 with the failure logged. Another type replaces the old record.
    int add(interface_type type, std::string_view name);
    // Removes the port of that name, if any.
    void remove(std::string_view name);
    interface_record *find(std::string_view name);

    // Finds the master radio of every WDS port still without one.
    void resolve_masters();
    // Reads again what a port's set-up could not have when it was added: the
    // state of a radio that is not up, the peer of a DWDS link not known yet.
    void refresh_setups();
    // The WDS-info capacity the next resolution asks for first.
    uint32_t wds_list_capacity() const { return wds_list_capacity_; }
    // One sampling cycle over every port.
    void handle(cycle_sink &sink, const clock_source &clock);

    size_t size() const { return records_.size(); }
    const interface_record &operator[](size_t i) const { return *records_[i]; }

  private:
    interfaces_options options_;
    // A pointer, so that a registry can be assigned a new one.
    const wireless_calls *calls_;
    std::vector<std::unique_ptr<interface_record>> records_;
    // The records by name, so that an event's look-up costs the same for
    // a thousand ports as for one; the keys view the records' own names.
    std::unordered_map<std::string_view, interface_record *> by_name_;
    uint32_t wds_list_capacity_ = INTERFACE_WDS_LIST_CAPACITY;

    // After a radio that was up gave no sample: reads its state again, so
    // that one gone down stops being measured.
    void check_radio_up(interface_record &record);
};

// One valid sample into the record: ring, smoothing, update decision.
void interface_add_metric_sample(interface_record &record, rate_sample sample, cycle_sink &sink,
                                 const clock_source &clock);

// Filter, cost and hysteresis (interface/metric.cpp).
int32_t metric_cost(int32_t rate);
// The values close to the mean of `values`, in their order, at the front of
// `selected` (room for as many); returns their number.
size_t metric_prefilter(std::span<const int32_t> values, std::span<int32_t> selected);
// The prefiltered means of the record's ring, {udprate, phyrate}.
rate_sample metric_calculate_mean_prefilter(const interface_record &record);
// True when the new cost is accepted, false when the previous one stays.
bool metric_hysteresis(int32_t previous_cost, int32_t new_cost, hysteresis_counters &counters,
                       const hysteresis_limits &limits);
// metric_hysteresis of the two rates' costs, found from the rates directly.
bool metric_rate_hysteresis(int32_t previous_rate, int32_t new_rate, hysteresis_counters &counters,
                            const hysteresis_limits &limits);
