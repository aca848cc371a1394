// The engine's per-sample arithmetic in its plainest form, as the yardstick
// of the benchmarks: fixed arrays on the stack, one simple loop per step,
// the bucket of a cost found by scanning all 205 costs. It computes what
// interface/metric.cpp and interface/handle.cpp compute, bit for bit; the
// benchmarks check that before they measure.
#pragma once

#include <array>
#include <cstdint>

#include "interface/interface.h"

constexpr uint32_t PLAIN_RING_SIZE = 31;
constexpr uint32_t PLAIN_MINIMUM = 11;

// One port with the default ring and minimum.
struct plain_record {
    std::array<rate_sample, PLAIN_RING_SIZE> ring;
    uint32_t count;
    uint32_t offset;
    int32_t udp_counters[INTERFACE_HYSTERESIS_COUNTERS];
    int32_t phy_counters[INTERFACE_HYSTERESIS_COUNTERS];
    rate_sample current;
    rate_sample reported;
    uint64_t reported_at;
    int32_t limits[INTERFACE_HYSTERESIS_LIMITS];
};

void plain_record_init(plain_record *record, const int32_t limits[INTERFACE_HYSTERESIS_LIMITS]);
int32_t plain_cost(int32_t rate);
// The values strictly inside the narrow, else the wide band, else all of
// them; `count` is at most PLAIN_RING_SIZE.
void plain_prefilter(const int32_t *values, int32_t count, int32_t *selected,
                     int32_t *selected_count);
void plain_mean_prefilter(const plain_record *record, rate_sample *mean);
int plain_hysteresis(int32_t previous_cost, int32_t new_cost,
                     int32_t counters[INTERFACE_HYSTERESIS_COUNTERS],
                     const int32_t limits[INTERFACE_HYSTERESIS_LIMITS]);
// One valid sample: ring, means, hysteresis, update decision. 1 when an
// update is due, with its cost in *cost.
int plain_add_sample(plain_record *record, rate_sample sample, uint64_t now, int32_t *cost);
