/*
 * Checks the readiness and watchdog messages against a real datagram socket, and then the test for
 * whether a descriptor is the journal's stream. Each case sets the environment variables, calls
 * the code in this process and, where a message matters, reads the listener to see what arrived.
 * The environment is shared by the whole process, so scope objects or plain unsetenv() calls clear
 * it again after use.
 */
#include "platform/notify/notify.h"
#include "platform/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// $NOTIFY_SOCKET for the length of one test.
class notify_env {
  public:
    explicit notify_env(const std::string &value) { setenv("NOTIFY_SOCKET", value.c_str(), 1); }
    ~notify_env() { unsetenv("NOTIFY_SOCKET"); }
};

// A datagram socket bound to `name` (a path, or '@' and an abstract name),
// as the service manager holds it.
unique_fd bind_listener(const std::string &name) {
    // Non-blocking, because the tests also read an empty queue on purpose and must get an answer
    // at once.
    unique_fd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@')
        addr.sun_path[0] = '\0';
    // Counts the bytes of the name without a terminator. In an abstract name each counted byte is
    // part of the address, so one zero too many would bind another name.
    auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(bind(sock.get(), reinterpret_cast<const sockaddr *>(&addr), size), 0)
        << std::strerror(errno);
    return sock;
}

// Takes one waiting datagram, or gives "(nothing)" when recv() fails, as it does on an empty
// queue. No wait is needed: the sender is this process, and a local datagram is queued by the time
// its send returns.
std::string received(const unique_fd &sock) {
    char buf[64];
    ssize_t n = recv(sock.get(), buf, sizeof(buf), 0);
    return n < 0 ? std::string("(nothing)") : std::string(buf, static_cast<size_t>(n));
}

class NotifyReady : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/trelmo-notify-XXXXXX";
        // mkdtemp() writes the final name over the X's, so tmpl has to be a writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Closing a bound socket leaves its file behind, and rmdir() removes only an empty
        // directory, so the file goes first.
        unlink((dir_ + "/notify").c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST_F(NotifyReady, ReachesASocketByPathAndInTheAbstractNamespace) {
    // The process id keeps abstract names of parallel runs apart; they share one namespace, unlike
    // the paths in dir_.
    const std::string names[] = {
        dir_ + "/notify",
        "@trelmo-notify-test-" + std::to_string(getpid()),
    };
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        unique_fd listener = bind_listener(name);
        notify_env env(name);
        EXPECT_EQ(notify_ready(), 0) << std::strerror(errno);
        EXPECT_EQ(received(listener), "READY=1");
    }
}

TEST_F(NotifyReady, DoesNothingWhenNobodyAsked) {
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(notify_ready(), 0);
    notify_env empty("");
    EXPECT_EQ(notify_ready(), 0);
}

TEST_F(NotifyReady, RefusesNamesThatAreNoSocketAddress) {
    struct bad_name {
        std::string name;
        int error;
    };
    // On Linux sun_path holds 108 bytes: '/' and 107 letters fill it completely, '@' and 108
    // letters make 109.
    const bad_name cases[] = {
        {"notify", EINVAL},                    // relative: whose directory?
        {"/" + std::string(107, 'x'), EINVAL}, // no room for the terminator
        {"@" + std::string(108, 'x'), EINVAL}, // longer than any address
        {dir_ + "/nobody-listens", ENOENT},
    };
    for (const bad_name &c : cases) {
        SCOPED_TRACE(c.name);
        notify_env env(c.name);
        // Cleared so that an error left by the case before cannot satisfy the check below.
        errno = 0;
        EXPECT_EQ(notify_ready(), -1);
        EXPECT_EQ(errno, c.error);
    }
}

// $WATCHDOG_USEC and $WATCHDOG_PID for the length of one test.
class watchdog_env {
  public:
    watchdog_env(const char *usec, const char *pid) {
        set("WATCHDOG_USEC", usec);
        set("WATCHDOG_PID", pid);
    }
    ~watchdog_env() {
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
    }

  private:
    static void set(const char *name, const char *value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
};

TEST_F(NotifyReady, WatchdogPingsAtHalfTheManagersTimeOutForThisProcessOnly) {
    // Both strings must outlive the table, which keeps only pointers into them.
    std::string self = std::to_string(getpid());
    std::string other = std::to_string(getpid() + 1);
    struct watchdog_case {
        const char *usec;
        const char *pid;
        int64_t interval_ms; // -1: off
    };
    // The variable is in microseconds: 20000000 is 20000 ms, and half of that is 10000. Half of
    // 1000 is 0.5 ms, which has to come out as 1 and not 0.
    const watchdog_case cases[] = {
        {nullptr, nullptr, -1},       // no watchdog asked for
        {"20000000", nullptr, 10000}, // 20 s, for whoever reads it
        {"20000000", self.c_str(), 10000},
        {"20000000", other.c_str(), -1}, // inherited from the parent
        {"1000", nullptr, 1},            // 1 ms: a wait of a millisecond at least
        {"0", nullptr, -1},
        {"-5", nullptr, -1},
        {"20s", nullptr, -1},
    };
    unique_fd listener = bind_listener(dir_ + "/notify");
    // Set for the whole table, so that each -1 comes from the watchdog variables and not from a
    // missing socket.
    notify_env env(dir_ + "/notify");
    for (const watchdog_case &c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "unset") + " pid " + (c.pid ? c.pid : "unset"));
        watchdog_env wd(c.usec, c.pid);
        EXPECT_EQ(service_watchdog::from_environment().interval_ms(), c.interval_ms);
    }
    // Off systemd there is no watchdog, whatever the rest says.
    unsetenv("NOTIFY_SOCKET");
    // With a socket named, these values would give 10000, as in the table above.
    watchdog_env wd("20000000", self.c_str());
    EXPECT_FALSE(service_watchdog::from_environment().enabled());
}

TEST_F(NotifyReady, WatchdogPingsOnceDueAndTellsTheTimeToTheNext) {
    unique_fd listener = bind_listener(dir_ + "/notify");
    notify_env env(dir_ + "/notify");
    service_watchdog watchdog(100);
    // The time is passed in, so nothing sleeps. The first tick pings at once and makes 5100 the
    // next due time, which leaves 40 at 5060. The ping at 5350 moves it to 5450; keeping to the
    // old grid would have answered 50.
    EXPECT_EQ(watchdog.tick(5000), 100);
    EXPECT_EQ(received(listener), "WATCHDOG=1");
    EXPECT_EQ(watchdog.tick(5060), 40);
    EXPECT_EQ(received(listener), "(nothing)");
    // A late pass pings at once; the next one is due an interval after it.
    EXPECT_EQ(watchdog.tick(5350), 100);
    EXPECT_EQ(received(listener), "WATCHDOG=1");

    service_watchdog off;
    EXPECT_EQ(off.tick(5000), -1);
    EXPECT_EQ(received(listener), "(nothing)");
}

// The journal is the descriptor's file only when $JOURNAL_STREAM names its
// device and inode exactly.
TEST(JournalStream, NamesTheDescriptorsDeviceAndInode) {
    char path[] = "/tmp/trelmo-journal-XXXXXX";
    unique_fd fd(mkstemp(path));
    ASSERT_GE(fd.get(), 0);
    // The open descriptor keeps the inode alive, so fstat() still works and no file is left
    // behind.
    unlink(path);
    struct stat st {};
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    const std::string dev = std::to_string(st.st_dev);
    const std::string ino = std::to_string(st.st_ino);
    struct row {
        const char *what;
        std::optional<std::string> value; // none: unset
        bool journal;
    };
    const row rows[] = {
        {"unset", std::nullopt, false},
        {"empty", "", false},
        {"its device and inode", dev + ":" + ino, true},
        {"another inode", dev + ":" + std::to_string(st.st_ino + 1), false},
        {"another device", std::to_string(st.st_dev + 1) + ":" + ino, false},
        {"text after the inode", dev + ":" + ino + "x", false},
        {"no inode", dev, false},
        {"not numbers", "journal", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.value)
            setenv("JOURNAL_STREAM", r.value->c_str(), 1);
        else
            unsetenv("JOURNAL_STREAM");
        EXPECT_EQ(journal_stream_is(fd.get()), r.journal);
    }
    unsetenv("JOURNAL_STREAM");
}

} // namespace
