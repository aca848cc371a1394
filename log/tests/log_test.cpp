#include "log/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "tests/support/log_line.h"
#include "tests/support/support.h"

using testsupport::file_exists;
using testsupport::log_line;
using testsupport::parse_log_line;
using testsupport::read_file;
using testsupport::split_lines;
using testsupport::TempDir;

namespace {

#define TEST_LOG(level, ...)                                                                       \
    debug_print("daemon", (level), "daemon", __LINE__, "test_function", __VA_ARGS__)

// "%s:%llu:%s: %s (%s %s:%d)\n", the whole datagram.
std::optional<log_line> parse_udp_line(const std::string &text) {
    static const std::regex shape(R"(^([^:]+):(\d+):([^:]+): (.*) \(([^ ]+) ([^:]+):(-?\d+)\)\n$)");
    std::smatch m;
    if (!std::regex_match(text, m, shape))
        return std::nullopt;
    return log_line{std::stoull(m[2]), -1, m[1], m[3], m[4], m[5], m[6], std::stoi(m[7])};
}

std::vector<log_line> parse_file(const std::string &path) {
    std::vector<log_line> lines;
    for (const std::string &text : split_lines(read_file(path))) {
        auto parsed = parse_log_line(text);
        EXPECT_TRUE(parsed) << "malformed line: " << text;
        if (parsed)
            lines.push_back(*parsed);
    }
    return lines;
}

std::vector<std::string> messages_of(const std::vector<log_line> &lines) {
    std::vector<std::string> messages;
    for (const log_line &line : lines)
        messages.push_back(line.message);
    return messages;
}

uint64_t own_clock_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

off_t file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A UDP socket on loopback standing in for the log collector.
class udp_collector {
  public:
    explicit udp_collector(uint16_t port = 0) {
        fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!fd_ || bind(fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
            return;
        socklen_t len = sizeof(addr);
        getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Room for every datagram of a whole log file's worth of lines.
        int size = 4 << 20;
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    bool bound() const { return port_ != 0; }
    uint16_t port() const { return port_; }

    std::optional<std::string> receive(int timeout_ms = 5000) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return std::nullopt;
        std::vector<char> buf(65536);
        ssize_t n = recv(fd_.get(), buf.data(), buf.size(), 0);
        if (n < 0)
            return std::nullopt;
        return std::string(buf.data(), static_cast<size_t>(n));
    }

    // Every datagram already queued.
    std::vector<std::string> drain() {
        std::vector<std::string> all;
        while (auto one = receive(0))
            all.push_back(*one);
        return all;
    }

  private:
    unique_fd fd_;
    uint16_t port_ = 0;
};

// Sends descriptor 2 to a file until restored.
class stderr_capture {
  public:
    explicit stderr_capture(const std::string &path) : path_(path) {
        std::fflush(stderr);
        saved_ = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(fd, 2);
        close(fd);
    }
    ~stderr_capture() { restore(); }
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;

    std::string restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
        return read_file(path_);
    }

  private:
    std::string path_;
    int saved_ = -1;
};

// Logs numbered lines until the file at `path` shrinks, i.e. was rotated.
// Returns the number of the line that started the rotation, or -1.
int log_until_rotated(const std::string &path, int limit = 5000) {
    const std::string fill(200, 'x');
    off_t before = 0;
    for (int i = 0; i < limit; ++i) {
        TEST_LOG(DEBUG_LEVEL_NOTICE, "line %d %s", i, fill.c_str());
        off_t now = file_size(path);
        if (now < before)
            return i;
        before = now;
    }
    return -1;
}

// Runs `body` in a forked child and returns its exit status, -1 when it
// neither ended within 30 s nor exited normally.
int run_in_child(const std::function<int()> &body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    if (pid < 0)
        return -1;
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

constexpr int CHILD_SKIPPED = 77;

// The truncation a test gives the sink: it fails, as for a file marked
// append-only. Given for the life of the object.
struct refused_truncation {
    refused_truncation() {
        debug_set_truncate([](int, off_t) {
            errno = EPERM;
            return -1;
        });
    }
    ~refused_truncation() { debug_set_truncate(nullptr); }
    refused_truncation(const refused_truncation &) = delete;
    refused_truncation &operator=(const refused_truncation &) = delete;
};

class DebugSink : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        debug_init(nullptr, nullptr, -1);
        debug_set_level(DEBUG_LEVEL_NOTICE);
    }

    TempDir dir;
    std::string log = dir.file("log");
    std::string rotated = dir.file("log.1");
};

TEST(DebugClock, FollowsTheMonotonicClockInMilliseconds) {
    uint64_t before = own_clock_ms();
    uint64_t now = debug_time_ms();
    uint64_t after = own_clock_ms();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST_F(DebugSink, FileLineCarriesEveryField) {
    debug_init(log.c_str(), nullptr, -1);
    uint64_t before = debug_time_ms();
    debug_print("wds", DEBUG_LEVEL_ERROR, "dwds", 4242, "dwds_metric", "peer %s (rate %d)", "wl0.1",
                -7);
    uint64_t after = debug_time_ms();

    std::string text = read_file(log);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    auto lines = split_lines(text);
    ASSERT_EQ(lines.size(), 1u);
    auto line = parse_log_line(lines[0]);
    ASSERT_TRUE(line) << lines[0];
    EXPECT_LE(before, line->time);
    EXPECT_LE(line->time, after);
    EXPECT_EQ(line->pid, getpid());
    EXPECT_EQ(line->module, "wds");
    EXPECT_EQ(line->level, "error");
    EXPECT_EQ(line->message, "peer wl0.1 (rate -7)");
    EXPECT_EQ(line->function, "dwds_metric");
    EXPECT_EQ(line->file, "dwds");
    EXPECT_EQ(line->line, 4242);
}

TEST_F(DebugSink, UdpLineCarriesEveryFieldButThePid) {
    udp_collector collector;
    ASSERT_TRUE(collector.bound());
    debug_init(log.c_str(), "127.0.0.1", collector.port());
    uint64_t before = debug_time_ms();
    debug_print("interface", DEBUG_LEVEL_NOTICE, "interface", 17, "interfaces_add", "added %s",
                "eth1");
    uint64_t after = debug_time_ms();

    auto datagram = collector.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->find('\0'), std::string::npos) << "the terminator is not sent";
    EXPECT_EQ(datagram->find("PID"), std::string::npos);
    auto line = parse_udp_line(*datagram);
    ASSERT_TRUE(line) << *datagram;
    EXPECT_LE(before, line->time);
    EXPECT_LE(line->time, after);
    EXPECT_EQ(line->module, "interface");
    EXPECT_EQ(line->level, "notice");
    EXPECT_EQ(line->message, "added eth1");
    EXPECT_EQ(line->function, "interfaces_add");
    EXPECT_EQ(line->file, "interface");
    EXPECT_EQ(line->line, 17);
    // The file line is written as well.
    EXPECT_EQ(messages_of(parse_file(log)), std::vector<std::string>{"added eth1"});
}

struct level_case {
    const char *name;
    std::optional<int32_t> level; // none: the level set up by the fixture, the default
    std::vector<uint32_t> written;
};

TEST_F(DebugSink, LevelFilterComparesUnsigned) {
    const std::vector<uint32_t> probes = {0, 1, 2, 3, 4, 5, UINT32_MAX};
    const std::vector<level_case> cases = {
        {"default", std::nullopt, {0, 1, 2}},
        {"four", 4, {0, 1, 2, 3, 4}},
        {"three", 3, {0, 1, 2, 3}},
        {"minus one", -1, {0, 1, 2, 3, 4, 5, UINT32_MAX}},
        {"zero", 0, {0}},
    };
    int n = 0;
    for (const level_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.level) {
            EXPECT_EQ(debug_set_level(*c.level), 0);
        }
        EXPECT_EQ(debug_get_level(), c.level.value_or(DEBUG_LEVEL_NOTICE));
        std::string path = dir.file("level" + std::to_string(n++));
        debug_init(path.c_str(), nullptr, -1);
        for (uint32_t level : probes)
            TEST_LOG(level, "%u", level);

        std::vector<std::string> expected;
        for (uint32_t level : c.written)
            expected.push_back(std::to_string(level));
        EXPECT_EQ(messages_of(parse_file(path)), expected);
    }
}

TEST_F(DebugSink, LevelNames) {
    const std::vector<std::pair<uint32_t, const char *>> names = {
        {0, "unknown"}, {1, "error"},   {2, "notice"},           {3, "info"},
        {4, "debug"},   {5, "unknown"}, {UINT32_MAX, "unknown"},
    };
    debug_set_level(-1);
    debug_init(log.c_str(), nullptr, -1);
    for (const auto &[level, name] : names)
        TEST_LOG(level, "%u", level);

    auto lines = parse_file(log);
    ASSERT_EQ(lines.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(lines[i].message, std::to_string(names[i].first));
        EXPECT_EQ(lines[i].level, names[i].second);
    }
}

TEST_F(DebugSink, MessagesOfAnyLengthAreWrittenWhole) {
    // Around the first buffer of 100 bytes, then growing, then shrinking.
    const std::vector<size_t> lengths = {99, 100, 101, 150, 5000, 120, 10, 7000};
    debug_init(log.c_str(), nullptr, -1);
    std::vector<std::string> expected;
    for (size_t i = 0; i < lengths.size(); ++i) {
        std::string message(lengths[i], static_cast<char>('a' + i));
        TEST_LOG(DEBUG_LEVEL_ERROR, "%s", message.c_str());
        expected.push_back(message);
    }
    EXPECT_EQ(messages_of(parse_file(log)), expected);
}

TEST_F(DebugSink, MessageThatCannotBeFormattedIsDropped) {
    // A wide character the "C" locale cannot encode makes formatting fail
    // however large the buffer is.
    if (std::snprintf(nullptr, 0, "%ls", L"\u00e9") >= 0)
        GTEST_SKIP() << "this C library formats the character";
    debug_init(log.c_str(), nullptr, -1);
    TEST_LOG(DEBUG_LEVEL_ERROR, "%ls", L"\u00e9");
    TEST_LOG(DEBUG_LEVEL_ERROR, "after");
    EXPECT_EQ(messages_of(parse_file(log)), std::vector<std::string>{"after"});
}

TEST_F(DebugSink, FileIsOpenedByTheFirstLineAndRenamedOnReinit) {
    testsupport::write_file(rotated, "older generation\n");
    debug_init(log.c_str(), nullptr, -1);
    EXPECT_FALSE(file_exists(log)) << "created before any line";
    TEST_LOG(DEBUG_LEVEL_ERROR, "first");

    std::string next = dir.file("next");
    debug_init(next.c_str(), nullptr, -1);
    EXPECT_FALSE(file_exists(log));
    EXPECT_EQ(messages_of(parse_file(rotated)), std::vector<std::string>{"first"});
    EXPECT_FALSE(file_exists(next));
    TEST_LOG(DEBUG_LEVEL_ERROR, "second");
    EXPECT_EQ(messages_of(parse_file(next)), std::vector<std::string>{"second"});
}

TEST_F(DebugSink, PathNeverLoggedToCreatesNoFile) {
    debug_init(log.c_str(), nullptr, -1);
    debug_init(nullptr, nullptr, -1);
    EXPECT_FALSE(file_exists(log));
    EXPECT_FALSE(file_exists(rotated));
}

// A log left by an earlier run goes to ".1" at the start, as a rotation
// would: the lines that explain a crash outlive the restart. An empty one
// leaves the older generation alone.
TEST_F(DebugSink, EarlierRunsLogIsRotatedAtTheStart) {
    struct row {
        const char *what;
        std::string earlier;
        std::string older_after; // ".1" once initialised
    };
    const row rows[] = {
        {"lines of an earlier run", "earlier run\n", "earlier run\n"},
        {"an empty log", "", "older generation\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        testsupport::write_file(rotated, "older generation\n");
        testsupport::write_file(log, r.earlier);
        debug_init(log.c_str(), nullptr, -1);
        EXPECT_EQ(read_file(rotated), r.older_after);
        EXPECT_EQ(file_size(log), 0);
        EXPECT_FALSE(file_exists(log + ".1.tmp"));
        TEST_LOG(DEBUG_LEVEL_ERROR, "fresh");
        EXPECT_EQ(messages_of(parse_file(log)), std::vector<std::string>{"fresh"});
        debug_init(nullptr, nullptr, -1);
        std::remove(log.c_str());
    }
}

TEST_F(DebugSink, RemovedFileIsCreatedAnewAndEmpty) {
    debug_init(log.c_str(), nullptr, -1);
    TEST_LOG(DEBUG_LEVEL_ERROR, "one");
    ASSERT_EQ(unlink(log.c_str()), 0);
    TEST_LOG(DEBUG_LEVEL_ERROR, "two");
    TEST_LOG(DEBUG_LEVEL_ERROR, "three");
    EXPECT_EQ(messages_of(parse_file(log)), (std::vector<std::string>{"two", "three"}));
}

// The log path names another file than the open one: renamed away,
// replaced, or a symbolic link put there. The next line goes to the file
// the path names, never through a link; a link is said once and the lines
// go to standard error.
TEST_F(DebugSink, PathThatNamesAnotherFileIsOpenedAgainWithoutFollowingLinks) {
    struct row {
        const char *what;
        std::function<void()> change; // after the first line, "one"
        std::string at_path;          // what the path holds at the end: a log, or "" for a link
        bool told;                    // an error, and "two", "three" on standard error
    };
    std::string away = dir.file("away");
    std::string target = dir.file("target");
    const row rows[] = {
        {"renamed away", [&] { ASSERT_EQ(rename(log.c_str(), away.c_str()), 0); }, "two three",
         false},
        {"replaced by a file",
         [&] {
             ASSERT_EQ(rename(log.c_str(), away.c_str()), 0);
             testsupport::write_file(log, "placed\n");
         },
         "placed two three", false},
        {"replaced by a dangling link",
         [&] {
             ASSERT_EQ(rename(log.c_str(), away.c_str()), 0);
             ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
         },
         "", true},
        {"replaced by a link to a file",
         [&] {
             ASSERT_EQ(rename(log.c_str(), away.c_str()), 0);
             testsupport::write_file(target, "target\n");
             ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
         },
         "", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        stderr_capture capture(dir.file("stderr"));
        debug_init(log.c_str(), nullptr, -1);
        TEST_LOG(DEBUG_LEVEL_ERROR, "one");
        r.change();
        TEST_LOG(DEBUG_LEVEL_ERROR, "two");
        TEST_LOG(DEBUG_LEVEL_ERROR, "three");
        debug_init(nullptr, nullptr, -1);
        std::string err = capture.restore();

        EXPECT_EQ(messages_of(parse_file(away)), std::vector<std::string>{"one"});
        if (r.told) {
            auto lines = split_lines(err);
            ASSERT_EQ(lines.size(), 3u) << err;
            auto error = parse_log_line(lines[0]);
            ASSERT_TRUE(error) << lines[0];
            EXPECT_EQ(error->message, "can not open debug file " + log +
                                          ": it is a symbolic link, logging to standard error");
            EXPECT_EQ(error->level, "error");
            EXPECT_EQ(error->module, "unknown");
            EXPECT_EQ(error->file, "debug");
            EXPECT_NE(lines[1].find(": two ("), std::string::npos);
            EXPECT_NE(lines[2].find(": three ("), std::string::npos);
            struct stat st {};
            ASSERT_EQ(lstat(log.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(read_file(target), file_exists(target) ? "target\n" : "");
        } else {
            EXPECT_EQ(err, "");
            // Closing the sink renamed the open file to ".1".
            EXPECT_FALSE(file_exists(log));
            std::string text = read_file(rotated);
            std::string kept;
            for (const std::string &line : split_lines(text)) {
                auto parsed = parse_log_line(line);
                kept += (kept.empty() ? "" : " ") + (parsed ? parsed->message : line);
            }
            EXPECT_EQ(kept, r.at_path);
        }
        for (const std::string &path : {log, away, target, rotated})
            std::remove(path.c_str());
    }
}

// A log file that cannot be opened (a folder that does not exist yet) is
// said once on standard error, which takes the lines; each line tries the
// file again.
TEST_F(DebugSink, FileThatCannotBeOpenedIsToldAndStandardErrorTakesTheLines) {
    std::string folder = dir.file("later");
    std::string path = folder + "/log";
    stderr_capture capture(dir.file("stderr"));
    debug_init(path.c_str(), nullptr, -1);
    TEST_LOG(DEBUG_LEVEL_ERROR, "first");
    TEST_LOG(DEBUG_LEVEL_NOTICE, "second");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    TEST_LOG(DEBUG_LEVEL_NOTICE, "in the file");
    std::string err = capture.restore();

    auto lines = split_lines(err);
    ASSERT_EQ(lines.size(), 3u) << err;
    std::vector<std::string> messages;
    for (const std::string &text : lines) {
        auto line = parse_log_line(text);
        ASSERT_TRUE(line) << text;
        messages.push_back(line->message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "can not open debug file " + path +
                                ": No such file or directory, logging to standard error",
                            "first", "second"}));
    EXPECT_EQ(messages_of(parse_file(path)), std::vector<std::string>{"in the file"});
}

// Control bytes of a message are escaped, in the file line and the UDP
// line alike: outside text cannot forge a line of its own. The rest is
// written byte for byte.
TEST_F(DebugSink, ControlBytesOfAMessageAreEscaped) {
    struct row {
        std::string text;
        std::string written;
    };
    const row rows[] = {
        {"forged\n123:[PID:1]daemon:error: fake (f daemon:1)",
         "forged\\n123:[PID:1]daemon:error: fake (f daemon:1)"},
        {"cr\rtab\tend", "cr\\rtab\\tend"},
        {"nul? \x01 esc \x1b[2J del \x7f", "nul? \\x01 esc \\x1b[2J del \\x7f"},
        {"back\\slash, caf\xc3\xa9, %d", "back\\slash, caf\xc3\xa9, %d"},
        // Longer than the buffer once escaped.
        {std::string(60, '\n'),
         [] {
             std::string s;
             for (int i = 0; i < 60; ++i)
                 s += "\\n";
             return s;
         }()},
    };
    udp_collector collector;
    ASSERT_TRUE(collector.bound());
    debug_init(log.c_str(), "127.0.0.1", collector.port());
    std::vector<std::string> expected;
    for (const row &r : rows) {
        TEST_LOG(DEBUG_LEVEL_ERROR, "%s", r.text.c_str());
        expected.push_back(r.written);
        auto datagram = collector.receive();
        ASSERT_TRUE(datagram);
        auto line = parse_udp_line(*datagram);
        ASSERT_TRUE(line) << *datagram;
        EXPECT_EQ(line->message, r.written);
    }
    EXPECT_EQ(messages_of(parse_file(log)), expected);
}

// On the journal's stream each line on standard error begins with its
// level's priority; the rest of the line is the same. Off the journal, and
// in a log file, nothing changes.
TEST_F(DebugSink, StandardErrorOfTheJournalCarriesThePriority) {
    struct row {
        const char *what;
        bool names_stderr;                // $JOURNAL_STREAM names standard error's file
        std::optional<std::string> other; // else this value, or unset
        bool prefixed;
    };
    const row rows[] = {
        {"the journal", true, std::nullopt, true},
        {"another stream", false, "1:1", false},
        {"no journal", false, std::nullopt, false},
    };
    const std::vector<std::pair<uint32_t, std::string>> levels = {
        {DEBUG_LEVEL_ERROR, "<3>"},
        {DEBUG_LEVEL_NOTICE, "<5>"},
        {DEBUG_LEVEL_INFO, "<6>"},
        {DEBUG_LEVEL_DEBUG, "<7>"},
        {7, "<6>"},
    };
    debug_set_level(-1);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        stderr_capture capture(dir.file("stderr"));
        struct stat st {};
        ASSERT_EQ(fstat(2, &st), 0);
        if (r.names_stderr)
            setenv("JOURNAL_STREAM",
                   (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
        else if (r.other)
            setenv("JOURNAL_STREAM", r.other->c_str(), 1);
        else
            unsetenv("JOURNAL_STREAM");
        debug_init(nullptr, nullptr, -1);
        for (const auto &[level, prefix] : levels)
            TEST_LOG(level, "at %u", level);
        // A log file that cannot be opened: its lines on standard error too.
        debug_init(dir.file("missing/log").c_str(), nullptr, -1);
        TEST_LOG(DEBUG_LEVEL_ERROR, "fallback");
        // A log file never carries the priority.
        debug_init(log.c_str(), nullptr, -1);
        TEST_LOG(DEBUG_LEVEL_ERROR, "in the file");
        debug_init(nullptr, nullptr, -1);
        std::string err = capture.restore();
        unsetenv("JOURNAL_STREAM");

        auto lines = split_lines(err);
        ASSERT_EQ(lines.size(), levels.size() + 2) << err;
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string prefix = i < levels.size() ? levels[i].second : "<3>";
            std::string text = lines[i];
            if (r.prefixed) {
                EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
                text = text.substr(prefix.size());
            }
            auto line = parse_log_line(text);
            ASSERT_TRUE(line) << lines[i];
            if (i < levels.size()) {
                EXPECT_EQ(line->message, "at " + std::to_string(levels[i].first));
            }
        }
        // Renamed to ".1" when the sink went back to standard error.
        EXPECT_EQ(messages_of(parse_file(rotated)), std::vector<std::string>{"in the file"});
        std::remove(rotated.c_str());
    }
}

TEST_F(DebugSink, EmptyPathDropsFileLinesButStillSendsUdp) {
    udp_collector collector;
    ASSERT_TRUE(collector.bound());
    stderr_capture capture(dir.file("stderr"));
    EXPECT_EQ(debug_init("", "127.0.0.1", collector.port()), 0);
    TEST_LOG(DEBUG_LEVEL_ERROR, "nowhere on disk");
    EXPECT_EQ(capture.restore(), "");

    auto datagram = collector.receive();
    ASSERT_TRUE(datagram);
    auto line = parse_udp_line(*datagram);
    ASSERT_TRUE(line) << *datagram;
    EXPECT_EQ(line->message, "nowhere on disk");
}

TEST_F(DebugSink, OverlongPathIsRefusedRatherThanCut) {
    // Its first 4095 bytes name "<dir>/log"; the whole path names another.
    std::string cut = dir.path();
    cut.append(4095 - 3 - cut.size(), '/');
    cut += "log";
    ASSERT_EQ(cut.size(), 4095u);
    std::string overlong = cut + ".other";
    stderr_capture capture(dir.file("stderr"));
    debug_init(overlong.c_str(), nullptr, -1);
    TEST_LOG(DEBUG_LEVEL_ERROR, "on standard error");
    TEST_LOG(DEBUG_LEVEL_ERROR, "again");
    std::string err = capture.restore();
    EXPECT_FALSE(file_exists(log));

    // Said once, as for a file that cannot be opened.
    std::vector<std::string> messages;
    for (const std::string &text : split_lines(err)) {
        auto line = parse_log_line(text);
        ASSERT_TRUE(line) << text;
        messages.push_back(line->message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "can not open debug file: its path is longer than 4095 bytes, "
                            "logging to standard error",
                            "on standard error", "again"}));
}

TEST_F(DebugSink, StandardErrorIsCountedButNeverCopiedOrTruncated) {
    bool stray_before = file_exists(".1");
    stderr_capture capture(dir.file("stderr"));
    debug_init(nullptr, nullptr, -1);
    const std::string fill(250, 's');
    constexpr int LINES = 1500; // about three times the file limit
    for (int i = 0; i < LINES; ++i)
        TEST_LOG(DEBUG_LEVEL_NOTICE, "%d %s", i, fill.c_str());
    std::string text = capture.restore();

    EXPECT_GT(text.size(), 2 * DEBUG_FILE_LIMIT);
    auto lines = split_lines(text);
    ASSERT_EQ(lines.size(), static_cast<size_t>(LINES));
    for (int i = 0; i < LINES; i += 499) {
        auto line = parse_log_line(lines[i]);
        ASSERT_TRUE(line) << lines[i];
        EXPECT_EQ(line->message, std::to_string(i) + " " + fill);
    }
    EXPECT_EQ(file_exists(".1"), stray_before);
}

TEST_F(DebugSink, RotationKeepsTheCrossingLineInTheOlderGeneration) {
    debug_init(log.c_str(), nullptr, -1);
    int crossing = log_until_rotated(log);
    ASSERT_GE(crossing, 0) << "never rotated";
    EXPECT_EQ(file_size(log), 0);
    EXPECT_FALSE(file_exists(log + ".1.tmp"));

    auto older = parse_file(rotated);
    ASSERT_EQ(older.size(), static_cast<size_t>(crossing + 1));
    EXPECT_EQ(older.front().message.substr(0, 7), "line 0 ");
    EXPECT_EQ(older.back().message.substr(0, 5 + std::to_string(crossing).size()),
              "line " + std::to_string(crossing));
    off_t size = file_size(rotated);
    std::string last = split_lines(read_file(rotated)).back();
    EXPECT_GE(size, static_cast<off_t>(DEBUG_FILE_LIMIT));
    EXPECT_LT(size - static_cast<off_t>(last.size() + 1), static_cast<off_t>(DEBUG_FILE_LIMIT));

    TEST_LOG(DEBUG_LEVEL_NOTICE, "after rotation");
    EXPECT_EQ(messages_of(parse_file(log)), std::vector<std::string>{"after rotation"});

    // The count starts again: the next rotation comes a whole file later.
    ASSERT_GE(log_until_rotated(log), 0) << "never rotated again";
    auto second = parse_file(rotated);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.front().message, "after rotation");
    size = file_size(rotated);
    last = split_lines(read_file(rotated)).back();
    EXPECT_GE(size, static_cast<off_t>(DEBUG_FILE_LIMIT));
    EXPECT_LT(size - static_cast<off_t>(last.size() + 1), static_cast<off_t>(DEBUG_FILE_LIMIT));
}

// The line that brings the count to exactly 131072 bytes starts the
// rotation; one byte fewer does not.
TEST_F(DebugSink, RotationStartsWhenTheCountReachesTheLimit) {
    struct row {
        const char *what;
        off_t total; // bytes in the file once the last line is written
        bool rotated;
    };
    const row rows[] = {
        {"one byte short", DEBUG_FILE_LIMIT - 1, false},
        {"exactly the limit", DEBUG_FILE_LIMIT, true},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // One call site, so that every line has the same length around its
        // message; tried again in the rare case that the clock gained a
        // digit between the lines.
        auto write = [](size_t length) {
            TEST_LOG(DEBUG_LEVEL_NOTICE, "%s", std::string(length, 'x').c_str());
        };
        bool measured = false;
        for (int attempt = 0; attempt < 3 && !measured; ++attempt) {
            std::string path = dir.file("exact" + std::to_string(n++));
            std::string older = path + ".1";
            debug_init(path.c_str(), nullptr, -1);
            while (file_size(path) < r.total - 600)
                write(200);
            off_t before = file_size(path);
            std::string last = split_lines(read_file(path)).back();
            auto framing = static_cast<off_t>(last.size() + 1) - 200;
            write(static_cast<size_t>(r.total - before - framing));
            if (file_size(path) == r.total) {
                measured = true;
                EXPECT_FALSE(r.rotated) << "not rotated at " << r.total;
                EXPECT_FALSE(file_exists(older));
            } else if (file_size(path) == 0 && file_size(older) == r.total) {
                measured = true;
                EXPECT_TRUE(r.rotated) << "rotated at " << r.total;
            }
        }
        EXPECT_TRUE(measured) << "the last line never brought the file to " << r.total;
    }
}

TEST_F(DebugSink, UnparsableRemoteStillRemembersThePort) {
    udp_collector collector;
    ASSERT_TRUE(collector.bound());
    EXPECT_EQ(debug_init(log.c_str(), "not an address", collector.port()), 0);
    TEST_LOG(DEBUG_LEVEL_ERROR, "file only");
    EXPECT_EQ(messages_of(parse_file(log)), std::vector<std::string>{"file only"});

    EXPECT_EQ(debug_init(nullptr, "127.0.0.1", -1), 0);
    TEST_LOG(DEBUG_LEVEL_ERROR, "by udp");
    // Loopback keeps the order: had the first line been sent, it came first.
    auto datagram = collector.receive();
    ASSERT_TRUE(datagram);
    auto line = parse_udp_line(*datagram);
    ASSERT_TRUE(line) << *datagram;
    EXPECT_EQ(line->message, "by udp");
}

TEST_F(DebugSink, PortKeepsItsLowSixteenBits) {
    udp_collector collector;
    ASSERT_TRUE(collector.bound());
    debug_init(nullptr, "127.0.0.1", collector.port() + 65536);
    TEST_LOG(DEBUG_LEVEL_ERROR, "wrapped");
    auto datagram = collector.receive();
    ASSERT_TRUE(datagram);
    EXPECT_NE(datagram->find(": wrapped ("), std::string::npos) << *datagram;
}

TEST(DebugSinkProcess, FreshProcessUsesPort514AndLevel2AndDropsEarlyLines) {
    udp_collector collector(514);
    if (!collector.bound())
        GTEST_SKIP() << "loopback port 514 is not available";
    TempDir dir;
    testsupport::Process probe({LOG_PROBE_PATH, "127.0.0.1", "-1"}, {}, dir.path());
    ASSERT_EQ(probe.wait(), 0);

    auto datagram = collector.receive();
    ASSERT_TRUE(datagram);
    auto line = parse_udp_line(*datagram);
    ASSERT_TRUE(line) << *datagram;
    EXPECT_EQ(line->message, "probe");
    auto lines = split_lines(probe.err());
    ASSERT_EQ(lines.size(), 1u) << probe.err();
    auto stderr_line = parse_log_line(lines[0]);
    ASSERT_TRUE(stderr_line) << lines[0];
    EXPECT_EQ(stderr_line->message, "probe");
    EXPECT_EQ(stderr_line->pid, probe.pid());
}

TEST_F(DebugSink, FailingTruncationIsLoggedOnceAndUdpKeepsTheCrossingLine) {
    udp_collector collector;
    ASSERT_TRUE(collector.bound());
    debug_init(log.c_str(), "127.0.0.1", collector.port());
    std::optional<refused_truncation> refused(std::in_place);

    std::vector<log_line> datagrams;
    const std::string fill(200, 'f');
    int crossing = -1;
    for (int i = 0; i < 2000 && crossing < 0; ++i) {
        TEST_LOG(DEBUG_LEVEL_NOTICE, "line %d %s", i, fill.c_str());
        auto first = collector.receive();
        ASSERT_TRUE(first) << "line " << i << " was not sent";
        std::vector<std::string> batch{*first};
        for (const std::string &more : collector.drain())
            batch.push_back(more);
        for (const std::string &text : batch) {
            auto line = parse_udp_line(text);
            ASSERT_TRUE(line) << text;
            datagrams.push_back(*line);
        }
        if (datagrams.back().message == "can not truncate debug file")
            crossing = i;
    }
    refused.reset();
    ASSERT_GE(crossing, 0) << "no rotation was attempted";

    ASSERT_GE(datagrams.size(), 2u);
    const log_line &own = datagrams[datagrams.size() - 2];
    EXPECT_EQ(own.message, "line " + std::to_string(crossing) + " " + fill);
    const log_line &error = datagrams.back();
    EXPECT_EQ(error.module, "unknown");
    EXPECT_EQ(error.level, "error");
    EXPECT_EQ(error.function, "debug_circular");
    EXPECT_EQ(error.file, "debug");

    // The sink goes on; the next line does not attempt another rotation.
    TEST_LOG(DEBUG_LEVEL_NOTICE, "still alive");
    auto next = collector.receive();
    ASSERT_TRUE(next);
    EXPECT_NE(next->find(": still alive ("), std::string::npos) << *next;
    EXPECT_TRUE(collector.drain().empty());

    // Not emptied, but rewound: the error line and the next one overwrite
    // the start of the old lines.
    std::string text = read_file(log);
    EXPECT_EQ(testsupport::count_of(text, "can not truncate debug file"), 1u);
    EXPECT_EQ(text.find("can not truncate debug file"), text.find(": ") + 2) << "the first line";
    EXPECT_NE(text.find(": still alive ("), std::string::npos);
}

// A FIFO or a terminal as the log: the copy would read it without ever
// reaching an end and the daemon would wait for it for good. It is not
// rotated, and says so once. In a child, so that a hang fails the test.
TEST_F(DebugSink, LogThatIsNotARegularFileIsNotRotated) {
    ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
    std::string fifo;
    int status = run_in_child([&] {
        int reader = open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // Room for every line, so that no write can block.
        if (reader < 0 || fcntl(reader, F_SETPIPE_SZ, 1 << 20) < 0)
            return CHILD_SKIPPED;
        debug_init(log.c_str(), nullptr, -1);
        const std::string fill(200, 'f');
        for (int i = 0; i < 1300; ++i) // about twice the limit
            TEST_LOG(DEBUG_LEVEL_NOTICE, "line %d %s", i, fill.c_str());
        TEST_LOG(DEBUG_LEVEL_NOTICE, "still alive");
        std::string text;
        std::vector<char> buf(1 << 16);
        for (int i = 0; i < 1000; ++i) {
            ssize_t n = read(reader, buf.data(), buf.size());
            if (n <= 0)
                break;
            text.append(buf.data(), static_cast<size_t>(n));
        }
        testsupport::write_file(dir.file("fifo-content"), text);
        return 0;
    });
    if (status == CHILD_SKIPPED)
        GTEST_SKIP() << "cannot enlarge the FIFO";
    ASSERT_EQ(status, 0) << "the sink hung or failed";
    fifo = read_file(dir.file("fifo-content"));

    EXPECT_GT(fifo.size(), 2 * DEBUG_FILE_LIMIT);
    std::vector<log_line> lines;
    for (const std::string &text : split_lines(fifo)) {
        auto line = parse_log_line(text);
        ASSERT_TRUE(line) << text;
        lines.push_back(*line);
    }
    std::vector<log_line> told;
    for (const log_line &line : lines) {
        if (line.function == "debug_circular")
            told.push_back(line);
    }
    ASSERT_EQ(told.size(), 1u) << "said once, and nothing else of the rotation";
    EXPECT_EQ(told[0].message, log + " is not a regular file, not rotated");
    EXPECT_EQ(told[0].module, "unknown");
    EXPECT_EQ(told[0].level, "notice");
    EXPECT_EQ(told[0].file, "debug");
    EXPECT_EQ(lines.back().message, "still alive");
    EXPECT_FALSE(file_exists(rotated));
}

// Logs numbered lines until the file at `path` holds the limit, so that the
// last one started a rotation. Returns the number of lines, or -1.
int log_until_limit(const std::string &path, int limit = 5000) {
    const std::string fill(200, 'x');
    for (int i = 0; i < limit; ++i) {
        TEST_LOG(DEBUG_LEVEL_NOTICE, "line %d %s", i, fill.c_str());
        if (file_size(path) >= static_cast<off_t>(DEBUG_FILE_LIMIT))
            return i + 1;
    }
    return -1;
}

// A copy that fails, whatever the way, empties nothing: the log keeps every
// line, the failure follows them, and ".1" keeps the older generation. In a
// child with a mount namespace of its own: /bin/cp is covered by a stand-in,
// or the log lies on a file system too small for the copy. The child leaves
// what it saw in `seen`, outside a file system that ends with it.
TEST_F(DebugSink, FailedCopyEmptiesNothing) {
    struct row {
        const char *what;
        const char *program; // what covers /bin/cp; nullptr: cp itself
        mode_t mode;
        bool small_disk;
    };
    const row rows[] = {
        {"cannot start", "", 0644, false},
        {"does not end (killed)", "#!/bin/sh\nexec /bin/sleep 30\n", 0755, false},
        {"fails part-way", "#!/bin/sh\nhead -c 1000 \"$2\" >\"$3\"; exit 1\n", 0755, false},
        {"disk full", nullptr, 0, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::remove(log.c_str());
        TempDir seen;
        std::string program = dir.file("program");
        if (r.program) {
            testsupport::write_file(program, r.program);
            ASSERT_EQ(chmod(program.c_str(), r.mode), 0);
        }
        int lines = -1;
        int status = run_in_child([&] {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return CHILD_SKIPPED;
            if (r.program && mount(program.c_str(), "/bin/cp", nullptr, MS_BIND, nullptr) != 0)
                return CHILD_SKIPPED;
            // Room for the log and a part of its copy.
            if (r.small_disk && mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=192k") != 0)
                return CHILD_SKIPPED;
            testsupport::write_file(rotated, "older generation\n");
            debug_init(log.c_str(), nullptr, -1);
            lines = log_until_limit(log);
            if (lines < 0)
                return 1;
            TEST_LOG(DEBUG_LEVEL_NOTICE, "after");
            testsupport::write_file(seen.file("log"), read_file(log));
            testsupport::write_file(seen.file("log.1"), read_file(rotated));
            testsupport::write_file(seen.file("copy"), file_exists(log + ".1.tmp") ? "left" : "");
            testsupport::write_file(seen.file("lines"), std::to_string(lines));
            return 0;
        });
        std::remove(program.c_str());
        if (status == CHILD_SKIPPED)
            GTEST_SKIP() << "no private mount namespace here";
        ASSERT_EQ(status, 0) << "the sink hung or never reached the limit";
        lines = std::stoi(read_file(seen.file("lines")));

        EXPECT_EQ(read_file(seen.file("log.1")), "older generation\n");
        EXPECT_EQ(read_file(seen.file("copy")), "") << "the copy's temporary file was left";
        auto kept = parse_file(seen.file("log"));
        ASSERT_EQ(kept.size(), static_cast<size_t>(lines + 2));
        EXPECT_EQ(kept.front().message.substr(0, 7), "line 0 ");
        EXPECT_EQ(kept[static_cast<size_t>(lines - 1)].message.substr(0, 5), "line ");
        const log_line &failure = kept[static_cast<size_t>(lines)];
        EXPECT_EQ(failure.message, "command failed: /bin/cp " + log + " " + log + ".1.tmp");
        EXPECT_EQ(failure.module, "unknown");
        EXPECT_EQ(failure.level, "error");
        EXPECT_EQ(failure.function, "debug_circular");
        EXPECT_EQ(failure.file, "debug");
        EXPECT_EQ(kept.back().message, "after");
    }
}

// The copy is made under a name of its own and renamed over ".1": whatever
// took that name (a link to another file, a FIFO) is replaced, not written
// through or waited on. In a child, so that a hang fails the test.
TEST_F(DebugSink, CopyIsMadeUnderItsOwnNameAndRenamed) {
    std::string victim = dir.file("victim");
    testsupport::write_file(victim, "not the log's\n");
    ASSERT_EQ(symlink(victim.c_str(), (log + ".1.tmp").c_str()), 0);
    ASSERT_EQ(mkfifo(rotated.c_str(), 0644), 0);
    int status = run_in_child([&] {
        debug_init(log.c_str(), nullptr, -1);
        return log_until_rotated(log) < 0 ? 1 : 0;
    });
    ASSERT_EQ(status, 0) << "the sink hung or never rotated";
    EXPECT_EQ(read_file(victim), "not the log's\n");
    EXPECT_FALSE(file_exists(log + ".1.tmp"));
    struct stat st {};
    ASSERT_EQ(lstat(rotated.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_GE(st.st_size, static_cast<off_t>(DEBUG_FILE_LIMIT));
    EXPECT_EQ(file_size(log), 0);
}

TEST_F(DebugSink, PathBeginningWithADashIsCopiedAsAPath) {
    int status = run_in_child([&] {
        if (chdir(dir.path().c_str()) != 0)
            return 2;
        debug_init("-log", nullptr, -1);
        return log_until_rotated("-log") < 0 ? 1 : 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(file_size(dir.file("-log")), 0);
    EXPECT_GE(file_size(dir.file("-log.1")), static_cast<off_t>(DEBUG_FILE_LIMIT));
}

} // namespace
