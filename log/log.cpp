#include "log/log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/c_ptr.h"
#include "platform/unique_fd.h"

extern char **environ;

namespace {

constexpr const char *MODULE = "unknown";
constexpr const char *SOURCE = "debug";

// The system's copy program, by absolute path so that no PATH entry can
// stand in for it.
constexpr const char *COPY_PROGRAM = "/bin/cp";
// A copy of 128 KiB takes milliseconds; one still running after this is
// stuck (a FIFO or a hung file system at "<path>.1") and is killed, so that
// the daemon's loop never waits for it without end.
constexpr int COPY_TIMEOUT_MS = 5000;
// How long a killed copy is waited for before it is left to be reaped later.
constexpr int COPY_KILL_WAIT_MS = 1000;

enum debug_output : uint32_t {
    DEBUG_OUTPUT_FILE = 1,
    DEBUG_OUTPUT_UDP = 2,
};

constexpr size_t PATH_LIMIT = 4095;
constexpr size_t ROTATED_SUFFIX_LEN = 2; // ".1"
constexpr int32_t MESSAGE_MIN_CAPACITY = 100;
// A negative formatting result is an error that more room does not cure on
// this C library; doubling stops here so that it cannot grow without end.
constexpr int32_t MESSAGE_DOUBLING_LIMIT = 1 << 16;

// Indexed by level; index 0 and anything beyond the table is "unknown".
constexpr std::array<const char *, 5> LEVEL_NAMES = {"unknown", "error", "notice", "info", "debug"};
static_assert(LEVEL_NAMES.size() == DEBUG_LEVEL_DEBUG + 1);

using file_ptr = c_owner<FILE, [](FILE *stream) { std::fclose(stream); }>;

struct debug_sink {
    uint32_t outputs = DEBUG_OUTPUT_FILE;
    char path[PATH_LIMIT + 1] = {};
    // Standard error is borrowed, never closed; a log file is owned.
    bool use_stderr = false;
    file_ptr file;
    c_ptr<char> message;
    int32_t capacity = 0;
    uint32_t bytes = 0;
    unique_fd udp;
    sockaddr_in target{};
    int32_t port = DEBUG_DEFAULT_PORT;
    // Set while the log file is being rotated: the rotation's own error
    // lines must not start another one.
    bool rotating = false;
    // The log is not a regular file, which has been said once.
    bool irregular_told = false;
    // A copy that was killed but had not ended yet; reaped when it has.
    pid_t stray_copy = -1;
    debug_truncate_fn truncate = ftruncate;
};

constinit debug_sink sink;

} // namespace

constinit int32_t debug_current_level = DEBUG_LEVEL_NOTICE;

namespace {

// "<path>.1"; the path is at most PATH_LIMIT bytes, so it always fits.
using rotated_path = std::array<char, PATH_LIMIT + ROTATED_SUFFIX_LEN + 1>;

void make_rotated_path(rotated_path &out) {
    std::snprintf(out.data(), out.size(), "%s.1", sink.path);
}

// "/bin/cp <path> <path>.1", as reported when the copy cannot be run.
using command_line =
    std::array<char, sizeof("/bin/cp") + 2 * (PATH_LIMIT + ROTATED_SUFFIX_LEN + 1)>;

const char *level_name(uint32_t level) {
    return level < LEVEL_NAMES.size() ? LEVEL_NAMES[level] : LEVEL_NAMES[0];
}

// Formats into the shared message buffer, growing it as needed. Returns
// false when the message is to be dropped.
__attribute__((format(printf, 1, 0))) bool format_message(const char *format, va_list args) {
    if (sink.capacity < MESSAGE_MIN_CAPACITY) {
        sink.message.reset(static_cast<char *>(std::malloc(MESSAGE_MIN_CAPACITY)));
        if (!sink.message) {
            sink.capacity = 0;
            return false;
        }
        sink.capacity = MESSAGE_MIN_CAPACITY;
    }

    for (;;) {
        va_list again;
        va_copy(again, args);
        int n =
            std::vsnprintf(sink.message.get(), static_cast<size_t>(sink.capacity), format, again);
        va_end(again);
        if (n >= 0 && n < sink.capacity)
            return true;

        int32_t grown;
        if (n < 0) {
            if (sink.capacity > MESSAGE_DOUBLING_LIMIT / 2)
                return false;
            grown = sink.capacity * 2;
        } else {
            if (n == INT_MAX)
                return false;
            grown = n + 1;
        }
        sink.message.reset();
        sink.message.reset(static_cast<char *>(std::malloc(static_cast<size_t>(grown) + 1)));
        if (!sink.message) {
            sink.capacity = 0;
            return false;
        }
        sink.capacity = grown;
    }
}

// Opens the log file when none is open, and opens it again when its path
// stopped being writable (removed, or its permission withdrawn).
FILE *file_stream() {
    if (sink.use_stderr)
        return stderr;
    if (sink.file && access(sink.path, W_OK) != 0)
        sink.file.reset();
    if (!sink.file && sink.path[0] != '\0')
        sink.file.reset(std::fopen(sink.path, "w+e"));
    return sink.file.get();
}

int write_file_line(const char *module, const char *level, const char *file, int32_t line,
                    const char *function) {
    FILE *stream = file_stream();
    if (!stream)
        return 0;
    int n =
        std::fprintf(stream, "%llu:[PID:%d]%s:%s: %s (%s %s:%d)\n",
                     static_cast<unsigned long long>(debug_time_ms()), static_cast<int>(getpid()),
                     module, level, sink.message.get(), function, file, static_cast<int>(line));
    std::fflush(stream);
    return n;
}

void send_udp_line(const char *module, const char *level, const char *file, int32_t line,
                   const char *function) {
    char *raw = nullptr;
    int n = asprintf(&raw, "%s:%llu:%s: %s (%s %s:%d)\n", module,
                     static_cast<unsigned long long>(debug_time_ms()), level, sink.message.get(),
                     function, file, static_cast<int>(line));
    if (n < 0)
        return;
    c_ptr<char> text(raw);
    sendto(sink.udp.get(), text.get(), static_cast<size_t>(n), 0,
           reinterpret_cast<const sockaddr *>(&sink.target), sizeof(sink.target));
}

// Waits up to `timeout_ms` for `pid` to end. True when it was reaped.
bool reap_within(pid_t pid, int timeout_ms) {
    long slept_us = 0;
    long step_us = 200;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return done == pid || errno == ECHILD;
        if (slept_us >= static_cast<long>(timeout_ms) * 1000)
            return false;
        timespec pause{0, step_us * 1000};
        nanosleep(&pause, nullptr);
        slept_us += step_us;
        step_us = step_us < 20000 ? step_us * 2 : 20000;
    }
}

// The copy starts with the default mask and dispositions, whatever the
// daemon blocks or ignores.
bool copy_attributes(posix_spawnattr_t *attr) {
    if (posix_spawnattr_init(attr) != 0)
        return false;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    if (posix_spawnattr_setsigmask(attr, &none) != 0 ||
        posix_spawnattr_setsigdefault(attr, &defaults) != 0 ||
        posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0) {
        posix_spawnattr_destroy(attr);
        return false;
    }
    return true;
}

// Runs "cp <path> <path>.1" without a shell and waits for it, for
// COPY_TIMEOUT_MS at most. Its exit status is not examined. Returns -1 when
// it could not be started or did not end in time (it is killed then).
int copy_to_rotated(const char *from, const char *to) {
    if (sink.stray_copy > 0 && reap_within(sink.stray_copy, 0))
        sink.stray_copy = -1;
    // "--" keeps a path that begins with '-' from being read as an option.
    char *const argv[] = {const_cast<char *>(COPY_PROGRAM), const_cast<char *>("--"),
                          const_cast<char *>(from), const_cast<char *>(to), nullptr};
    posix_spawnattr_t attr;
    if (!copy_attributes(&attr))
        return -1;
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, COPY_PROGRAM, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0)
        return -1;
    if (reap_within(pid, COPY_TIMEOUT_MS))
        return 0;
    kill(pid, SIGKILL);
    if (!reap_within(pid, COPY_KILL_WAIT_MS))
        sink.stray_copy = pid;
    return -1;
}

// Copies the log file to "<path>.1" and empties it. The failures are logged
// only once the file has been emptied and rewound, so that their lines land
// in the fresh log instead of being cut away with the old one.
void rotate(FILE *stream) {
    std::fflush(stream);

    rotated_path rotated;
    make_rotated_path(rotated);
    bool copy_failed = copy_to_rotated(sink.path, rotated.data()) != 0;
    // Through the stream's own descriptor: the path may name another file
    // by now.
    bool truncate_failed = sink.truncate(fileno(stream), 0) != 0;
    std::fseek(stream, 0, SEEK_SET);

    if (copy_failed) {
        command_line command;
        std::snprintf(command.data(), command.size(), "%s %s %s", COPY_PROGRAM, sink.path,
                      rotated.data());
        debug_print(MODULE, DEBUG_LEVEL_ERROR, SOURCE, __LINE__, "debug_circular",
                    "command failed: %s", command.data());
    }
    if (truncate_failed)
        debug_print(MODULE, DEBUG_LEVEL_ERROR, SOURCE, __LINE__, "debug_circular",
                    "can not truncate debug file");
}

// Only a regular file is copied and emptied: a FIFO or a terminal has no
// end for the copy to reach and cannot be truncated, and what was written
// to it is gone already.
bool is_regular(FILE *stream) {
    struct stat st {};
    return fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
}

void tell_irregular() {
    if (sink.irregular_told)
        return;
    sink.irregular_told = true;
    debug_print(MODULE, DEBUG_LEVEL_NOTICE, SOURCE, __LINE__, "debug_circular",
                "%s is not a regular file, not rotated", sink.path);
}

} // namespace

int debug_init(const char *path, const char *remote, int32_t port) {
    debug_close();
    sink.outputs = 0;

    if (remote) {
        if (port != -1)
            sink.port = port;
        sink.target = {};
        sink.target.sin_family = AF_INET;
        sink.target.sin_port = htons(static_cast<uint16_t>(sink.port & 0xffff));
        if (inet_aton(remote, &sink.target.sin_addr) != 0) {
            sink.udp.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            if (sink.udp.get() >= 0)
                sink.outputs |= DEBUG_OUTPUT_UDP;
        }
    }

    sink.file.reset();
    sink.path[0] = '\0';
    if (path) {
        sink.use_stderr = false;
        // A longer path cannot be opened; cutting it would name another
        // file, so it is refused and lines are dropped as for an empty one.
        if (std::strlen(path) <= PATH_LIMIT)
            std::snprintf(sink.path, sizeof(sink.path), "%s", path);
    } else {
        sink.use_stderr = true;
    }

    sink.bytes = 0;
    sink.irregular_told = false;
    sink.outputs |= DEBUG_OUTPUT_FILE;
    return 0;
}

void debug_close() {
    if (sink.path[0] != '\0' && sink.file) {
        std::fflush(sink.file.get());
        sink.file.reset();
        rotated_path rotated;
        make_rotated_path(rotated);
        std::rename(sink.path, rotated.data());
    }
    sink.udp.reset();
    sink.message.reset();
    sink.capacity = 0;
}

int debug_set_level(int32_t level) {
    debug_current_level = level;
    return 0;
}

int32_t debug_get_level() {
    return debug_current_level;
}

void debug_print(const char *module, uint32_t level, const char *file, int32_t line,
                 const char *function, const char *format, ...) {
    if (!debug_enabled(level))
        return;

    va_list args;
    va_start(args, format);
    bool formatted = format_message(format, args);
    va_end(args);
    if (!formatted)
        return;

    const char *name = level_name(level);
    int written = 0;
    if (sink.outputs & DEBUG_OUTPUT_FILE)
        written = write_file_line(module, name, file, line, function);
    // The UDP line goes out before the byte count can start a rotation: the
    // rotation's own error lines reuse the message buffer.
    if (sink.outputs & DEBUG_OUTPUT_UDP)
        send_udp_line(module, name, file, line, function);
    if (written > 0)
        debug_circular(static_cast<uint32_t>(written));
}

void debug_circular(uint32_t written) {
    sink.bytes += written;
    // The rotation's own error lines are counted but cannot start another.
    if (sink.bytes < DEBUG_FILE_LIMIT || sink.rotating)
        return;

    sink.bytes = 0;
    if (sink.path[0] == '\0' || !sink.file)
        return;
    sink.rotating = true;
    if (is_regular(sink.file.get()))
        rotate(sink.file.get());
    else
        tell_irregular();
    sink.rotating = false;
}

void debug_set_truncate(debug_truncate_fn truncate) {
    sink.truncate = truncate ? truncate : ftruncate;
}
