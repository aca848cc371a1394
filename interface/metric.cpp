// Sample prefilter, means and cost hysteresis.
//
// All filter and mean arithmetic is single precision with every step rounded
// to float: no double intermediates, so that x86-64 (SSE) and 32-bit ARM
// (VFP) produce the same bits. The build turns off contraction into fused
// multiply-add.
#include "interface/interface.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "debug/debug.h"

namespace {

constexpr const char *MODULE = "interface";
constexpr const char *SOURCE = "interface";

constexpr int32_t COST_MAX = 50000;
constexpr int32_t RATE_PER_BUCKET = 20;
constexpr int32_t RATE_TOP = 4083;
constexpr int32_t BUCKETS = 205;
constexpr int32_t NO_BUCKET = -1;
// Both bands must select more than this many values to be used.
constexpr int32_t BAND_MINIMUM = 10;
// A fall to bucket 0 from any other bucket counts as a step of this size.
constexpr int32_t FALL_TO_ZERO_STEP = 4;

constexpr std::array<int32_t, BUCKETS> make_bucket_costs() {
    std::array<int32_t, BUCKETS> costs{};
    for (int32_t k = 0; k < BUCKETS; k++)
        costs[k] = COST_MAX / (k + 1);
    return costs;
}

constexpr std::array<int32_t, BUCKETS> BUCKET_COSTS = make_bucket_costs();
static_assert(BUCKET_COSTS[0] == 50000 && BUCKET_COSTS[1] == 25000 && BUCKET_COSTS[4] == 10000);
static_assert(BUCKET_COSTS[203] == 245 && BUCKET_COSTS[204] == 243);
// metric_cost() never leaves the table: its top rate maps to the last bucket.
static_assert(RATE_TOP / RATE_PER_BUCKET == BUCKETS - 1);

constexpr bool bucket_costs_strictly_fall() {
    for (int32_t k = 1; k < BUCKETS; k++)
        if (BUCKET_COSTS[k] >= BUCKET_COSTS[k - 1])
            return false;
    return true;
}
static_assert(bucket_costs_strictly_fall(), "every cost has at most one bucket");

// The bucket k with 50000 / (k + 1) == cost, or NO_BUCKET. For a cost c of
// the table, k + 1 <= 50000 / c < k + 2 holds, so the candidate 50000 / c - 1
// or one of its neighbours is the bucket if there is one.
int32_t cost_bucket(int32_t cost) {
    if (cost < BUCKET_COSTS[BUCKETS - 1] || cost > BUCKET_COSTS[0])
        return NO_BUCKET;
    int32_t candidate = COST_MAX / cost - 1;
    for (int32_t k = candidate - 1; k <= candidate + 1; k++) {
        if (k >= 0 && k < BUCKETS && BUCKET_COSTS[k] == cost)
            return k;
    }
    return NO_BUCKET;
}

void clear_counters(int32_t counters[INTERFACE_HYSTERESIS_COUNTERS]) {
    for (int i = 0; i < INTERFACE_HYSTERESIS_COUNTERS; i++)
        counters[i] = 0;
}

// Counters are plain int32 input: saturate rather than overflow.
int32_t counter_advance(int32_t counter) {
    return counter < INT32_MAX ? counter + 1 : counter;
}

// Advances counters group[0..3] for a step of `step` > 0 buckets and clears
// the other group: a larger step also feeds the counters of smaller ones.
void advance_group(int32_t *group, int32_t *other, int32_t step) {
    for (int j = 0; j < INTERFACE_HYSTERESIS_LIMITS; j++) {
        group[j] = step > j ? counter_advance(group[j]) : 0;
        other[j] = 0;
    }
}

bool limit_reached(const int32_t counters[INTERFACE_HYSTERESIS_COUNTERS],
                   const int32_t limits[INTERFACE_HYSTERESIS_LIMITS]) {
    for (int j = 0; j < INTERFACE_HYSTERESIS_LIMITS; j++) {
        if (counters[j] >= limits[j] || counters[INTERFACE_HYSTERESIS_LIMITS + j] >= limits[j])
            return true;
    }
    return false;
}

// Appends the values strictly inside (lower, upper) and returns their number.
int32_t select_band(const int32_t *values, int32_t count, float lower, float upper,
                    int32_t *selected) {
    int32_t n = 0;
    for (int32_t i = 0; i < count; i++) {
        float v = static_cast<float>(values[i]);
        if (v > lower && v < upper)
            selected[n++] = values[i];
    }
    return n;
}

// A float mean back to int32, truncating toward zero. A mean that rounding
// carried beyond the int32 range saturates instead of being undefined (and
// different between x86 and ARM).
int32_t mean_to_int(float mean) {
    constexpr float TWO_POW_31 = 2147483648.0f;
    if (mean >= TWO_POW_31)
        return INT32_MAX;
    if (mean < -TWO_POW_31)
        return INT32_MIN;
    return static_cast<int32_t>(mean);
}

int32_t mean_of(const int32_t *values, int32_t count) {
    if (count <= 0)
        return 0;
    float sum = 0.0f;
    for (int32_t i = 0; i < count; i++)
        sum = sum + static_cast<float>(values[i]);
    float mean = sum / static_cast<float>(count);
    return mean_to_int(mean);
}

int32_t prefiltered_mean(int32_t *values, int32_t *selected, int32_t count) {
    int32_t selected_count = 0;
    metric_prefilter(values, count, selected, &selected_count);
    return mean_of(selected, selected_count);
}

} // namespace

int32_t metric_cost(int32_t rate) {
    if (rate < 0)
        return COST_MAX;
    if (rate > RATE_TOP)
        return BUCKET_COSTS[BUCKETS - 1];
    return COST_MAX / (rate / RATE_PER_BUCKET + 1);
}

void metric_prefilter(const int32_t *values, int32_t count, int32_t *selected,
                      int32_t *selected_count) {
    if (count <= 0) {
        *selected_count = count;
        return;
    }

    float n = static_cast<float>(count);
    float sum = 0.0f;
    for (int32_t i = 0; i < count; i++)
        sum = sum + static_cast<float>(values[i]);
    float mean = sum / n;

    float squares = 0.0f;
    for (int32_t i = 0; i < count; i++) {
        float difference = static_cast<float>(values[i]) - mean;
        float square = difference * difference;
        squares = squares + square;
    }
    float variance = squares / n;
    float deviation = sqrtf(variance);

    float narrow = 0.1f * deviation;
    int32_t found = select_band(values, count, mean - narrow, mean + narrow, selected);
    if (found > BAND_MINIMUM) {
        *selected_count = found;
        return;
    }

    found = select_band(values, count, mean - deviation, mean + deviation, selected);
    if (found > BAND_MINIMUM) {
        *selected_count = found;
        return;
    }

    for (int32_t i = 0; i < count; i++)
        selected[i] = values[i];
    *selected_count = count;
}

int metric_calculate_mean_prefilter(const interface_record *record, rate_sample *mean) {
    int32_t count = static_cast<int32_t>(record->samples_count);
    // At least one element, so that an empty ring is not mistaken for a
    // failed allocation.
    size_t elements = count > 0 ? static_cast<size_t>(count) : 1;

    c_ptr<int32_t> values(static_cast<int32_t *>(std::malloc(elements * sizeof(int32_t))));
    if (!values) {
        debug_print(MODULE, DEBUG_LEVEL_ERROR, SOURCE, __LINE__, "metric_calculate_mean_prefilter",
                    "can not allocate memory");
        return -1;
    }
    c_ptr<int32_t> selected(static_cast<int32_t *>(std::calloc(elements, sizeof(int32_t))));
    if (!selected) {
        debug_print(MODULE, DEBUG_LEVEL_ERROR, SOURCE, __LINE__, "metric_calculate_mean_prefilter",
                    "can not allocate memory");
        return -1;
    }

    const rate_sample *samples = record->samples.get();
    for (int32_t i = 0; i < count; i++)
        values.get()[i] = samples[i].phyrate;
    int32_t phyrate = prefiltered_mean(values.get(), selected.get(), count);

    for (int32_t i = 0; i < count; i++)
        values.get()[i] = samples[i].udprate;
    int32_t udprate = prefiltered_mean(values.get(), selected.get(), count);

    mean->udprate = udprate;
    mean->phyrate = phyrate;
    return 0;
}

int metric_hysteresis(int32_t previous_cost, int32_t new_cost,
                      int32_t counters[INTERFACE_HYSTERESIS_COUNTERS],
                      const interfaces_options *options) {
    int32_t previous = cost_bucket(previous_cost);
    int32_t next = cost_bucket(new_cost);

    int32_t *falling = counters;
    int32_t *rising = counters + INTERFACE_HYSTERESIS_LIMITS;
    if (previous == NO_BUCKET || next == NO_BUCKET) {
        clear_counters(counters);
    } else {
        int32_t step = (next == 0 && previous != 0) ? FALL_TO_ZERO_STEP : previous - next;
        if (step == 0)
            clear_counters(counters);
        else if (step > 0)
            advance_group(falling, rising, step);
        else
            advance_group(rising, falling, -step);
    }

    // Also after a clear: a limit of 0 or less accepts every call.
    if (limit_reached(counters, options->hysteresis_limits)) {
        clear_counters(counters);
        return 1;
    }
    return 0;
}
