/*
 * Turns sampled rates into a cost that changes slowly. Record::add stores a sample in a ring,
 * forms a prefiltered mean of each rate, and lets hysteresis decide whether that mean replaces the
 * current rate. The UDP and PHY rates are judged separately, each with its own counters, but only
 * the UDP rate yields the reported cost.
 */
#include "interface/reference/reference.h"

#include <climits>
#include <cmath>

namespace reference {

int32_t cost(int32_t rate) {
    if (rate < 0)
        return 50000;
    // The cap keeps results within the 205 costs hysteresis scans: 4083 / 20 + 1 is 205, and 50000
    // / 205 is 243.
    if (rate > 4083)
        return 243;
    return 50000 / (rate / 20 + 1);
}

std::vector<int32_t> prefilter(const std::vector<int32_t> &values) {
    if (values.empty())
        return {};
    float n = (float)values.size();
    float sum = 0.0f;
    for (int32_t v : values)
        sum += (float)v;
    float mean = sum / n;
    float squares = 0.0f;
    for (int32_t v : values) {
        float d = (float)v - mean;
        squares += d * d;
    }
    float deviation = sqrtf(squares / n);

    float widths[2] = {0.1f * deviation, deviation};
    for (float width : widths) {
        float lower = mean - width;
        float upper = mean + width;
        std::vector<int32_t> band;
        for (int32_t v : values) {
            if ((float)v > lower && (float)v < upper)
                band.push_back(v);
        }
        // A band needs at least 11 values. Equal values give zero deviation, so both strict bands
        // are empty and the whole input is returned.
        if (band.size() > 10)
            return band;
    }
    return values;
}

int32_t prefiltered_mean(const std::vector<int32_t> &values) {
    std::vector<int32_t> selected = prefilter(values);
    if (selected.empty())
        return 0;
    float sum = 0.0f;
    for (int32_t v : selected)
        sum += (float)v;
    float mean = sum / (float)selected.size();
    // INT32_MAX has no exact float, so the bound is 2^31; converting a float that large to int32_t
    // would be undefined.
    if (mean >= 2147483648.0f)
        return INT32_MAX;
    if (mean < -2147483648.0f)
        return INT32_MIN;
    return (int32_t)mean;
}

int hysteresis(int32_t previous_cost, int32_t new_cost, hysteresis_counters &counters,
               const hysteresis_limits &limits) {
    int previous = -1;
    int next = -1;
    for (int k = 0; k <= 204; k++) {
        int32_t q = 50000 / (k + 1);
        if (q == previous_cost)
            previous = k;
        if (q == new_cost)
            next = k;
        if (previous >= 0 && next >= 0)
            break;
    }

    if (previous < 0 || next < 0) {
        for (int i = 0; i < 8; i++)
            counters[i] = 0;
    } else {
        // Positive means a lower rate and uses counters 0 to 3; negative uses 4 to 7. Going from
        // rate 0 to 98 is bucket 0 to 4, so d is -4 and all four upward counters advance.
        int d = previous - next;
        // A fall to bucket 0 counts as the widest move, even from bucket 1, so every limit can
        // accept it.
        if (next == 0 && previous != 0)
            d = 4;
        if (d == 0) {
            for (int i = 0; i < 8; i++)
                counters[i] = 0;
        } else if (d > 0) {
            for (int j = 0; j < 4; j++) {
                if (d > j)
                    counters[j] = counters[j] == INT32_MAX ? INT32_MAX : counters[j] + 1;
                else
                    counters[j] = 0;
                counters[4 + j] = 0;
            }
        } else {
            for (int j = 0; j < 4; j++) {
                if (-d > j)
                    counters[4 + j] =
                        counters[4 + j] == INT32_MAX ? INT32_MAX : counters[4 + j] + 1;
                else
                    counters[4 + j] = 0;
                counters[j] = 0;
            }
        }
    }

    for (int j = 0; j < 4; j++) {
        // A limit of 0 accepts at once, even when the costs are equal.
        if (counters[j] >= limits[j] || counters[4 + j] >= limits[j]) {
            for (int i = 0; i < 8; i++)
                counters[i] = 0;
            return 1;
        }
    }
    return 0;
}

// A zero size becomes 1, since add takes the offset modulo size. The ring is built from the
// adjusted member, which must stay declared before it.
Record::Record(uint32_t size_, uint32_t minimum_, const hysteresis_limits &limits_)
    : size(size_ == 0 ? 1 : size_), minimum(minimum_), limits(limits_), ring(size) {}

bool Record::add(rate_sample sample, uint64_t now, int32_t *update_cost) {
    ring[offset] = sample;
    offset = (offset + 1) % size;
    if (count < size)
        count++;

    bool means_valid = false;
    rate_sample mean = {0, 0};
    if (count >= minimum) {
        std::vector<int32_t> phy;
        std::vector<int32_t> udp;
        for (uint32_t i = 0; i < count; i++) {
            phy.push_back(ring[i].phyrate);
            udp.push_back(ring[i].udprate);
        }
        mean.phyrate = prefiltered_mean(phy);
        mean.udprate = prefiltered_mean(udp);
        means_valid = mean.udprate != -1 && mean.phyrate != -1;
    }
    if (!means_valid) {
        current = {0, 0};
    } else {
        // Costs are compared, not rates: a mean of 90 never replaces 98, as both cost 10000.
        if (hysteresis(cost(current.udprate), cost(mean.udprate), udp_counters, limits))
            current.udprate = mean.udprate;
        if (hysteresis(cost(current.phyrate), cost(mean.phyrate), phy_counters, limits))
            current.phyrate = mean.phyrate;
        if (current.udprate == -1 || current.phyrate == -1)
            current = {0, 0};
    }

    // The first test catches a clock that went back, where the unsigned subtraction would wrap.
    const bool overdue = now < reported_at || now - reported_at >= 600000;
    const bool never_reported = reported.udprate == -1 || reported.phyrate == -1;
    const bool due = overdue || never_reported || current.udprate != reported.udprate;
    if (!due)
        return false;

    reported = current;
    reported_at = now;
    *update_cost = cost(current.udprate);
    return true;
}

// Ring, counters and current stay; the -1 makes the next add report whatever the clock says.
void Record::invalid() {
    reported = {-1, -1};
}

} // namespace reference
