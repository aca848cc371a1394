// The log sink: one levelled log call writing to a rotating log file or to
// standard error and, when configured, to a UDP collector; and the
// monotonic millisecond clock.
#pragma once

#include <sys/types.h>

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

// The most verbose level written, 2 at first (debug_set_level sets it).
extern int32_t debug_current_level;

// A line of `level` passes the filter: the level is not above the current
// one, both read unsigned, so that -1 lets every line through.
inline bool debug_enabled(uint32_t level) {
    return level <= static_cast<uint32_t>(debug_current_level);
}

// Where the lines of one source file come from: its module and its source
// file as the lines name them. Each file that logs defines one `LOG_SITE`.
struct log_site {
    const char *module;
    const char *source;
};

// One log line from the file's `LOG_SITE`. The level is checked first: a
// filtered line neither formats nor evaluates its arguments.
#define TRELMO_LOG(level, function, ...)                                                           \
    do {                                                                                           \
        if (debug_enabled(level))                                                                  \
            debug_print(LOG_SITE.module, (level), LOG_SITE.source, __LINE__, (function),           \
                        __VA_ARGS__);                                                              \
    } while (0)

void debug_print(const char *module, uint32_t level, const char *file, int32_t line,
                 const char *function, const char *format, ...)
    __attribute__((format(printf, 6, 7)));

// Accounts `written` bytes of the log file and rotates it at the limit.
void debug_circular(uint32_t written);

// How the rotation empties the log file (descriptor, length; 0 or -1 with
// errno, as ftruncate). ftruncate until another is given; nullptr gives
// ftruncate again. Tests give one that fails.
using debug_truncate_fn = int (*)(int fd, off_t length);
void debug_set_truncate(debug_truncate_fn truncate);

// Monotonic clock in milliseconds.
uint64_t debug_time_ms();

// A clock in milliseconds, given to the code that reads one, so that tests
// can give a clock of their own.
class clock_source {
  public:
    virtual uint64_t now_ms() const = 0;

  protected:
    ~clock_source() = default;
};

// debug_time_ms as a clock_source.
class monotonic_clock final : public clock_source {
  public:
    uint64_t now_ms() const override { return debug_time_ms(); }
};
