// Sample prefilter, means and cost hysteresis.
//
// All filter and mean arithmetic is single precision with every step rounded
// to float: no double intermediates, so that x86-64 (SSE) and 32-bit ARM
// (VFP) produce the same bits. The build turns off contraction into fused
// multiply-add.
#include "interface/interface.h"

#include <array>
#include <climits>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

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

void clear_counters(hysteresis_counters &counters) {
    counters.fill(0);
}

// Counters are plain int32 input: saturate rather than overflow.
int32_t counter_advance(int32_t counter) {
    return counter < INT32_MAX ? counter + 1 : counter;
}

// Advances counters group[0..3] for a step of `step` > 0 buckets and clears
// the other group: a larger step also feeds the counters of smaller ones.
void advance_group(int32_t *group, int32_t *other, int32_t step) {
    for (int32_t j = 0; j < static_cast<int32_t>(INTERFACE_HYSTERESIS_LIMITS); j++) {
        group[j] = step > j ? counter_advance(group[j]) : 0;
        other[j] = 0;
    }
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

// Two and four float or int32 lanes. Two lists are worked on together: the
// mean and deviation in lanes {list 0, list 1}, the bands in lanes {list 0
// narrow, list 0 wide, list 1 narrow, list 1 wide}. Each lane is one scalar
// computation, in the same order and with the same IEEE single-precision
// rounding as the plain loops (SSE on x86; on 32-bit ARM without NEON the
// compiler takes the lanes one by one on VFP).
using f2 = float __attribute__((vector_size(8)));
using f4 = float __attribute__((vector_size(16)));
using i4 = int32_t __attribute__((vector_size(16)));
static_assert(sizeof(f2) == 2 * sizeof(float) && sizeof(f4) == 4 * sizeof(float) &&
              sizeof(i4) == 4 * sizeof(int32_t));

constexpr size_t LIST_LANES = 2;

// Some counter j or 4 + j at or above limit j: both groups at once, as four
// lanes each, without a branch per counter.
bool limit_reached(const hysteresis_counters &counters, const hysteresis_limits &limits) {
    i4 falling;
    i4 rising;
    i4 limit;
    static_assert(sizeof falling + sizeof rising == sizeof counters &&
                  sizeof limit == sizeof limits);
    std::memcpy(&falling, counters.data(), sizeof falling);
    std::memcpy(&rising, counters.data() + INTERFACE_HYSTERESIS_LIMITS, sizeof rising);
    std::memcpy(&limit, limits.data(), sizeof limit);
    const i4 reached = (falling >= limit) | (rising >= limit);
    uint64_t halves[2];
    std::memcpy(halves, &reached, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// The two bands of two lists: bounds, and the number and sum of the values
// strictly inside them.
struct bands {
    f4 average;
    f4 lower;
    f4 upper;
    i4 count;
    f4 sum;
};

// Where the four lanes are one SIMD instruction (SSE), the passes are
// unrolled to save the loop's own instructions; without SIMD (32-bit ARM's
// VFP takes the lanes one by one) unrolling only grows the code.
#if defined(__SSE2__) && !defined(__OPTIMIZE_SIZE__)
#define PASS_UNROLL _Pragma("GCC unroll 4")
#else
#define PASS_UNROLL
#endif

// {a, b} as {a, a, b, b}: each list's value once for each of its bands.
f4 band_lanes(f2 v) {
    return __builtin_shufflevector(v, v, 0, 0, 1, 1);
}

// Every pass visits the values in array order; load(i) gives value i of
// both lists as {list 0, list 1}. Unrolling keeps that order: each lane is
// still one chain of additions.
template <class Load>
bands prefilter_bands(const Load &load, int32_t count) {
    float n = static_cast<float>(count);
    const f2 divisor = {n, n};
    f2 sum = {};
    PASS_UNROLL
    for (int32_t i = 0; i < count; i++)
        sum = sum + load(i);
    const f2 average = sum / divisor;

    f2 squares = {};
    PASS_UNROLL
    for (int32_t i = 0; i < count; i++) {
        f2 difference = load(i) - average;
        f2 square = difference * difference;
        squares = squares + square;
    }
    f2 variance = squares / divisor;
    float deviation0 = sqrtf(variance[0]);
    float deviation1 = sqrtf(variance[1]);
    const f4 width = {0.1f * deviation0, deviation0, 0.1f * deviation1, deviation1};
    bands b{};
    b.average = band_lanes(average);
    b.lower = b.average - width;
    b.upper = b.average + width;

    // No branch per value: values near a band's edges come and go from cycle
    // to cycle, which no branch predictor follows. A value outside adds the
    // bits of +0.0f, which leave the sum as it is (a sum of int32 values
    // that starts at +0.0f is never -0.0f), so each sum is the one of the
    // kept values alone, in array order.
    PASS_UNROLL
    for (int32_t i = 0; i < count; i++) {
        f4 v = band_lanes(load(i));
        i4 in = (v > b.lower) & (v < b.upper);
        b.count = b.count - in;
        b.sum = b.sum + reinterpret_cast<f4>(in & reinterpret_cast<i4>(v));
    }
    return b;
}

// The lane of the band that list `list` uses, or -1 when neither band keeps
// enough values and the list is used whole.
int chosen_lane(const bands &b, size_t list) {
    int narrow = static_cast<int>(list * LIST_LANES);
    if (b.count[narrow] > BAND_MINIMUM)
        return narrow;
    if (b.count[narrow + 1] > BAND_MINIMUM)
        return narrow + 1;
    return -1;
}

// The mean of the values list `list` keeps.
int32_t chosen_mean(const bands &b, size_t list) {
    int lane = chosen_lane(b, list);
    if (lane < 0)
        return mean_to_int(b.average[list * LIST_LANES]);
    return mean_to_int(b.sum[lane] / static_cast<float>(b.count[lane]));
}

} // namespace

int32_t metric_cost(int32_t rate) {
    if (rate < 0)
        return COST_MAX;
    if (rate > RATE_TOP)
        return BUCKET_COSTS[BUCKETS - 1];
    // The table holds 50000 / (k + 1) for every bucket k = rate / 20, and a
    // division by a constant is a multiplication, not a division.
    return BUCKET_COSTS[rate / RATE_PER_BUCKET];
}

size_t metric_prefilter(std::span<const int32_t> values, std::span<int32_t> selected) {
    const int32_t count = static_cast<int32_t>(values.size());
    if (count == 0)
        return 0;
    auto load = [values](int32_t i) {
        float v = static_cast<float>(values[i]);
        return f2{v, v};
    };
    bands b = prefilter_bands(load, count);
    int lane = chosen_lane(b, 0);
    if (lane < 0) {
        std::copy(values.begin(), values.end(), selected.begin());
        return values.size();
    }
    // Each value is written, and the next one over it unless it is kept: the
    // writes stay within the first i + 1 slots of the room.
    float lower = b.lower[lane];
    float upper = b.upper[lane];
    size_t kept = 0;
    for (int32_t v : values) {
        float f = static_cast<float>(v);
        selected[kept] = v;
        kept += static_cast<size_t>(f > lower) & static_cast<size_t>(f < upper);
    }
    return kept;
}

ring_slot interface_record::slot_of(rate_sample sample) {
    return {static_cast<float>(sample.phyrate), static_cast<float>(sample.udprate)};
}

rate_sample interface_record::sample_at(uint32_t slot) const {
    return {static_cast<int32_t>(samples[slot].udprate),
            static_cast<int32_t>(samples[slot].phyrate)};
}

rate_sample metric_calculate_mean_prefilter(const interface_record &record) {
    const int32_t count = static_cast<int32_t>(record.samples_count);
    if (count <= 0)
        return {0, 0};

    // List 0 the phyrates, list 1 the udprates, both in slot order.
    static_assert(sizeof(ring_slot) == sizeof(f2) && offsetof(ring_slot, udprate) == sizeof(float));
    const ring_slot *slots = record.samples.data();
    // Read in place: a vector type declared to alias the slot's floats.
    using f2_of_slot = float __attribute__((vector_size(8), may_alias, aligned(alignof(float))));
    auto load = [slots](int32_t i) -> f2 {
        return *reinterpret_cast<const f2_of_slot *>(&slots[i]);
    };
    bands b = prefilter_bands(load, count);
    return {.udprate = chosen_mean(b, 1), .phyrate = chosen_mean(b, 0)};
}

namespace {

// The hysteresis on the buckets of two costs; NO_BUCKET for a cost that has none.
bool hysteresis_of_buckets(int32_t previous, int32_t next, hysteresis_counters &counters,
                           const hysteresis_limits &limits) {
    int32_t *falling = counters.data();
    int32_t *rising = counters.data() + INTERFACE_HYSTERESIS_LIMITS;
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
    if (limit_reached(counters, limits)) {
        clear_counters(counters);
        return true;
    }
    return false;
}

// The bucket of metric_cost(rate), without the cost.
int32_t rate_bucket(int32_t rate) {
    if (rate < 0)
        return 0;
    if (rate > RATE_TOP)
        return BUCKETS - 1;
    return rate / RATE_PER_BUCKET;
}

} // namespace

bool metric_hysteresis(int32_t previous_cost, int32_t new_cost, hysteresis_counters &counters,
                       const hysteresis_limits &limits) {
    return hysteresis_of_buckets(cost_bucket(previous_cost), cost_bucket(new_cost), counters,
                                 limits);
}

bool metric_rate_hysteresis(int32_t previous_rate, int32_t new_rate, hysteresis_counters &counters,
                            const hysteresis_limits &limits) {
    return hysteresis_of_buckets(rate_bucket(previous_rate), rate_bucket(new_rate), counters,
                                 limits);
}
