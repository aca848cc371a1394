/*
 * Supplies debug_time_ms from the value a test has fixed or, while none is fixed, from the
 * monotonic clock in whole milliseconds.
 */
#include "daemon/tests/test_clock.h"

#include <time.h>

#include "log/log.h"

namespace {

std::optional<uint64_t> fixed;

} // namespace

void test_clock_set(std::optional<uint64_t> now_ms) {
    fixed = now_ms;
}

uint64_t debug_time_ms() {
    if (fixed)
        return *fixed;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}
