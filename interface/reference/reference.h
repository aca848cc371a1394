// A second, deliberately plain model of the engine's arithmetic and of one
// record's sampling steps, written apart from interface/metric.cpp and
// interface/handle.cpp: the tests compare the two step by step, and the
// benchmarks check that both do the same work before they measure.
#pragma once

#include <cstdint>
#include <vector>

#include "interface/interface.h"

namespace reference {

int32_t cost(int32_t rate);
// The values close to the mean, in input order.
std::vector<int32_t> prefilter(const std::vector<int32_t> &values);
// The mean of the prefiltered values; 0 when none are selected.
int32_t prefiltered_mean(const std::vector<int32_t> &values);
// Bucket search by scanning all 205 costs.
int hysteresis(int32_t previous_cost, int32_t new_cost, hysteresis_counters &counters,
               const hysteresis_limits &limits);

// One record as the sampling cycle sees it.
struct Record {
    Record(uint32_t size, uint32_t minimum, const hysteresis_limits &limits);

    // What one valid sample at time `now` does; true when the update callback
    // is due, with its cost in *cost.
    bool add(rate_sample sample, uint64_t now, int32_t *cost);
    // What an invalid sample does.
    void invalid();

    uint32_t size;
    uint32_t minimum;
    hysteresis_limits limits;
    std::vector<rate_sample> ring;
    uint32_t count = 0;
    uint32_t offset = 0;
    hysteresis_counters udp_counters = {};
    hysteresis_counters phy_counters = {};
    rate_sample current = {0, 0};
    rate_sample reported = {0, 0};
    uint64_t reported_at = 0;
};

} // namespace reference
