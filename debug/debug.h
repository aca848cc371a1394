// The log sink: one levelled log call writing to a rotating log file or to
// standard error and, when configured, to a UDP collector; and the
// monotonic millisecond clock.
#pragma once

#include <cstdint>

enum debug_level : uint32_t {
    DEBUG_LEVEL_ERROR = 1,
    DEBUG_LEVEL_NOTICE = 2,
    DEBUG_LEVEL_INFO = 3,
    DEBUG_LEVEL_DEBUG = 4,
};

// Bytes after which the log file is copied to "<path>.1" and emptied.
constexpr uint32_t DEBUG_FILE_LIMIT = 131072;
// UDP port used by debug_init(..., -1) until another is given.
constexpr int32_t DEBUG_DEFAULT_PORT = 514;

// path: log file, or nullptr for standard error. remote: IPv4 address of a
// UDP collector, or nullptr. port: the collector's port, -1 for the last one
// given (514 at first). Always returns 0.
int debug_init(const char *path, const char *remote, int32_t port);
void debug_close();
int debug_set_level(int32_t level);
int32_t debug_get_level();

void debug_print(const char *module, uint32_t level, const char *file, int32_t line,
                 const char *function, const char *format, ...)
    __attribute__((format(printf, 6, 7)));

// Accounts `written` bytes of the log file and rotates it at the limit.
void debug_circular(uint32_t written);

// Monotonic clock in milliseconds. Defined in its own translation unit
// (debug/clock.cpp, library trelmo_clock) so that tests can link a clock of
// their own in its place.
uint64_t debug_time_ms();
