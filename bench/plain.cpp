/*
 * Turns a stream of rate samples into occasional path costs. plain_add_sample drives the rest: it
 * stores the sample in the ring, takes a prefiltered mean of each rate, lets the hysteresis decide
 * whether a mean replaces the current rate, and then decides whether a cost is due. Ring, counters
 * and current rates live in plain_record between calls, so plain_record_init must run before the
 * first sample.
 */
#include "bench/plain.h"

#include <climits>
#include <cmath>

namespace {

// Truncation toward zero with the engine's saturation at the int32 range.
int32_t plain_mean(const int32_t *values, int32_t count) {
    if (count <= 0)
        return 0;
    float sum = 0.0f;
    for (int32_t i = 0; i < count; i++)
        sum = sum + static_cast<float>(values[i]);
    float mean = sum / static_cast<float>(count);
    // 2147483648.0f is 2^31, one above INT32_MAX, which a float can not hold exactly. Casting a
    // float outside the int32 range is undefined, so both ends are caught before the cast.
    if (mean >= 2147483648.0f)
        return INT32_MAX;
    if (mean < -2147483648.0f)
        return INT32_MIN;
    return static_cast<int32_t>(mean);
}

int32_t plain_prefiltered_mean(const int32_t *values, int32_t count) {
    int32_t selected[PLAIN_RING_SIZE] = {};
    int32_t selected_count = 0;
    plain_prefilter(values, count, selected, &selected_count);
    return plain_mean(selected, selected_count);
}

} // namespace

void plain_record_init(plain_record *record, const int32_t limits[INTERFACE_HYSTERESIS_LIMITS]) {
    *record = {};
    for (int j = 0; j < INTERFACE_HYSTERESIS_LIMITS; j++)
        record->limits[j] = limits[j];
}

// Rates fall into buckets of 20: 500 gives 50000 / 26 = 1923. Above 4083 the cost stays at 243,
// that of the last bucket (50000 / 205), so each result is one of the 205 costs plain_hysteresis
// searches.
int32_t plain_cost(int32_t rate) {
    if (rate < 0)
        return 50000;
    if (rate > 4083)
        return 243;
    return 50000 / (rate / 20 + 1);
}

void plain_prefilter(const int32_t *values, int32_t count, int32_t *selected,
                     int32_t *selected_count) {
    // Keeps the division by n away from zero; plain_mean then turns the empty selection into 0.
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
        float d = static_cast<float>(values[i]) - mean;
        squares = squares + d * d;
    }
    float deviation = sqrtf(squares / n);

    const float widths[2] = {0.1f * deviation, deviation};
    for (float width : widths) {
        float lower = mean - width;
        float upper = mean + width;
        int32_t found = 0;
        for (int32_t i = 0; i < count; i++) {
            float v = static_cast<float>(values[i]);
            // With equal values the deviation is 0 and nothing lies strictly inside either band,
            // so the copy of all values at the end applies.
            if (v > lower && v < upper)
                selected[found++] = values[i];
        }
        // A band counts only with at least 11 values; otherwise the next pass overwrites
        // `selected` from its start.
        if (found > 10) {
            *selected_count = found;
            return;
        }
    }
    for (int32_t i = 0; i < count; i++)
        selected[i] = values[i];
    *selected_count = count;
}

// Each rate is filtered by itself, so the two means may rest on different samples of the ring.
void plain_mean_prefilter(const plain_record *record, rate_sample *mean) {
    int32_t count = static_cast<int32_t>(record->count);
    int32_t values[PLAIN_RING_SIZE] = {};
    for (int32_t i = 0; i < count; i++)
        values[i] = record->ring[i].phyrate;
    mean->phyrate = plain_prefiltered_mean(values, count);
    for (int32_t i = 0; i < count; i++)
        values[i] = record->ring[i].udprate;
    mean->udprate = plain_prefiltered_mean(values, count);
}

int plain_hysteresis(int32_t previous_cost, int32_t new_cost,
                     int32_t counters[INTERFACE_HYSTERESIS_COUNTERS],
                     const int32_t limits[INTERFACE_HYSTERESIS_LIMITS]) {
    int previous = -1;
    int next = -1;
    for (int k = 0; k < 205; k++) {
        int32_t cost = 50000 / (k + 1);
        if (cost == previous_cost)
            previous = k;
        if (cost == new_cost)
            next = k;
        if (previous >= 0 && next >= 0)
            break;
    }

    // Positive when the rate fell, as a lower bucket has a higher cost.
    int step = previous - next;
    // A drop into the lowest bucket counts as a full step of 4, so even a move from bucket 1 to 0
    // raises all four counters.
    if (next == 0 && previous > 0)
        step = 4;
    // A cost outside the table counts as no movement.
    if (previous < 0 || next < 0)
        step = 0;
    // Counter j counts consecutive moves of more than j buckets in one direction. From bucket 25
    // to 23 the step is 2: counters 0 and 1 rise, 2 and 3 restart, and the opposite four are
    // cleared. A step of 0 clears all eight.
    for (int j = 0; j < 4; j++) {
        int32_t *up = step > 0 ? &counters[j] : &counters[4 + j];
        int32_t *other = step > 0 ? &counters[4 + j] : &counters[j];
        int magnitude = step > 0 ? step : -step;
        *up = magnitude > j ? (*up == INT32_MAX ? INT32_MAX : *up + 1) : 0;
        *other = 0;
    }
    for (int j = 0; j < 4; j++) {
        if (counters[j] >= limits[j] || counters[4 + j] >= limits[j]) {
            for (int i = 0; i < 8; i++)
                counters[i] = 0;
            return 1;
        }
    }
    return 0;
}

int plain_add_sample(plain_record *record, rate_sample sample, uint64_t now, int32_t *cost) {
    record->ring[record->offset] = sample;
    // The slot written next; once the ring is full it holds the oldest sample.
    record->offset = (record->offset + 1) % PLAIN_RING_SIZE;
    if (record->count < PLAIN_RING_SIZE)
        record->count++;

    rate_sample mean = {0, 0};
    bool valid = false;
    if (record->count >= PLAIN_MINIMUM) {
        plain_mean_prefilter(record, &mean);
        valid = mean.udprate != -1 && mean.phyrate != -1;
    }
    if (!valid) {
        record->current = {0, 0};
    } else {
        if (plain_hysteresis(plain_cost(record->current.udprate), plain_cost(mean.udprate),
                             record->udp_counters, record->limits))
            record->current.udprate = mean.udprate;
        if (plain_hysteresis(plain_cost(record->current.phyrate), plain_cost(mean.phyrate),
                             record->phy_counters, record->limits))
            record->current.phyrate = mean.phyrate;
        if (record->current.udprate == -1 || record->current.phyrate == -1)
            record->current = {0, 0};
    }

    // The first test catches a clock that went back, where the unsigned difference would wrap. A
    // change of the PHY rate alone makes nothing due.
    bool due = now < record->reported_at || now - record->reported_at >= 600000 ||
               record->reported.udprate == -1 || record->reported.phyrate == -1 ||
               record->current.udprate != record->reported.udprate;
    if (!due)
        return 0;
    record->reported = record->current;
    record->reported_at = now;
    *cost = plain_cost(record->current.udprate);
    return 1;
}
