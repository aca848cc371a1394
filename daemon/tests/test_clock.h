// The daemon tests' clock, linked in place of the log library's: the monotonic
// clock until a test sets a time of its own.
#pragma once

#include <cstdint>
#include <optional>

// nullopt: the monotonic clock again.
void test_clock_set(std::optional<uint64_t> now_ms);
