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

// The values one band keeps: their number and their sum in array order.
struct band {
    float lower;
    float upper;
    int32_t count;
    float sum;
};

// Both tests are taken, joined without a branch.
int32_t band_holds(const band &b, float v) {
    return static_cast<int32_t>(v > b.lower) & static_cast<int32_t>(v < b.upper);
}

// Adds one value to a band without a branch: the values near a band's edges
// come and go from cycle to cycle, which no branch predictor follows. A value
// outside adds v * 0.0f, a zero, which leaves the sum as it is bit for bit
// (the sum starts at +0.0f and is never -0.0f), so the sum is the one of the
// kept values alone.
void band_add(band &b, float v) {
    int32_t in = band_holds(b, v);
    b.count += in;
    b.sum = b.sum + v * static_cast<float>(in);
}

// The prefilter of L value lists of `count` > 0 values each, all lists in
// the same passes: the sums of each list stay in array order, and the
// lists' chains of dependent float additions run side by side. value(l, i)
// is value i of list l. Writes the selected values of list l to the front of
// selected[l] (the room after them is scratch) and yields their number and
// their mean.
template <size_t L, class Value>
void prefilter_lists(const Value &value, int32_t count, const std::array<int32_t *, L> &selected,
                     std::array<int32_t, L> &selected_count, std::array<int32_t, L> &mean) {
    float n = static_cast<float>(count);
    std::array<float, L> sum{};
    for (int32_t i = 0; i < count; i++) {
#pragma GCC unroll 2
        for (size_t l = 0; l < L; l++)
            sum[l] = sum[l] + static_cast<float>(value(l, i));
    }
    std::array<float, L> average{};
    for (size_t l = 0; l < L; l++)
        average[l] = sum[l] / n;

    std::array<float, L> squares{};
    for (int32_t i = 0; i < count; i++) {
#pragma GCC unroll 2
        for (size_t l = 0; l < L; l++) {
            float difference = static_cast<float>(value(l, i)) - average[l];
            float square = difference * difference;
            squares[l] = squares[l] + square;
        }
    }

    // Both bands in one pass; the wide one is used only when the narrow one
    // keeps too few values.
    std::array<band, L> narrow{};
    std::array<band, L> wide{};
    for (size_t l = 0; l < L; l++) {
        float variance = squares[l] / n;
        float deviation = sqrtf(variance);
        float width = 0.1f * deviation;
        narrow[l] = {average[l] - width, average[l] + width, 0, 0.0f};
        wide[l] = {average[l] - deviation, average[l] + deviation, 0, 0.0f};
    }
    for (int32_t i = 0; i < count; i++) {
#pragma GCC unroll 2
        for (size_t l = 0; l < L; l++) {
            float v = static_cast<float>(value(l, i));
            band_add(narrow[l], v);
            band_add(wide[l], v);
        }
    }

    for (size_t l = 0; l < L; l++) {
        const band *chosen = narrow[l].count > BAND_MINIMUM ? &narrow[l]
                             : wide[l].count > BAND_MINIMUM ? &wide[l]
                                                            : nullptr;
        int32_t *out = selected[l];
        if (!chosen) {
            // All values: their sum is the one the mean was formed from.
            for (int32_t i = 0; i < count; i++)
                out[i] = value(l, i);
            selected_count[l] = count;
            mean[l] = mean_to_int(average[l]);
            continue;
        }
        // Every value is written, the next one over it unless it is kept:
        // at most one slot past the kept ones, and never past value i.
        int32_t kept = 0;
        for (int32_t i = 0; i < count; i++) {
            out[kept] = value(l, i);
            kept += band_holds(*chosen, static_cast<float>(value(l, i)));
        }
        selected_count[l] = kept;
        mean[l] = mean_to_int(chosen->sum / static_cast<float>(chosen->count));
    }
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
    std::array<int32_t, 1> counts{};
    std::array<int32_t, 1> means{};
    prefilter_lists<1>([values](size_t, int32_t i) { return values[i]; }, count, {selected}, counts,
                       means);
    *selected_count = counts[0];
}

int metric_calculate_mean_prefilter(const interface_record *record, rate_sample *mean) {
    int32_t count = static_cast<int32_t>(record->samples_count);
    // At least one element, so that an empty ring is not mistaken for a
    // failed allocation.
    size_t elements = count > 0 ? static_cast<size_t>(count) : 1;

    // The two work arrays take the values that the bands keep, one for the
    // phyrates and one for the udprates, so that both lists are filtered in
    // the same passes over the ring.
    c_ptr<int32_t> phy_selected(static_cast<int32_t *>(std::malloc(elements * sizeof(int32_t))));
    if (!phy_selected) {
        debug_print(MODULE, DEBUG_LEVEL_ERROR, SOURCE, __LINE__, "metric_calculate_mean_prefilter",
                    "can not allocate memory");
        return -1;
    }
    c_ptr<int32_t> udp_selected(static_cast<int32_t *>(std::calloc(elements, sizeof(int32_t))));
    if (!udp_selected) {
        debug_print(MODULE, DEBUG_LEVEL_ERROR, SOURCE, __LINE__, "metric_calculate_mean_prefilter",
                    "can not allocate memory");
        return -1;
    }
    if (count <= 0) {
        *mean = {0, 0};
        return 0;
    }

    const rate_sample *samples = record->samples.get();
    // List 0 the phyrates, list 1 the udprates, both in slot order.
    auto value = [samples](size_t list, int32_t i) {
        return list == 0 ? samples[i].phyrate : samples[i].udprate;
    };
    std::array<int32_t, 2> counts{};
    std::array<int32_t, 2> means{};
    prefilter_lists<2>(value, count, {phy_selected.get(), udp_selected.get()}, counts, means);

    mean->phyrate = means[0];
    mean->udprate = means[1];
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
