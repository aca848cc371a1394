#include "log/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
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
#include "platform/notify/notify.h"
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
// The copy is made under this name beside "<path>.1" and renamed over it
// once whole, so that a copy cut short never stands for the older lines.
constexpr const char *COPY_SUFFIX = ".1.tmp";
constexpr size_t COPY_SUFFIX_LEN = 6;
constexpr int32_t MESSAGE_MIN_CAPACITY = 100;
// A negative formatting result is an error that more room does not cure on
// this C library; doubling stops here so that it cannot grow without end.
constexpr int32_t MESSAGE_DOUBLING_LIMIT = 1 << 16;

// Indexed by level; index 0 and anything beyond the table is "unknown".
constexpr std::array<const char *, 5> LEVEL_NAMES = {"unknown", "error", "notice", "info", "debug"};
static_assert(LEVEL_NAMES.size() == DEBUG_LEVEL_DEBUG + 1);
// The journal's priority of each level's lines on standard error (err,
// notice, info, debug); a level without a name is given the journal's own
// default, info.
constexpr std::array<const char *, 5> JOURNAL_PREFIXES = {"<6>", "<3>", "<5>", "<6>", "<7>"};
static_assert(JOURNAL_PREFIXES.size() == LEVEL_NAMES.size());

using file_ptr = c_owner<FILE, [](FILE *stream) { std::fclose(stream); }>;

struct debug_sink {
    uint32_t outputs = DEBUG_OUTPUT_FILE;
    char path[PATH_LIMIT + 1] = {};
    // Standard error is borrowed, never closed; a log file is owned.
    bool use_stderr = false;
    file_ptr file;
    // The open log file's identity and mode, to tell when its path names
    // another file or its permissions changed.
    dev_t file_dev = 0;
    ino_t file_ino = 0;
    mode_t file_mode = 0;
    // The log file could not be opened, which has been said once; its lines
    // go to standard error meanwhile.
    bool unopened_told = false;
    // The path given was longer than PATH_LIMIT, and so refused.
    bool path_refused = false;
    // Standard error is the journal's stream: its lines carry the priority.
    bool journal = false;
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

// "<path>.1.tmp", where the copy is made.
using copy_path = std::array<char, PATH_LIMIT + COPY_SUFFIX_LEN + 1>;

void make_copy_path(copy_path &out) {
    std::snprintf(out.data(), out.size(), "%s%s", sink.path, COPY_SUFFIX);
}

// "/bin/cp <path> <path>.1.tmp", as reported when the copy failed.
using command_line = std::array<char, sizeof("/bin/cp") + 2 * (PATH_LIMIT + COPY_SUFFIX_LEN + 1)>;

const char *level_name(uint32_t level) {
    return level < LEVEL_NAMES.size() ? LEVEL_NAMES[level] : LEVEL_NAMES[0];
}

// Formats into the shared message buffer, growing it as needed, and stores
// the message's length in `length`. Returns false when the message is to be
// dropped.
__attribute__((format(printf, 2, 0))) bool format_message(int32_t *length, const char *format,
                                                          va_list args) {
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
        if (n >= 0 && n < sink.capacity) {
            *length = n;
            return true;
        }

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

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Bytes that the escape of control byte `c` adds to the message.
size_t escape_growth(unsigned char c) {
    return c == '\n' || c == '\r' || c == '\t' ? 1 : 3;
}

// Writes control bytes of the message as "\n", "\r", "\t" or "\xNN", in
// place: outside text in a message (a bus client's name, a query's text)
// must not start a line of its own or rewrite the terminal. Everything else
// stays byte for byte. The buffer grows only for a message that holds
// control bytes. False when there is no room for the escaped message.
bool escape_message(int32_t length) {
    char *text = sink.message.get();
    size_t growth = 0;
    for (int32_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (is_control(c))
            growth += escape_growth(c);
    }
    if (growth == 0)
        return true;
    size_t escaped = static_cast<size_t>(length) + growth;
    if (escaped >= static_cast<size_t>(INT32_MAX))
        return false;
    if (escaped >= static_cast<size_t>(sink.capacity)) {
        c_ptr<char> grown(static_cast<char *>(std::malloc(escaped + 1)));
        if (!grown)
            return false;
        std::memcpy(grown.get(), text, static_cast<size_t>(length) + 1);
        sink.message = std::move(grown);
        sink.capacity = static_cast<int32_t>(escaped + 1);
        text = sink.message.get();
    }
    // From the end, so that every byte is read before its place is written.
    static constexpr char HEX[] = "0123456789abcdef";
    size_t to = escaped;
    text[to] = '\0';
    for (auto from = static_cast<size_t>(length); from-- > 0;) {
        auto c = static_cast<unsigned char>(text[from]);
        if (!is_control(c)) {
            text[--to] = static_cast<char>(c);
        } else if (c == '\n' || c == '\r' || c == '\t') {
            text[--to] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
            text[--to] = '\\';
        } else {
            text[--to] = HEX[c & 0xf];
            text[--to] = HEX[c >> 4];
            text[--to] = 'x';
            text[--to] = '\\';
        }
    }
    return true;
}

// The open log file is still the one its path names, with the mode it had
// when it was opened: not removed, renamed away, replaced (by a file or a
// link). A changed mode has the file opened again, so that the open itself
// says whether it may still be written (permission withdrawn). One lstat
// per line, as many calls as a check of the permission alone
// (docs/benchmarks.md).
bool still_at_path() {
    struct stat st {};
    return lstat(sink.path, &st) == 0 && st.st_dev == sink.file_dev && st.st_ino == sink.file_ino &&
           st.st_mode == sink.file_mode;
}

// Opens the log path, creating it, never through a symbolic link (a link
// put there would have the lines written wherever it points), and never
// emptying what is there: the lines are added after it.
bool open_log_file() {
    unique_fd fd(open(sink.path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0)
        return false;
    FILE *stream = fdopen(fd.get(), "r+");
    if (!stream)
        return false;
    (void)fd.release();
    sink.file.reset(stream);
    sink.file_dev = st.st_dev;
    sink.file_ino = st.st_ino;
    sink.file_mode = st.st_mode;
    // A FIFO or a terminal has no end to go to; that is fine.
    std::fseek(stream, 0, SEEK_END);
    return true;
}

// Says once that the log file cannot be opened (with `error`, the open's
// errno); the line goes to standard error.
void tell_unopened(int error) {
    if (sink.unopened_told)
        return;
    sink.unopened_told = true;
    if (sink.path_refused) {
        debug_print(MODULE, DEBUG_LEVEL_ERROR, SOURCE, __LINE__, "debug_print",
                    "can not open debug file: its path is longer than %zu bytes, logging to "
                    "standard error",
                    PATH_LIMIT);
        return;
    }
    const char *why = error == ELOOP ? "it is a symbolic link" : std::strerror(error);
    debug_print(MODULE, DEBUG_LEVEL_ERROR, SOURCE, __LINE__, "debug_print",
                "can not open debug file %s: %s, logging to standard error", sink.path, why);
}

// The stream of the file line: standard error, or the log file, opened
// when none is open and opened again when its path names another file.
// A log file that cannot be opened is said once and standard error takes
// its lines; each line tries the file again. Nothing for an empty path.
FILE *file_stream() {
    if (sink.use_stderr)
        return stderr;
    if (sink.path_refused) {
        tell_unopened(ENAMETOOLONG);
        return stderr;
    }
    if (sink.path[0] == '\0')
        return nullptr;
    if (sink.file && !still_at_path())
        sink.file.reset();
    if (!sink.file && !open_log_file()) {
        tell_unopened(errno);
        return stderr;
    }
    sink.unopened_told = false;
    return sink.file.get();
}

// The journal reads a "<N>" priority at the start of each line it is given;
// anywhere else the line goes as it is.
int write_file_line(FILE *stream, uint32_t level, const char *module, const char *file,
                    int32_t line, const char *function) {
    const char *priority = "";
    if (stream == stderr && sink.journal)
        priority = level < JOURNAL_PREFIXES.size() ? JOURNAL_PREFIXES[level] : JOURNAL_PREFIXES[0];
    int n = std::fprintf(stream, "%s%llu:[PID:%d]%s:%s: %s (%s %s:%d)\n", priority,
                         static_cast<unsigned long long>(debug_time_ms()),
                         static_cast<int>(getpid()), module, level_name(level), sink.message.get(),
                         function, file, static_cast<int>(line));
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

// Waits up to `timeout_ms` for `pid` to end. True when it was reaped; its
// status is then in `status` (0 when it was reaped elsewhere).
bool reap_within(pid_t pid, int timeout_ms, int *status) {
    long slept_us = 0;
    long step_us = 200;
    for (;;) {
        *status = 0;
        pid_t done = waitpid(pid, status, WNOHANG);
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

// Runs "cp <from> <to>" without a shell and waits for it, for
// COPY_TIMEOUT_MS at most. Returns -1 when it could not be started, did not
// end in time (it is killed then) or did not succeed (a full disk).
int run_copy(const char *from, const char *to) {
    int status = 0;
    if (sink.stray_copy > 0 && reap_within(sink.stray_copy, 0, &status))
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
    if (reap_within(pid, COPY_TIMEOUT_MS, &status))
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
    kill(pid, SIGKILL);
    if (!reap_within(pid, COPY_KILL_WAIT_MS, &status))
        sink.stray_copy = pid;
    return -1;
}

// What a rotation did, to be logged once the log file is in its new state.
struct rotation {
    bool copy_failed = false;
    bool rename_failed = false;
    int rename_error = 0;
    bool truncate_failed = false;
};

// Copies the log file to "<path>.1" and, once the copy is whole and in
// place, empties the file through `fd` (the path may name another file by
// now). A copy that fails leaves "<path>.1" and the log file as they were.
rotation copy_and_empty(int fd) {
    rotation done;
    rotated_path rotated;
    make_rotated_path(rotated);
    copy_path copy;
    make_copy_path(copy);
    // A leftover of a copy that was cut short, or whatever took the name:
    // cp would write through a link or wait on a FIFO there.
    unlink(copy.data());
    if (run_copy(sink.path, copy.data()) != 0) {
        unlink(copy.data());
        done.copy_failed = true;
        return done;
    }
    if (std::rename(copy.data(), rotated.data()) != 0) {
        done.rename_error = errno;
        unlink(copy.data());
        done.rename_failed = true;
        return done;
    }
    done.truncate_failed = sink.truncate(fd, 0) != 0;
    return done;
}

void report(const rotation &done) {
    if (done.copy_failed) {
        copy_path copy;
        make_copy_path(copy);
        command_line command;
        std::snprintf(command.data(), command.size(), "%s %s %s", COPY_PROGRAM, sink.path,
                      copy.data());
        debug_print(MODULE, DEBUG_LEVEL_ERROR, SOURCE, __LINE__, "debug_circular",
                    "command failed: %s", command.data());
    }
    if (done.rename_failed) {
        rotated_path rotated;
        make_rotated_path(rotated);
        debug_print(MODULE, DEBUG_LEVEL_ERROR, SOURCE, __LINE__, "debug_circular",
                    "can not rename the copy of %s to %s: %s", sink.path, rotated.data(),
                    std::strerror(done.rename_error));
    }
    if (done.truncate_failed)
        debug_print(MODULE, DEBUG_LEVEL_ERROR, SOURCE, __LINE__, "debug_circular",
                    "can not truncate debug file");
}

// Rotates the open log file. The failures are logged only once the file
// has been emptied and rewound, so that their lines land in the fresh log
// instead of being cut away with the old one; a file that was not copied
// is not emptied, and the lines go on after the old ones.
void rotate(FILE *stream) {
    std::fflush(stream);
    rotation done = copy_and_empty(fileno(stream));
    if (!done.copy_failed && !done.rename_failed)
        std::fseek(stream, 0, SEEK_SET);
    report(done);
}

// A log left by an earlier run (a restart, a crash) is rotated as the limit
// would, before this run writes, so that its lines are in "<path>.1" and not
// lost. Nothing happens to a missing or empty file or to one that is not a
// regular file; a link at the path is told by the first line.
void rotate_earlier_run() {
    unique_fd fd(open(sink.path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return;
    sink.rotating = true;
    rotation done = copy_and_empty(fd.get());
    fd.reset();
    report(done);
    sink.rotating = false;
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
    sink.journal = journal_stream_is(STDERR_FILENO);
    sink.bytes = 0;
    sink.irregular_told = false;
    sink.unopened_told = false;
    sink.path_refused = false;
    sink.outputs |= DEBUG_OUTPUT_FILE;
    if (path) {
        sink.use_stderr = false;
        // A longer path cannot be opened; cutting it would name another
        // file, so it is refused, as a file that cannot be opened is.
        if (std::strlen(path) <= PATH_LIMIT)
            std::snprintf(sink.path, sizeof(sink.path), "%s", path);
        else
            sink.path_refused = true;
        if (sink.path[0] != '\0')
            rotate_earlier_run();
    } else {
        sink.use_stderr = true;
    }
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

    // Before the message is formatted: a log file that cannot be opened is
    // told through this call, which reuses the message buffer.
    FILE *stream = (sink.outputs & DEBUG_OUTPUT_FILE) ? file_stream() : nullptr;

    va_list args;
    va_start(args, format);
    int32_t length = 0;
    bool formatted = format_message(&length, format, args);
    va_end(args);
    if (!formatted || !escape_message(length))
        return;

    int written = 0;
    if (stream)
        written = write_file_line(stream, level, module, file, line, function);
    // The UDP line goes out before the byte count can start a rotation: the
    // rotation's own error lines reuse the message buffer.
    if (sink.outputs & DEBUG_OUTPUT_UDP)
        send_udp_line(module, level_name(level), file, line, function);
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
