/*
 * Checks the steps from measured rates to an accepted cost: mapping a rate to a cost, selecting
 * samples near their mean, averaging what was selected, and counting cost changes until a limit is
 * reached. Tables of cases carry expected results worked out by hand. Selection, means and
 * hysteresis are also compared with the models in reference, so a mismatch shows whether the
 * engine departs from the table, the model or both. The helpers build value lists and sample
 * rings, and guard the output array against writes past its end.
 */
#include "interface/interface.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "interface/reference/reference.h"

namespace {

// Expands runs of {value, times} into one flat list in the order given: {{400, 1}, {500, 10}}
// becomes one 400 followed by ten 500s.
std::vector<int32_t> repeat(std::initializer_list<std::pair<int32_t, int>> runs) {
    std::vector<int32_t> values;
    for (auto [value, times] : runs)
        values.insert(values.end(), times, value);
    return values;
}

// The order matters: l0 is the limit for steps of at least one bucket and l3 the one for steps of
// at least four, for falling and rising rates alike.
hysteresis_limits limits_options(int32_t l0, int32_t l1, int32_t l2, int32_t l3) {
    return {l0, l1, l2, l3};
}

TEST(MetricCost, MapsRatesToBucketCosts) {
    struct Case {
        int32_t rate;
        int32_t cost;
    };
    // The expected costs follow 50000 / (rate / 20 + 1) in integer division. Rate 39 is in bucket
    // 1 and costs 50000 / 2 = 25000. Buckets end at 204, reached at rate 4080, so higher rates
    // stay at 50000 / 205 = 243; negative rates cost the same as bucket 0. No bucket costs 244,
    // because bucket 203 gives 245.
    constexpr std::array cases{
        Case{INT32_MIN, 50000}, Case{-2, 50000}, Case{-1, 50000}, Case{0, 50000},
        Case{19, 50000},        Case{20, 25000}, Case{39, 25000}, Case{40, 16666},
        Case{80, 10000},        Case{99, 10000}, Case{999, 1000}, Case{4079, 245},
        Case{4080, 243},        Case{4083, 243}, Case{4084, 243}, Case{4803000, 243},
        Case{INT32_MAX, 243},
    };
    for (const Case &c : cases)
        EXPECT_EQ(metric_cost(c.rate), c.cost) << "rate " << c.rate;
}

// Runs the prefilter with a guarded output array.
std::vector<int32_t> prefilter(const std::vector<int32_t> &values) {
    std::vector<int32_t> input = values;
    // One element more than the room handed over: the span passed below leaves it out, so a
    // changed last element reveals a write past the end.
    std::vector<int32_t> output(values.size() + 1, 0x5eed);
    size_t count = metric_prefilter(input, std::span(output).first(values.size()));
    EXPECT_EQ(input, values) << "the input is left as it was";
    EXPECT_EQ(output.back(), 0x5eed) << "nothing is written past the room given";
    // Such a count would take the copy below past the end of output, so the case fails here and
    // the remaining cases still run.
    if (count > values.size()) {
        ADD_FAILURE() << "count " << count << " out of range";
        return {};
    }
    return std::vector<int32_t>(output.begin(), output.begin() + static_cast<ptrdiff_t>(count));
}

TEST(MetricPrefilter, SelectsTheValuesNearTheMean) {
    struct Case {
        const char *what;
        std::vector<int32_t> values;
        std::vector<int32_t> selected;
    };
    // With ten values or fewer no band can select more than 10, so this list and the next come
    // back whole and in order, however far apart the values are.
    std::vector<int32_t> spread = {7, -3, 100000, 0, 42};
    std::vector<int32_t> ten_spread = {1, 1000, 2, 900, 3, 800, 4, 700, 5, 600};
    // The deviation is 0, so both band edges fall on the mean itself and a strict comparison
    // selects nothing.
    std::vector<int32_t> equal = repeat({{777, 31}});
    // 25 of 500 with three of 400 and three of 600 in among them.
    std::vector<int32_t> narrow =
        repeat({{400, 1}, {500, 10}, {600, 2}, {500, 5}, {400, 2}, {600, 1}, {500, 10}});
    // The mean is about 512.9 and the deviation about 70.7. The 500s lie 12.9 below the mean,
    // inside one deviation, while 900 lies 387 above it and drops out.
    std::vector<int32_t> wide = repeat({{500, 15}, {900, 1}, {500, 15}});
    // The mean is about 147.6 and the deviation about 49.9: the 100s are 47.6 away and stay, the
    // 200s are 52.4 away and go. That leaves 11 values, the smallest selection that is used.
    std::vector<int32_t> eleven = repeat({{200, 5}, {100, 11}, {200, 5}});
    // Both bands select exactly 10 values: neither is used.
    std::vector<int32_t> ten_in_bands = repeat({{400, 5}, {500, 10}, {600, 5}});
    // The mean is about 573.7 and the deviation about 449.4, so the band takes the ten 1000s,
    // 426.3 away, and not the 100s, 473.7 away. Ten is one too few, and the whole list is
    // expected.
    std::vector<int32_t> ten_in_wide = repeat({{1000, 10}, {100, 9}});

    // Lists where one rounding step decides. The mean rounds to 62276744 and
    // the deviation's band edges land on 62276720 and 62276768 exactly:
    // strict tests leave out 62276770 and the values on no edge stay.
    std::vector<int32_t> on_edges = {62276764, 62276760, 62276742, 62276728, 62276753,
                                     62276726, 62276770, 62276807, 62276714, 62276760,
                                     62276757, 62276746, 62276742, 62276762};
    std::vector<int32_t> on_edges_selected = {62276764, 62276760, 62276742, 62276728,
                                              62276753, 62276726, 62276760, 62276757,
                                              62276746, 62276742, 62276762};
    // The float sum carries the mean to 96838904, above every value; a wider
    // sum would put it among them and select a band.
    std::vector<int32_t> float_sum = {
        96838875, 96838879, 96838881, 96838885, 96838879, 96838878, 96838889, 96838888, 96838880,
        96838879, 96838876, 96838882, 96838876, 96838881, 96838882, 96838886, 96838878, 96838880,
        96838886, 96838875, 96838879, 96838875, 96838883, 96838886, 96838886, 96838882, 96838881};
    // The single-precision square root of 0.64 puts the upper edge just
    // above 2, so the values of 2 are in the band.
    std::vector<int32_t> float_root = {1, 2, 2, 0, 2, 1, 1, 1, 2, 1, 1, 2, 2,
                                       0, 0, 0, 2, 1, 2, 2, 0, 0, 2, 2, 1};
    // The squares summed in single precision: the band holds only 7.
    std::vector<int32_t> float_squares = {
        66804407, 66804397, 66804367, 66804425, 66804467, 66804490, 66804405, 66804456, 66804387,
        66804449, 66804487, 66804420, 66804369, 66804389, 66804389, 66804477, 66804367};

    const std::vector<Case> cases = {
        {"five values come back whole", spread, spread},
        {"ten values come back whole", ten_spread, ten_spread},
        {"equal values: no strict band selects, all come back", equal, equal},
        {"narrow band", narrow, repeat({{500, 25}})},
        {"wide band after an empty narrow one", wide, repeat({{500, 30}})},
        {"exactly 11 is more than 10", eleven, repeat({{100, 11}})},
        {"10 in both bands falls back to all", ten_in_bands, ten_in_bands},
        {"10 in the wide band falls back to all", ten_in_wide, ten_in_wide},
        {"strict tests at exact band edges", on_edges, on_edges_selected},
        {"mean from a float sum", float_sum, float_sum},
        {"single-precision square root",
         float_root,
         {1, 2, 2, 2, 1, 1, 1, 2, 1, 1, 2, 2, 2, 1, 2, 2, 2, 2, 1}},
        {"squares summed in single precision", float_squares, float_squares},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(prefilter(c.values), c.selected);
        EXPECT_EQ(reference::prefilter(c.values), c.selected) << "the reference model agrees";
    }
}

TEST(MetricPrefilter, EmptyListWritesNothing) {
    int32_t values[1] = {5};
    int32_t output[1] = {0x5eed};
    // The output has room for one value although the input is empty, so a stray write would
    // replace the marker.
    EXPECT_EQ(metric_prefilter(std::span(values).first(0), output), 0u);
    EXPECT_EQ(output[0], 0x5eed);
}

// A record whose ring holds `slots`, of which the first `count` are in use.
struct RingRecord {
    // The ring gets exactly as many slots as are passed in, and all of them are filled, including
    // those from `count` on. A calculation that reads too far therefore picks up known values and
    // gives a different mean.
    RingRecord(const std::vector<rate_sample> &slots, uint32_t count)
        : record(INTERFACE_TYPE_OTHER, "port",
                 {.samples_size = static_cast<uint32_t>(slots.size())}) {
        record.samples_count = count;
        for (size_t i = 0; i < slots.size(); i++)
            record.samples[i] = interface_record::slot_of(slots[i]);
    }
    rate_sample mean() { return metric_calculate_mean_prefilter(record); }
    interface_record record;
};

// Pairs the two lists by index; phyrates must be at least as long as udprates, since only the
// length of udprates bounds the loop.
std::vector<rate_sample> samples(const std::vector<int32_t> &udprates,
                                 const std::vector<int32_t> &phyrates) {
    std::vector<rate_sample> result;
    for (size_t i = 0; i < udprates.size(); i++)
        result.push_back({udprates[i], phyrates[i]});
    return result;
}

TEST(MetricMean, PrefilteredMeansOfBothFields) {
    struct Case {
        const char *what;
        std::vector<int32_t> udprates;
        std::vector<int32_t> phyrates;
        rate_sample mean; // {udprate, phyrate}
    };
    // The two fields are filtered separately: in the first case 900 is dropped from the udprates
    // while all 31 phyrates count. Truncation shows in (9 * 513 + 512) / 10 = 512.9, which becomes
    // 512, and in -5 / 2 = -2.5, which becomes -2. INT32_MAX becomes 2147483648 as a float, one
    // more than an int32_t can hold, hence the saturated result.
    const std::vector<Case> cases = {
        {"outlier dropped by the wide band",
         repeat({{500, 30}, {900, 1}}),
         repeat({{286000, 31}}),
         {500, 286000}},
        {"truncation, not rounding", repeat({{513, 9}, {512, 1}}), repeat({{1, 10}}), {512, 1}},
        {"truncation toward zero", {-3, -2}, {-2, -2}, {-2, -2}},
        // 2^24 + 1 rounds to 2^24 as a float: no wider sum is formed.
        {"single precision", repeat({{4, 11}}), repeat({{16777217, 11}}), {4, 16777216}},
        {"a mean rounded past INT32_MAX saturates",
         repeat({{1, 3}}),
         repeat({{INT32_MAX, 3}}),
         {1, INT32_MAX}},
        {"one sample", {7}, {9}, {7, 9}},
        // Summed in single precision the mean is 96838872, below every value.
        {"float sum of the selected values",
         repeat({{96838875, 8}, {96838890, 2}}),
         repeat({{1, 10}}),
         {96838872, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RingRecord ring(samples(c.udprates, c.phyrates), static_cast<uint32_t>(c.udprates.size()));
        rate_sample mean = ring.mean();
        EXPECT_EQ(mean.udprate, c.mean.udprate);
        EXPECT_EQ(mean.phyrate, c.mean.phyrate);
        // The model takes one plain list, so it is asked once for each field.
        EXPECT_EQ(reference::prefiltered_mean(c.udprates), c.mean.udprate);
        EXPECT_EQ(reference::prefiltered_mean(c.phyrates), c.mean.phyrate);
    }
}

TEST(MetricMean, ReadsOnlyTheSlotsInUse) {
    std::vector<rate_sample> slots =
        samples(repeat({{100, 4}, {9000, 27}}), repeat({{2000, 4}, {-90000, 27}}));
    // Only the first 4 of 31 slots count. Were all of them read, the 9000s would dominate: the
    // mean would be about 7851, the band would keep only them, and the udprate would come out as
    // 9000 instead of 100.
    RingRecord ring(slots, 4);
    rate_sample mean = ring.mean();
    EXPECT_EQ(mean.udprate, 100);
    EXPECT_EQ(mean.phyrate, 2000);
    EXPECT_EQ(ring.record.samples_count, 4u);
    EXPECT_EQ(ring.record.sample_at(4).udprate, 9000) << "the ring is not changed";
}

TEST(MetricMean, EmptyRingGivesZeroMeans) {
    // The single slot holds 5, but the count is 0, so a result of 5 would mean that an unused slot
    // was read.
    RingRecord ring({{5, 5}}, 0);
    rate_sample mean = ring.mean();
    EXPECT_EQ(mean.udprate, 0);
    EXPECT_EQ(mean.phyrate, 0);
}

using Counters = hysteresis_counters;

// Counters 0 to 3 belong to falling rates, where the cost rises, and 4 to 7 to rising ones. A step
// of n buckets advances the first n counters of its group, at most four, and clears all the
// others. From 10000 to 16666 is bucket 4 to bucket 2, so {5, 5, 5, 5} becomes {6, 6, 0, 0}. Once
// a counter reaches its limit the result is 1 and all eight are cleared.
TEST(MetricHysteresis, CountsStepsAndAcceptsAtTheLimits) {
    struct Case {
        const char *what;
        int32_t previous;
        int32_t next;
        Counters before;
        Counters after;
        int result;
    };
    // Bucket costs: 0 50000, 1 25000, 2 16666, 3 12500, 4 10000, 9 5000, 204 243.
    const std::vector<Case> cases = {
        {"equal costs clear", 10000, 10000, {1, 2, 3, 4, 5, 6, 7, 8}, {}, 0},
        {"fall of two buckets", 10000, 16666, {}, {1, 1, 0, 0, 0, 0, 0, 0}, 0},
        {"fall of two ends runs of larger falls",
         10000,
         16666,
         {5, 5, 5, 5, 0, 0, 0, 0},
         {6, 6, 0, 0, 0, 0, 0, 0},
         0},
        {"fall to bucket 0 counts as four", 25000, 50000, {1, 2, 3, 9, 0, 0, 0, 0}, {}, 1},
        {"fall to bucket 0 from bucket 1 advances all four",
         25000,
         50000,
         {},
         {1, 1, 1, 1, 0, 0, 0, 0},
         0},
        {"fall of one bucket reaches 300", 12500, 16666, {299, 0, 0, 0, 0, 0, 0, 0}, {}, 1},
        {"rise of one bucket reaches 300", 16666, 12500, {0, 0, 0, 0, 299, 149, 74, 8}, {}, 1},
        {"rise of one bucket from 0", 50000, 25000, {}, {0, 0, 0, 0, 1, 0, 0, 0}, 0},
        {"rise clears the falling group",
         10000,
         5000,
         {3, 3, 3, 3, 0, 0, 0, 0},
         {0, 0, 0, 0, 1, 1, 1, 1},
         0},
        {"rise of four reaches 10", 50000, 10000, {0, 0, 0, 0, 9, 9, 9, 9}, {}, 1},
        {"fall from the top bucket to 0", 243, 50000, {}, {1, 1, 1, 1, 0, 0, 0, 0}, 0},
        {"from bucket 0 to bucket 0", 50000, 50000, {0, 0, 0, 0, 3, 3, 3, 3}, {}, 0},
        {"new cost without bucket clears", 10000, 244, {5, 5, 5, 5, 5, 5, 5, 5}, {}, 0},
        {"previous cost without bucket clears", 244, 10000, {5, 5, 5, 5, 5, 5, 5, 5}, {}, 0},
        {"negative cost has no bucket", -1, 10000, {5, 0, 0, 0, 0, 0, 0, 0}, {}, 0},
    };
    hysteresis_limits options = limits_options(300, 150, 75, 10);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The call updates the counters in place, so it works on a copy of the table's entry.
        Counters counters = c.before;
        EXPECT_EQ(metric_hysteresis(c.previous, c.next, counters, options), c.result);
        EXPECT_EQ(counters, c.after);
    }
}

// Equal costs, or a cost without a bucket such as 244, clear the counters, yet the limits are
// still tested: a counter of 0 already meets a limit of 0 or -5, and the result is 1.
TEST(MetricHysteresis, LimitOfZeroOrLessAcceptsEveryCall) {
    for (int32_t limit : {0, -5}) {
        hysteresis_limits options = limits_options(300, 150, limit, 10);
        Counters counters = {1, 1, 1, 1, 0, 0, 0, 0};
        EXPECT_EQ(metric_hysteresis(10000, 10000, counters, options), 1);
        EXPECT_EQ(counters, Counters{});
        EXPECT_EQ(metric_hysteresis(244, 10000, counters, options), 1);
    }
}

TEST(MetricHysteresis, CountersSaturateAtInt32Max) {
    hysteresis_limits options = limits_options(INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX);
    // The fall of two buckets advances the first two counters. The first just reaches INT32_MAX;
    // the second is there already and must stay, as one more increment would overflow.
    Counters counters = {INT32_MAX - 1, INT32_MAX, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(metric_hysteresis(10000, 16666, counters, options), 1);
    EXPECT_EQ(counters, Counters{});
}

// Compares metric_hysteresis with the 205-step scan for cost `c` as the
// previous and as the new cost, against costs in and next to c's bucket.
void expect_same_as_scan(int32_t c) {
    // Limits this high are out of reach for counters that start at 1 to 8, so no acceptance clears
    // them and every difference in counting stays visible.
    const hysteresis_limits big = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
    const hysteresis_limits &options = big;

    // The bucket of c if it has one: 16666 gives 50000 / 16666 - 1 = 2. The range test also keeps
    // 0 out of the division; costs outside the range use bucket 100 merely to have some
    // neighbours.
    int32_t k = (c >= 243 && c <= 50000) ? 50000 / c - 1 : 100;
    // The costs of bucket k, of the one above and of the one below, wrapping round at both ends,
    // then the two extreme buckets and 244, which has none. For k = 2 the first three are 16666,
    // 12500 and 25000.
    const int32_t others[] = {
        50000 / (k + 1), 50000 / (k < 204 ? k + 2 : 1), 50000 / (k > 0 ? k : 205), 50000, 243, 244};
    for (int32_t other : others) {
        for (int order = 0; order < 2; order++) {
            int32_t previous = order == 0 ? c : other;
            int32_t next = order == 0 ? other : c;
            // All eight start different and non-zero, so a counter wrongly kept, cleared or
            // advanced shows up in the comparison.
            Counters mine = {1, 2, 3, 4, 5, 6, 7, 8};
            Counters scan = mine;
            int result = metric_hysteresis(previous, next, mine, options);
            int expected = reference::hysteresis(previous, next, scan, big);
            if (result != expected || mine != scan) {
                ADD_FAILURE() << "previous " << previous << ", new " << next;
                // One report per cost is enough; the caller goes on with the next one.
                return;
            }
        }
    }
}

TEST(MetricHysteresis, BucketSearchAgreesWithTheFullScan) {
    // Covers each cost from 243 to 50000, the gaps between bucket costs, and values just outside
    // both ends.
    for (int32_t c = -1; c <= 50001; c++)
        expect_same_as_scan(c);

    const int32_t edges[] = {INT32_MIN, INT32_MIN + 1, -50000, -243,          -2,
                             50002,     65535,         100000, INT32_MAX - 1, INT32_MAX};
    for (int32_t c : edges)
        expect_same_as_scan(c);
    // The fixed seed makes a failure repeatable with the same standard library.
    std::mt19937 random(20240613);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    for (int i = 0; i < 20000; i++)
        expect_same_as_scan(any(random));
}

} // namespace
