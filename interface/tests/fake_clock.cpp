/*
 * Keeps one time, zero until set, that debug_time_ms() returns without advancing.
 */
#include "interface/tests/engine_clock.h"

#include "debug/debug.h"

namespace {

uint64_t now;

} // namespace

void engine_clock_set(uint64_t now_ms) {
    now = now_ms;
}

uint64_t engine_clock_get() {
    return now;
}

uint64_t debug_time_ms() {
    return now;
}
