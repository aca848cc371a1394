// A clock that the engine tests set by hand. fake_clock.cpp defines
// debug_time_ms() on top of it and is linked in place of trelmo_clock.
#pragma once

#include <cstdint>

void engine_clock_set(uint64_t now_ms);
uint64_t engine_clock_get();
