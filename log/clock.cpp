/*
 * Gives the monotonic time in whole milliseconds, or 0 when the clock fails.
 */
#include "log/log.h"

#include <time.h>

uint64_t debug_time_ms() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}
