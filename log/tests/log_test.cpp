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

TEST_F(DebugSink, ExistingFileIsEmptiedByTheFirstLine) {
    testsupport::write_file(log, "stale content\n");
    debug_init(log.c_str(), nullptr, -1);
    TEST_LOG(DEBUG_LEVEL_ERROR, "fresh");
    EXPECT_EQ(messages_of(parse_file(log)), std::vector<std::string>{"fresh"});
}

TEST_F(DebugSink, RemovedFileIsCreatedAnewAndEmpty) {
    debug_init(log.c_str(), nullptr, -1);
    TEST_LOG(DEBUG_LEVEL_ERROR, "one");
    ASSERT_EQ(unlink(log.c_str()), 0);
    TEST_LOG(DEBUG_LEVEL_ERROR, "two");
    TEST_LOG(DEBUG_LEVEL_ERROR, "three");
    EXPECT_EQ(messages_of(parse_file(log)), (std::vector<std::string>{"two", "three"}));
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
    debug_init(overlong.c_str(), nullptr, -1);
    TEST_LOG(DEBUG_LEVEL_ERROR, "dropped");
    EXPECT_FALSE(file_exists(log));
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

// A copy that does not end (the ".1" name is a FIFO nobody reads, so cp
// waits to open it) is killed after a bounded wait and reported; the log is
// emptied all the same. In a child, so that a hang fails the test.
TEST_F(DebugSink, CopyThatDoesNotEndIsKilledAndReported) {
    ASSERT_EQ(mkfifo(rotated.c_str(), 0644), 0);
    int status = run_in_child([&] {
        debug_init(log.c_str(), nullptr, -1);
        if (log_until_rotated(log) < 0)
            return 1;
        TEST_LOG(DEBUG_LEVEL_NOTICE, "after rotation");
        return 0;
    });
    ASSERT_EQ(status, 0) << "the sink hung or never rotated";
    auto lines = parse_file(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "command failed: /bin/cp " + log + " " + rotated);
    EXPECT_EQ(lines[0].level, "error");
    EXPECT_EQ(lines[0].function, "debug_circular");
    EXPECT_EQ(lines[1].message, "after rotation");
}

// In a child with its own mount namespace, /bin/cp is covered by a file
// that cannot be executed, so the copy cannot even be started.
TEST_F(DebugSink, CopyThatCannotStartIsReportedInTheFreshLog) {
    std::string blocker = dir.file("not-a-program");
    testsupport::write_file(blocker, "");
    ASSERT_EQ(chmod(blocker.c_str(), 0644), 0);
    int status = run_in_child([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(blocker.c_str(), "/bin/cp", nullptr, MS_BIND, nullptr) != 0)
            return CHILD_SKIPPED;
        debug_init(log.c_str(), nullptr, -1);
        if (log_until_rotated(log) < 0)
            return 1;
        TEST_LOG(DEBUG_LEVEL_NOTICE, "after rotation");
        return 0;
    });
    if (status == CHILD_SKIPPED)
        GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(status, 0);

    EXPECT_FALSE(file_exists(rotated));
    auto lines = parse_file(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "command failed: /bin/cp " + log + " " + rotated);
    EXPECT_EQ(lines[0].module, "unknown");
    EXPECT_EQ(lines[0].level, "error");
    EXPECT_EQ(lines[0].function, "debug_circular");
    EXPECT_EQ(lines[0].file, "debug");
    EXPECT_EQ(lines[1].message, "after rotation");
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
