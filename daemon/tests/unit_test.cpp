// In-process tests of the daemon's event handling and callbacks, against
// the real registry, the real store client on a file, the simulated
// wireless library, and a recording bus.
#include <getopt.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/status.h"
#include "daemon/tests/fake_tovix.h"
#include "platform/quenstal.h"
#include "platform/unique_fd.h"
#include "tests/support/support.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using testsupport::write_file_atomic;

// Several entries are bait for particular rows below. The Alias inside wl0 and the Port inside
// eth1 are what a crafted name could step into, the Ethernet interface with an empty name meets an
// event with an empty ifname, and wl7 is known here but not in SIM_STATE. The interval of 250 sets
// the pace of the tests that run the whole loop on this store. Two tests replace the 15 characters
// of the wl7 entry to add wl9, so its spelling here must stay as it is.
constexpr const char *STORE = R"({
  "Device": {
    "Bridging": {"Bridge": [{"X_OSTRIVEL_InterfaceName": "br-lan"}]},
    "WiFi": {"Radio": [{"Name": "wl0", "Alias": [{"Name": "a"}]}, {"Name": "WL1"},
                       {"Name": "wlan0"}, {"Name": "wl7"}]},
    "Ethernet": {"Interface": [{"Name": "eth1", "Port": [{"Name": "p1"}]}, {"Name": ""}]}
  },
  "trelmo": {"options": {"samples": {"interval": "250", "size": "31", "minimum": "5"},
                         "stp": {"follow_updates": "1", "early_cost": "0"}}}
})";

// The radios match the store's apart from wl7, which is left out so that one link event names a
// radio the store confirms and this state lacks. The WDS link wds0.1 and the DWDS link dwds0 exist
// here and have no entry in STORE.
constexpr const char *SIM_STATE = R"({
  "radios": {
    "wl0": {"state": 1, "wds": [{"ifname": "wds0.1", "mac": "02:00:00:00:01:01", "link_up": 1,
                                  "rssi": -50, "phyrate": 286000, "phymode": 7}]},
    "WL1": {"state": 1, "wds": []},
    "wlan0": {"state": 1, "wds": []}
  },
  "stations": {"wl0": [{"mac": "02:00:00:00:00:01", "phyrate": 135000, "rssi": -45,
                        "phymode": 3}]},
  "dwds": {"dwds0": {"peermac": "02:00:00:00:02:01", "ap_name": "wl0"}}
})";

// SetUp gives this to the registry directly, so the minimum of 5 in STORE does not count for tests
// working on `self`. The tables below use MIN_SAMPLES and MIN_SAMPLES - 1 to stand on either side
// of the limit.
constexpr uint32_t MIN_SAMPLES = 3;

// One expected log line: level name, function, message.
struct log_line {
    // The level as the log prints it in lower case, such as "notice"; shape() puts it between
    // "daemon:" and the message.
    const char *level;
    const char *function;
    std::string message;
};

// Holds a daemon_state assembled by hand, so that a test can call single daemon functions without
// the main loop. Tests that run daemon_main call TearDown first and let it open its own sessions.
// The framework then calls TearDown a second time at the end, which works because it merely resets
// members that are already empty. Tests with tables call TearDown and SetUp between rows to begin
// again from a fresh state.
class DaemonTest : public ::testing::Test {
  protected:
    // Files and environment come before the store client, which is created against them. Since
    // some tests call this once per row, it also rewrites both files and clears what the fake bus
    // has recorded, so that nothing carries over from the row before.
    void SetUp() override {
        fake_tovix::reset();
        write_file(dir.file("store.json"), STORE);
        write_file(dir.file("sim.json"), SIM_STATE);
        // The last argument makes setenv overwrite. The variables outlive a test within this
        // process, and each test has a directory of its own, so without it a later test would keep
        // pointing at an earlier test's files.
        setenv("PRAVIK_STORE", dir.file("store.json").c_str(), 1);
        setenv("QUENSTAL_SIM_STATE", dir.file("sim.json").c_str(), 1);
        setenv("QUENSTAL_SIM_COSTS", costs_path().c_str(), 1);
        debug_init(log_path().c_str(), nullptr, -1);
        // Many expected lines are at debug level, such as the event dump of tovix_handle, and
        // tests also look for the absence of lines. Both need the most talkative level to mean
        // anything.
        debug_set_level(DEBUG_LEVEL_DEBUG);

        self.bus.reset(tovix_client_create(bus_contract::TRELMO));
        // The options stay in `self` and not in a local, because a test that rewrites the store
        // creates a second client from the same options.
        pravik_client_options_default(&self.store_options);
        self.store_options.client_name = bus_contract::TRELMO;
        self.store.reset(pravik_client_create(&self.store_options));
        ASSERT_NE(self.store, nullptr);

        // Only the minimum is named, so the ring size keeps its default. The status test relies on
        // that when it expects a size of 31 next to a minimum of 3.
        self.registry = interfaces(interfaces_options{.samples_minimum = MIN_SAMPLES});
        // The owner takes over the heap copy that strdup makes; a string literal could not be
        // released by it. The name br-lan then starts every line expected in the costs file.
        self.bridge_name.reset(strdup("br-lan"));
    }

    // The log is redirected last, so that whatever the resets before it write still goes to this
    // test's own file.
    void TearDown() override {
        self.bridge_name.reset();
        self.registry = interfaces{};
        self.store.reset();
        self.bus.reset();
        debug_init(nullptr, nullptr, -1);
    }

    std::string log_path() const { return dir.file("trelmo.log"); }
    // daemon_main on `run` as trelmo is started, logging at level 4 into
    // log_path(); the signals it handles are given back their defaults.
    int run_main(daemon_state &run) {
        // argv holds pointers into the strings of `args`, so the vector must be complete before
        // the pointers are taken and must live until daemon_main returns. Adding a string after
        // that could move them all and leave the pointers dangling.
        std::string path = log_path();
        std::vector<std::string> args = {"trelmo", "--debug-level", "4", "--debug-file", path};
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        // C promises a null pointer after the last argument. It is not counted: argc is taken from
        // args.size(), which is 5 here, while argv has 6 elements.
        argv.push_back(nullptr);
        // Zero makes glibc's getopt start afresh. Tests run daemon_main many times in one process,
        // and otherwise the second run would resume where the first stopped and miss its options.
        optind = 0;
        int status = daemon_main(run, static_cast<int>(args.size()), argv.data());
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        return status;
    }
    std::string costs_path() const { return dir.file("costs"); }
    // Reads the file anew at each call. Tests that compare several things take one copy, so that
    // all checks and the printed text refer to the same state.
    std::string log() const { return read_file(log_path()); }

    // The part of a log line that the level, message, function and the
    // source file fix: "daemon:<level>: <message> (<function> daemon:".
    static std::string shape(const log_line &line) {
        // The line's source line number follows "daemon:" and is left out, so that edits to the
        // daemon do not break the tests. For {"notice", "load_params", "loading params"} this
        // gives "daemon:notice: loading params (load_params daemon:".
        return std::string("daemon:") + line.level + ": " + line.message + " (" + line.function +
               " daemon:";
    }
    // True from the first match on, so it cannot tell one line from several. Where the number
    // matters, tests use count_of or lines_of as well.
    bool logged(const log_line &line) const { return log().find(shape(line)) != std::string::npos; }
    // Every line that this module wrote for `function`.
    size_t lines_of(const char *function) const {
        // Each line adds 0 or 1, whatever its level or message. The needle starts with " (" so
        // that a function whose name merely ends in the wanted one does not count.
        size_t count = 0;
        std::string needle = std::string(" (") + function + " daemon:";
        for (const std::string &line : testsupport::split_lines(log()))
            count += line.find(needle) != std::string::npos;
        return count;
    }

    // Gives the registry's own record and not a copy, so tests can set its state, samples and cost
    // directly. It is nullptr when the name is not tracked, which many tests use as their check
    // for absence.
    interface_record *record(const char *name) { return self.registry.find(name); }

    // Declared before `self`, hence destroyed after it: the files are still there while the daemon
    // state is taken down.
    TempDir dir;
    daemon_state self;
};

// ---------------------------------------------------------------------------
// Base-10 reading of texts.

TEST(DaemonReadInt, ReadsLikeDecimalTextWithSaturation) {
    // The value is what a forgiving decimal reader yields: leading blanks are skipped, one sign
    // may follow, and reading stops at the first character that is no digit. Text without a number
    // in that place gives 0, as does a null pointer.
    struct row {
        const char *text;
        int32_t value;
    };
    // "- 5" and "--5" give 0 because a digit must come directly after the sign. The limits are
    // tested exactly and one beyond: 2147483647 is kept, 2147483648 is held at the same value. The
    // 23-digit numbers do not fit 64 bits either, so they also catch a reader that saturates just
    // when narrowing from a wider type.
    const row rows[] = {
        {nullptr, 0},
        {"", 0},
        {"abc", 0},
        {"42", 42},
        {"  \t42", 42},
        {"+7", 7},
        {"-5", -5},
        {"250ms", 250},
        {"- 5", 0},
        {"--5", 0},
        {"0009", 9},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999999", INT32_MIN},
    };
    // A null text cannot be streamed into the failure message, so a word takes its place.
    for (const row &r : rows)
        EXPECT_EQ(daemon_read_int(r.text), r.value) << (r.text ? r.text : "(none)");
}

// ---------------------------------------------------------------------------
// Settings from the store.

TEST_F(DaemonTest, LoadParamsTakesTheSettings) {
    // load_params hands back the store's texts unread; turning them into numbers and switches is
    // the separate step of daemon_settings_from further down.
    const daemon_setting_texts texts = load_params(self.store.get());
    // Comparing an optional with a text is false when the optional is empty, so these checks prove
    // at once that the key was found and what it held.
    EXPECT_EQ(texts.interval, "250");
    EXPECT_EQ(texts.size, "31");
    EXPECT_EQ(texts.minimum, "5");
    EXPECT_EQ(texts.follow_updates, "1");
    EXPECT_TRUE(logged({"notice", "load_params", "loading params"}));
    EXPECT_TRUE(logged({"notice", "load_params", "  samples.interval: 250"}));
    EXPECT_TRUE(logged({"notice", "load_params", "  samples.size: 31"}));
    EXPECT_TRUE(logged({"notice", "load_params", "  samples.minimum: 5"}));
    EXPECT_TRUE(logged({"notice", "load_params", "  stp.follow_updates: 1"}));
    EXPECT_EQ(texts.early_cost, "0");
    EXPECT_TRUE(logged({"notice", "load_params", "  stp.early_cost: 0"}));

    // A second load reads the store again.
    EXPECT_EQ(load_params(self.store.get()).interval, "250");

    // Read by the rules once: the store's texts as typed settings.
    const daemon_settings settings = daemon_settings_from(texts);
    // The minimum of 5 is accepted because it lies within 1 and the size of 31 read beside it. The
    // switches turn from the texts "1" and "0" into true and false.
    EXPECT_EQ(settings.interval_ms, 250);
    EXPECT_EQ(settings.registry.samples_size, 31u);
    EXPECT_EQ(settings.registry.samples_minimum, 5u);
    EXPECT_TRUE(settings.follow_updates);
    EXPECT_FALSE(settings.early_cost);
}

TEST_F(DaemonTest, LoadParamsLeavesUnknownKeysUnset) {
    // The new store holds no settings at all. A client is created afresh for it, and reset() takes
    // it before letting go of the old one, so `self.store` passes straight from one to the other.
    write_file(dir.file("store.json"), R"({"Device": {}})");
    self.store.reset(pravik_client_create(&self.store_options));
    ASSERT_NE(self.store, nullptr);
    const daemon_setting_texts texts = load_params(self.store.get());
    EXPECT_EQ(texts.interval, std::nullopt);
    EXPECT_EQ(texts.size, std::nullopt);
    EXPECT_EQ(texts.minimum, std::nullopt);
    EXPECT_EQ(texts.follow_updates, std::nullopt);
    EXPECT_EQ(texts.early_cost, std::nullopt);
    // A missing key must leave no line behind either: load_params names a setting in the log only
    // when the store has it.
    EXPECT_EQ(log().find("samples."), std::string::npos);
}

// ---------------------------------------------------------------------------
// The whole start-up, one pass of the loop and the shutdown, in this process.

// The time-out of the daemon's latest wait (recording_wait).
int last_poll_timeout = 0;

// A clock that reads what the test sets.
struct set_clock final : clock_source {
    // In milliseconds. It stands still until someone assigns it, so the time the daemon's own work
    // takes counts as zero and every deadline comes out the same on any machine.
    uint64_t now = 0;
    uint64_t now_ms() const override { return now; }
};

// Waits played by the test instead of the kernel, on the test's clock: a
// bus event every `event_every` ms (0: a quiet bus), each wait ending with
// the first event that comes within its time-out, else with the time-out.
struct played_waits {
    // While false, recording_wait passes its waits to the kernel. The tests that move `clock` by
    // themselves rely on that, as they use this object just for its clock.
    bool playing = false;
    bool last = false; // this wait is the kernel's again
    set_clock clock;
    uint64_t event_every = 0;
    // A point in time on `clock`, not a distance. It moves on by event_every when its event is
    // delivered, so the events keep an even beat however the waits are cut.
    uint64_t next_event = 0;
    // One entry for each played wait, in order. The closing wait that goes to the kernel is not
    // among them, because recording_wait turns to ppoll before reaching wait().
    std::vector<int> timeouts;

    // Assigning a fresh object clears the time-outs and the `last` flag of the previous row. With
    // `every` at 100 the first event is due at 1000100; with 0 the value of next_event has no
    // meaning and wait() does not look at it.
    void start(uint64_t every) {
        *this = played_waits{};
        playing = true;
        clock.now = 1000000;
        event_every = every;
        next_event = clock.now + every;
    }
    void stop() { playing = false; }
    // Moves the clock instead of sleeping, and answers as poll would. The time-out must not be
    // negative, since it is added to the clock as an unsigned number; a wait without limit cannot
    // be played.
    int wait(pollfd *fds, int timeout_ms) {
        timeouts.push_back(timeout_ms);
        uint64_t end = clock.now + static_cast<uint64_t>(timeout_ms);
        // An event exactly at the end of the wait counts as an event and not as a time-out. The
        // row with an event every 125 ms depends on it: the second wait of 125 ms ends at 250 with
        // the event, on the sampling deadline itself.
        if (event_every != 0 && next_event <= end) {
            clock.now = next_event;
            next_event += event_every;
            // The payload length of 7 is 4 bytes plus the two characters of "{}" and their zero
            // byte, and 399 is the 392-byte header plus 7. The numbers must agree, or tovix_handle
            // would refuse the record. Neither sender nor name is one the daemon acts on, so the
            // event does nothing but end the wait.
            fake_tovix::queue_event("com.example.flood", "com.example.anything", "{}", 7, 399);
            // The loop is told through the first descriptor that the bus has something to read.
            // The return value is the number of ready descriptors, as with poll.
            fds[0].revents = POLLIN;
            return 1;
        }
        // Time-out: the clock lands exactly on the end of the wait and no descriptor is ready. An
        // event due later stays queued for a following wait.
        clock.now = end;
        return 0;
    }
};
// Global because recording_wait is a plain function with a fixed signature and has no other way to
// reach the test's state. Its content therefore survives from one test to the next until start()
// or an assignment replaces it.
played_waits waits;

// The wait given to the daemon: notes its time-out, and plays it while
// `waits` plays; ppoll otherwise.
int recording_wait(pollfd *fds, nfds_t count, const timespec *timeout, const sigset_t *mask) {
    // Turns the time-out back into milliseconds: 0 s and 250000000 ns give 250. A null pointer
    // means a wait without limit and is noted as -1, as poll would write it. The longest interval,
    // 3600000 ms, still fits an int.
    last_poll_timeout =
        timeout ? static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_nsec / 1000000) : -1;
    // A played wait does not apply the signal mask, so a blocked signal can get in just through
    // this branch. That is why each played run needs one last wait of the kernel's.
    if (!waits.playing || waits.last)
        return ppoll(fds, count, timeout, mask);
    return waits.wait(fds, last_poll_timeout);
}

// A daemon as main makes it, waiting through recording_wait.
daemon_state recorded_daemon() {
    // The other members, the clock among them, keep their defaults; tests on simulated time set
    // the clock afterwards.
    daemon_state made;
    made.wait = recording_wait;
    return made;
}

TEST_F(DaemonTest, MainBuildsTheRegistryFromTheStoreSettings) {
    // Each row writes a store, runs daemon_main from start to end and looks at what became of the
    // settings. The expected numbers are those in force after the rules were applied, not those in
    // the text.
    struct row {
        const char *what;
        const char *samples; // the store's samples object, or none
        uint32_t size;
        uint32_t minimum;
        // Expected twice: as the time-out of the wait the daemon really made and as the interval
        // kept in its settings.
        int poll_timeout;
        // The one line that refuses a setting, if any.
        const char *refused = nullptr;
    };
    // A refused text is replaced by the default: 31 for the size, 11 for the minimum and 1000 for
    // the interval. The upper limit of the minimum is the size in force, so its default shrinks
    // with it. With size 5 and no minimum, 11 becomes 5 without an error line; with size 8 and
    // minimum "9" the text is refused and 8 is used. Trailing letters are no reason to refuse:
    // "250ms" is 250.
    const row rows[] = {
        {"no settings", nullptr, 31, 11, 1000},
        {"minimum only", R"({"minimum": "5"})", 31, 5, 1000},
        {"both, one without digits", R"({"size": "40", "minimum": "abc"})", 40, 11, 1000,
         "samples.minimum \"abc\" is out of range 1..40, using 11"},
        {"interval 0", R"({"interval": "0"})", 31, 11, 1000,
         "samples.interval \"0\" is out of range 10..3600000, using 1000"},
        {"interval -5", R"({"interval": "-5"})", 31, 11, 1000,
         "samples.interval \"-5\" is out of range 10..3600000, using 1000"},
        {"interval without digits", R"({"interval": "abc"})", 31, 11, 1000,
         "samples.interval \"abc\" is out of range 10..3600000, using 1000"},
        {"interval 250", R"({"interval": "250"})", 31, 11, 250},
        {"interval 250ms", R"({"interval": "250ms"})", 31, 11, 250},
        {"interval with blanks and sign", R"({"interval": "  +42"})", 31, 11, 42},
        // The bounds of each setting, and values on either side of them.
        {"interval 9", R"({"interval": "9"})", 31, 11, 1000,
         "samples.interval \"9\" is out of range 10..3600000, using 1000"},
        {"interval 10", R"({"interval": "10"})", 31, 11, 10},
        {"interval one hour", R"({"interval": "3600000"})", 31, 11, 3600000},
        {"interval past one hour", R"({"interval": "3600001"})", 31, 11, 1000,
         "samples.interval \"3600001\" is out of range 10..3600000, using 1000"},
        {"interval beyond 32 bits", R"({"interval": "100000000000"})", 31, 11, 1000,
         "samples.interval \"100000000000\" is out of range 10..3600000, using 1000"},
        {"size -1", R"({"size": "-1"})", 31, 11, 1000,
         "samples.size \"-1\" is out of range 1..1024, using 31"},
        {"size 0", R"({"size": "0"})", 31, 11, 1000,
         "samples.size \"0\" is out of range 1..1024, using 31"},
        {"size 1", R"({"size": "1", "minimum": "1"})", 1, 1, 1000},
        {"size 1024", R"({"size": "1024"})", 1024, 11, 1000},
        {"size 1025", R"({"size": "1025"})", 31, 11, 1000,
         "samples.size \"1025\" is out of range 1..1024, using 31"},
        {"minimum 0", R"({"minimum": "0"})", 31, 11, 1000,
         "samples.minimum \"0\" is out of range 1..31, using 11"},
        {"minimum equal to the size", R"({"size": "8", "minimum": "8"})", 8, 8, 1000},
        {"minimum above the size", R"({"size": "8", "minimum": "9"})", 8, 8, 1000,
         "samples.minimum \"9\" is out of range 1..8, using 8"},
        {"size below the default minimum", R"({"size": "5"})", 5, 5, 1000},
    };
    // daemon_main makes its own sessions and registry.
    TearDown();
    // All rows run in one process and share the log file and the fake bus, so each must clear them
    // before its run.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string store =
            R"({"Device": {"Bridging": {"Bridge": [{"X_OSTRIVEL_InterfaceName": "br0"}]}}})";
        // The closing brace of the whole object is cut off, the settings are appended, and three
        // braces close "options", "trelmo" and the object again. Without a samples text the store
        // has no "trelmo" part at all.
        if (r.samples)
            store = store.substr(0, store.size() - 1) + R"(, "trelmo": {"options": {"samples": )" +
                    r.samples + "}}}";
        write_file(dir.file("store.json"), store);
        // The error lines are counted below; lines of an earlier row would spoil the count.
        write_file(log_path(), "");
        fake_tovix::reset();
        last_poll_timeout = 0;
        daemon_state run = recorded_daemon();

        uint32_t size = 0;
        uint32_t minimum = 0;
        std::vector<fake_tovix::message> sent_before_loop;
        // The hook runs while the daemon is in its loop. The registry's options and the messages
        // have to be copied here, because by the time run_main returns the daemon has cleared its
        // registry and closed both sessions.
        fake_tovix::on_fd([&] {
            size = run.registry.options().samples_size;
            minimum = run.registry.options().samples_minimum;
            sent_before_loop = fake_tovix::sent();
            raise(SIGTERM);
        });

        EXPECT_EQ(run_main(run), 0) << log();

        // The values taken in the hook start at 0, so these two checks also fail if the daemon
        // ended without ever reaching its loop.
        EXPECT_EQ(size, r.size);
        EXPECT_EQ(minimum, r.minimum);
        EXPECT_EQ(last_poll_timeout, r.poll_timeout);
        // Exactly one message has gone out before the first wait: the request to the service for
        // its interfaces. The assertion stops the test here if there is none, as the next lines
        // index into the list.
        ASSERT_EQ(sent_before_loop.size(), 1u);
        EXPECT_EQ(sent_before_loop[0].dest, "com.ostrivel.wireless-event");
        EXPECT_EQ(sent_before_loop[0].event, "com.ostrivel.wireless-eventquery.interfaces");
        EXPECT_EQ(sent_before_loop[0].text, "{}");
        // What daemon_main opened it has also released when it returns, although `run` belongs to
        // the caller. The settings are plain values and stay readable.
        EXPECT_EQ(run.registry.size(), 0u);
        EXPECT_EQ(run.store, nullptr);
        EXPECT_EQ(run.bus, nullptr);
        EXPECT_EQ(run.bridge_name, nullptr);
        EXPECT_EQ(run.settings.interval_ms, r.poll_timeout);

        std::string text = log();
        // Rows without a refused setting demand zero such lines, so a value on the edge of its
        // range must pass without a word, and a refused one is told once.
        EXPECT_EQ(testsupport::count_of(text, "is out of range"), r.refused ? 1u : 0u) << text;
        if (r.refused) {
            EXPECT_TRUE(logged({"error", "main", r.refused})) << text;
        }
        // Each search begins where the last message was found, so the messages must appear in this
        // order and not just somewhere. A missing message leaves the position alone, and the rest
        // are still checked.
        size_t at = 0;
        for (const char *message : {"creating pravik", "loading params", "creating interfaces",
                                    "poll tovix", "cought signal, exiting"}) {
            size_t found = text.find(message, at);
            EXPECT_NE(found, std::string::npos) << message << "\n" << text;
            at = found == std::string::npos ? at : found;
        }
    }
}

// Sampling keeps its schedule whatever the bus carries: each wait ends at
// the next cycle's deadline, and an event that ends a wait at or after it
// is followed by the cycle. A quiet bus waits the whole interval each time.
TEST_F(DaemonTest, SamplingKeepsItsScheduleUnderBusEvents) {
    // Each row gives the beat of the bus events and the time-outs that must result. With events
    // every 100 ms the first deadline is at 250: waits of 250, 150 and 50 end at 100, 200 and 250,
    // where the first cycle runs. The next three, 250, 200 and 100, end at 300, 400 and 500. The
    // event at 500 falls on the deadline, and the second cycle follows it.
    struct row {
        const char *what;
        uint64_t event_every;
        std::vector<int> timeouts; // of the played waits, in order
        // Counted in the log after the run. It must not grow with the number of events: six waits
        // make six cycles on a quiet bus but two with an event every 100 ms.
        size_t cycles;
        // The service manager's watchdog time-out ($WATCHDOG_USEC), if any,
        // and the pings it gets.
        const char *watchdog_usec = nullptr;
        // With a watchdog of 200 ms the passes begin at 0, 100, 200, 250, 300, 400 and 500 ms. All
        // but the one at 250, which is there for the sampling, fall on the 100 ms beat, which
        // makes six pings.
        size_t pings = 0;
    };
    // The store's interval is 250 ms.
    const row rows[] = {
        {"quiet bus", 0, {250, 250, 250, 250, 250, 250}, 6},
        {"an event every 100 ms", 100, {250, 150, 50, 250, 200, 100}, 2},
        {"an event on the deadline", 125, {250, 125, 250, 125, 250, 125}, 3},
        {"an event every 10 ms", 10, std::vector<int>(50, 0), 2},
        // Pings every 100 ms end waits early, and no such end runs a cycle;
        // the last, seventh, pass pings too.
        {"quiet bus, a watchdog of 200 ms", 0, {100, 100, 50, 50, 100, 100}, 2, "200000", 6},
    };
    // Closes the sessions that SetUp made but leaves its store file on disk; daemon_main reads the
    // interval of 250 from it.
    TearDown();
    const std::string notify_path = dir.file("notify");
    // Plays the service manager's end of the notification socket. It does not block, so that the
    // reading loop further down ends when the queue is empty instead of waiting for another ping.
    unique_fd manager(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un manager_addr{};
    manager_addr.sun_family = AF_UNIX;
    // The copied length includes the zero byte. The path has to fit sun_path, which is short, so
    // the temporary directory must not be nested deeply.
    std::memcpy(manager_addr.sun_path, notify_path.c_str(), notify_path.size() + 1);
    ASSERT_EQ(bind(manager.get(), reinterpret_cast<const sockaddr *>(&manager_addr),
                   sizeof(manager_addr)),
              0);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Set for the row that asks for a watchdog and removed again after the run; the other rows
        // must see no service manager, or pings would cut their waits.
        if (r.watchdog_usec) {
            setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);
            setenv("WATCHDOG_USEC", r.watchdog_usec, 1);
        }
        write_file(log_path(), "");
        fake_tovix::reset();
        size_t passes = 0;
        fake_tovix::on_fd([&] {
            // As many passes are played as the row has time-outs. With six of them the hook
            // returns six times and makes the seventh pass the last.
            if (++passes <= r.timeouts.size())
                return;
            // The last wait is the kernel's: it finds the bus readable and
            // must still let the signal in.
            waits.last = true;
            raise(SIGTERM);
        });
        // Must come after the hook is installed and before the run: it clears `last` from the
        // previous row and sets the clock to its starting time.
        waits.start(r.event_every);
        daemon_state run = recorded_daemon();
        // The loop reckons its deadlines on the very clock that the played waits move. With two
        // different clocks a played time-out would not bring a deadline any nearer.
        run.clock = &waits.clock;
        int status = run_main(run);
        // Back to the kernel's waits, as later tests use recording_wait without playing.
        waits.stop();
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        EXPECT_EQ(status, 0);
        size_t pings = 0;
        char datagram[32];
        // Datagrams queue up during the run and are read afterwards, one for each recv. The loop
        // ends at -1 when none is left. A datagram has no zero byte at its end, so the text is
        // built with its length.
        for (ssize_t n; (n = recv(manager.get(), datagram, sizeof datagram, 0)) > 0;) {
            EXPECT_EQ(std::string(datagram, static_cast<size_t>(n)), "WATCHDOG=1");
            pings++;
        }
        EXPECT_EQ(pings, r.pings);

        // The row with an event every 10 ms carries 50 zeros just to fix the number of waits; its
        // real values are worked out below: 250, 240 and so on down to 10, then the same again.
        std::vector<int> expected = r.timeouts;
        if (r.event_every == 10) {
            // 250 ms in 10 ms steps: 25 waits per cycle, the first the whole interval.
            for (size_t i = 0; i < expected.size(); ++i)
                expected[i] = 250 - static_cast<int>(i % 25) * 10;
        }
        EXPECT_EQ(waits.timeouts, expected);
        std::string text = log();
        EXPECT_EQ(testsupport::count_of(text, "interfaces handle"), r.cycles) << text;
        EXPECT_TRUE(logged({"info", "signal_handler", "cought signal, exiting"})) << text;
    }
}

// A metric update that the bus does not take means the connection may be
// gone, and what the service announced with it: the next pass of the loop
// asks the service for its interfaces again, once.
TEST_F(DaemonTest, FailedUpdateAsksForTheInterfacesAgain) {
    // SetUp's sessions are closed and the loop runs on the store's settings. Time moves by the
    // hook alone: nothing is played here, the waits are the kernel's, and `waits` lends just its
    // clock.
    TearDown();
    write_file(log_path(), "");
    fake_tovix::reset();
    daemon_state run = recorded_daemon();
    run.clock = &waits.clock;
    waits.clock.now = 1000000;
    size_t passes = 0;
    fake_tovix::on_fd([&] {
        // Each pass a tenth of the store's 250 ms interval.
        waits.clock.now += 25;
        // The first pass brings in wl0 and arranges for one metric update to fail. That update
        // comes with the first sampling, about ten passes later, because a pass is 25 ms and the
        // interval 250.
        if (++passes == 1) {
            fake_tovix::queue_link_event(
                R"({"ifname": "wl0", "name": "link-status", "state": "newlink"})");
            fake_tovix::fail_publications(bus_contract::METRIC_UPDATE, 1);
        }
        // Forty passes are 1000 ms on the test's clock, or about four cycles: enough for the
        // failure, the repeated query and an update that gets through.
        if (passes == 40)
            raise(SIGTERM);
    });
    EXPECT_EQ(run_main(run), 0);

    // The start-up query, the failed update (not recorded), the query again,
    // then the update sent by the next cycle.
    std::vector<std::string> order;
    // Other messages, such as an announced path cost, may lie in between and are passed over; just
    // the order of queries and updates matters.
    for (const fake_tovix::message &m : fake_tovix::sent()) {
        if (m.event == bus_contract::INTERFACE_QUERY || m.event == bus_contract::METRIC_UPDATE)
            order.push_back(m.event);
    }
    // Guards the iterator arithmetic in the next check, which takes the first three entries.
    ASSERT_GE(order.size(), 3u) << log();
    EXPECT_EQ(
        std::vector<std::string>(order.begin(), order.begin() + 3),
        (std::vector<std::string>{bus_contract::INTERFACE_QUERY, bus_contract::INTERFACE_QUERY,
                                  bus_contract::METRIC_UPDATE}))
        << log();
    // Exactly one line in all forty passes: the request must not be repeated while the connection
    // works again.
    EXPECT_EQ(testsupport::count_of(log(), "bus is back, interface query sent again"), 1u) << log();
}

// The main loop itself tries a waiting port again: a radio announced before
// the store names it is tracked once the store does, without a new event.
TEST_F(DaemonTest, RunningDaemonTracksAPortOnceTheStoreConfirmsIt) {
    // The position is found in one copy of the text and used in another, which is the same text.
    // The 15 characters are the wl7 entry, replaced by itself plus an entry for wl9.
    const std::string store_with_wl9 = std::string(STORE).replace(
        std::string(STORE).find(R"({"Name": "wl7"})"), 15, R"({"Name": "wl7"}, {"Name": "wl9"})");
    TearDown();
    write_file(log_path(), "");
    fake_tovix::reset();
    daemon_state run = recorded_daemon();
    run.clock = &waits.clock;
    waits.clock.now = 1000000;
    size_t passes = 0;
    fake_tovix::on_fd([&] {
        // Each pass a tenth of the store's 250 ms interval.
        waits.clock.now += 25;
        // The radio is announced a single time, in the first pass. Whatever happens to wl9 later
        // must come from the loop's own retries.
        if (++passes == 1)
            fake_tovix::queue_link_event(
                R"({"ifname": "wl9", "name": "link-status", "state": "newlink"})");
        // Pass 15 is 375 ms in, between the cycles at about 250 and 500. At least one retry has
        // thus met the old store and failed before the new one is in place.
        if (passes == 15)
            write_file_atomic(dir.file("store.json"), store_with_wl9);
        if (passes == 40)
            raise(SIGTERM);
    });
    EXPECT_EQ(run_main(run), 0);

    // Told once when it came and not again at the retries; the line that it was added appears once
    // too, although the loop goes on for several cycles.
    EXPECT_EQ(testsupport::count_of(log(), "interface entry for wl9 is mbss, skip"), 1u) << log();
    EXPECT_EQ(testsupport::count_of(log(), "adding interface wl9 type=2"), 1u) << log();
}

// ---------------------------------------------------------------------------
// Reading and checking bus events.

TEST_F(DaemonTest, TovixHandleChecksEachRecord) {
    // Each row queues one read result and makes one call of tovix_handle. The words in `absent`
    // show how far the record got, since they belong to later steps than the one that stopped it.
    struct row {
        const char *what;
        // A lambda without captures, stored as a function pointer, so that the record is queued
        // when its row runs and not when the table is built.
        void (*queue)();
        int result;
        std::vector<log_line> present;
        std::vector<std::string> absent;
    };
    // The checks come in a fixed order: a failed read, a record shorter than the 392-byte header,
    // a size other than header plus payload length, then text that is not terminated. After those
    // the event is logged, and only then do its name and sender decide what happens. Whatever the
    // kind of error, the caller sees -1; an event of no interest gives 0.
    const row rows[] = {
        {"no event ready", [] { fake_tovix::queue_result(0); }, 0, {}, {"tovix_handle"}},
        {"read error",
         [] { fake_tovix::queue_result(-5); },
         -1,
         {{"error", "tovix_handle", "can not get tovix event"}},
         {}},
        {"shorter than the header",
         [] {
             // One byte less than the header. The size would miss the sum of header and payload as
             // well, so the expected message with "<" shows that the header is checked first.
             fake_tovix::queue_event(bus_contract::WIRELESS_EVENT, bus_contract::LINK_EVENT, "", 0,
                                     391);
         },
         -1,
         {{"error", "tovix_handle", "event size is invalid 391 < 392"}},
         {"tovix event:"}},
        {"size not header plus payload",
         [] {
             // The payload length of 10 is right for "abcde": 4 bytes, five characters and the
             // zero byte. The record is 2 bytes short of 392 + 10.
             fake_tovix::queue_event(bus_contract::WIRELESS_EVENT, bus_contract::LINK_EVENT,
                                     "abcde", 10, 400);
         },
         -1,
         {{"error", "tovix_handle", "event size is invalid 400 != 392 + 10"}},
         {"tovix event:"}},
        {"longer than header plus payload",
         [] {
             // Here the record is 8 bytes too long. Bytes left over after the payload are refused
             // just like missing ones.
             fake_tovix::queue_event(bus_contract::WIRELESS_EVENT, bus_contract::LINK_EVENT,
                                     "abcde", 10, 410);
         },
         -1,
         {{"error", "tovix_handle", "event size is invalid 410 != 392 + 10"}},
         {"tovix event:"}},
        // The header alone: the size rule holds; the payload's text then has
        // no room in the record.
        {"exactly the header, payload length 0",
         [] {
             fake_tovix::queue_event(bus_contract::WIRELESS_EVENT, bus_contract::LINK_EVENT, "", 0,
                                     392);
         },
         -1,
         {{"error", "tovix_handle", "event text is not terminated"}},
         {"event size is invalid"}},
        {"size rule met, other event name",
         [] {
             // 402 is 392 + 10, so the size rule holds and the event is logged in full. Its name
             // is not the link event's, which is no error: the result is 0.
             fake_tovix::queue_event(bus_contract::WIRELESS_EVENT,
                                     "com.ostrivel.wireless-event.other", "abcde", 10, 402);
         },
         0,
         {{"debug", "tovix_handle", "tovix event:"},
          {"debug", "tovix_handle", "  source : com.ostrivel.wireless-event"},
          {"debug", "tovix_handle", "  event  : com.ostrivel.wireless-event.other"},
          {"debug", "tovix_handle", "  payload: abcde"}},
         {"handle_link_event"}},
        {"payload not terminated inside the record",
         [] {
             // The size is right, 392 + 4, but the payload ends before there is room for any text
             // or its zero byte. Just the check for termination can catch this one.
             fake_tovix::queue_event(bus_contract::WIRELESS_EVENT, bus_contract::LINK_EVENT, "", 4,
                                     396);
         },
         -1,
         {{"error", "tovix_handle", "event text is not terminated"}},
         {"tovix event:"}},
        {"link event from another sender",
         [] {
             // The text would be an error if anyone tried to parse it. A result of 0 therefore
             // shows that the sender is compared before the payload is touched. The 9 is "not
             // json" with its zero byte.
             fake_tovix::queue_event("com.example.other", bus_contract::LINK_EVENT, "not json",
                                     4 + 9, 392 + 4 + 9);
         },
         0,
         {{"debug", "tovix_handle", "  source : com.example.other"}},
         {"handle_link_event"}},
        {"link event name compared exactly",
         [] {
             // The same means as in the row before: text that cannot be parsed, and a result of 0
             // because a name in capitals is a different name.
             fake_tovix::queue_event(bus_contract::WIRELESS_EVENT,
                                     "COM.OSTRIVEL.WIRELESS-EVENT.LINK", "not json", 4 + 9,
                                     392 + 4 + 9);
         },
         0,
         {},
         {"handle_link_event"}},
        {"link event from the service",
         [] { fake_tovix::queue_link_event("not json"); },
         -1,
         {{"error", "handle_link_event", "can not parse buffer"}},
         {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        write_file(log_path(), "");
        r.queue();
        // One call handles one queued result, so nothing is left over for the next row.
        EXPECT_EQ(tovix_handle(self), r.result);
        std::string text = log();
        for (const log_line &line : r.present)
            EXPECT_TRUE(logged(line)) << shape(line) << "\n" << text;
        for (const std::string &word : r.absent)
            EXPECT_EQ(text.find(word), std::string::npos) << word << "\n" << text;
    }
}

// ---------------------------------------------------------------------------
// Link and STP events.

struct preset {
    // An interface put into the registry before a payload is applied. The cost is a mark: an event
    // either leaves it at 500 or clears it.
    interface_type type;
    const char *name;
    int32_t stp_cost; // only types 2 to 4 keep it
};

struct link_row {
    const char *what;
    const char *payload;
    // What handle_link_event returns: 0 also for events that are skipped or ignored, -1 for a
    // payload it cannot use or a port it should know and does not.
    int result;
    std::vector<log_line> present;
    // Plain words that must not occur anywhere in the log of the call. "callback_", for example,
    // shows that no callback was reached.
    std::vector<std::string> absent;
    // The interface named and the type it must have afterwards; 0: absent.
    const char *check_name = nullptr;
    uint32_t check_type = 0;
    // Left unset, the field is not checked. A value of -1 demands that the record keeps none, as
    // for the cost below.
    std::optional<int32_t> stp_state = std::nullopt;
    std::optional<int32_t> stp_cost = std::nullopt;
};

// Found by GoogleTest through the argument type; a failed row is then printed by its description
// instead of as raw bytes.
void PrintTo(const link_row &row, std::ostream *os) {
    *os << row.what;
}

// One wireless port, which keeps a state and a cost, and one Ethernet port, which keeps neither.
// The rows for unknown names rely on nothing else being tracked.
const std::vector<preset> PRESETS = {
    {INTERFACE_TYPE_WIFI, "wl0", 500},
    {INTERFACE_TYPE_ETHERNET, "eth1", 500},
};

// Rows run from the parsing of the text, through its fields, to the effect on the registry. The
// start of a name chooses the type, in capitals too: WL1 and wlan0 become type 2, wds names 3,
// dwds names 4, and others count as Ethernet, type 1. WDS and DWDS names need no store entry. For
// STP events, state 3 leaves the stored 500 alone and any other state clears it; "x" has no
// digits, reads as 0 and so clears it as well.
const link_row LINK_ROWS[] = {
    {"not JSON", "{\"ifname\": ", -1, {{"error", "handle_link_event", "can not parse buffer"}}, {}},
    {"text after the object",
     R"({"ifname": "wds8", "name": "link-status", "state": "newlink"} }}garbage)",
     -1,
     {{"error", "handle_link_event", "can not parse buffer"}},
     {"callback_link_status"},
     "wds8",
     0},
    {"a second object after the first",
     R"({"ifname": "wds8", "name": "link-status", "state": "newlink"}{"ifname": "wds9"})",
     -1,
     {{"error", "handle_link_event", "can not parse buffer"}},
     {"callback_link_status"},
     "wds8",
     0},
    {"blanks after the object",
     "{\"ifname\": \"wds8\", \"name\": \"link-status\", \"state\": \"newlink\"} \t\r\n",
     0,
     {{"info", "callback_link_status", "adding interface wds8 type=3"}},
     {"can not parse buffer"},
     "wds8",
     INTERFACE_TYPE_WDS},
    {"a number alone",
     "5",
     -1,
     {{"error", "handle_link_event", "can not get ifname field"}},
     {"can not parse buffer"}},
    {"JSON array",
     R"(["wl0", "link-status", "newlink"])",
     -1,
     {{"error", "handle_link_event", "can not get ifname field"}},
     {}},
    {"ifname a number",
     R"({"ifname": 5, "name": "link-status", "state": "newlink"})",
     -1,
     {{"error", "handle_link_event", "can not get ifname field"}},
     {}},
    {"name missing",
     R"({"ifname": "wl0", "state": "newlink"})",
     -1,
     {{"error", "handle_link_event", "can not get name field"}},
     {}},
    {"name not a string",
     R"({"ifname": "wl0", "name": null, "state": "newlink"})",
     -1,
     {{"error", "handle_link_event", "can not get name field"}},
     {}},
    {"state missing, link-status",
     R"({"ifname": "wl0", "name": "link-status"})",
     -1,
     {{"info", "handle_link_event", "can not get state field"},
      {"info", "handle_link_event", "state field is mandatory for link-status event"}},
     {"callback_link_status"}},
    {"state missing, stp-state",
     R"({"ifname": "wl0", "name": "stp-state"})",
     -1,
     {{"info", "handle_link_event", "can not get state field"},
      {"error", "handle_link_event", "state field is mandatory for stp-status event"}},
     {"callback_stp_status"}},
    {"state not a string, other event",
     R"({"ifname": "wl0", "name": "carrier", "state": 3})",
     0,
     {{"info", "handle_link_event", "can not get state field"},
      {"info", "handle_link_event", "Unknown link event \"carrier\" ignoring.."}},
     {}},
    {"Wi-Fi prefix in capitals",
     R"({"ifname": "WL1", "name": "link-status", "state": "newlink"})",
     0,
     {{"info", "callback_link_status", "event newlink: WL1"},
      {"info", "callback_link_status", "adding interface WL1 type=2"}},
     {},
     "WL1",
     INTERFACE_TYPE_WIFI},
    {"wlan name",
     R"({"ifname": "wlan0", "name": "link-status", "state": "newlink"})",
     0,
     {{"info", "callback_link_status", "adding interface wlan0 type=2"}},
     {},
     "wlan0",
     INTERFACE_TYPE_WIFI},
    {"WDS without a store entry",
     R"({"ifname": "wds0.1", "name": "link-status", "state": "newlink"})",
     0,
     {{"info", "callback_link_status", "adding interface wds0.1 type=3"}},
     {},
     "wds0.1",
     INTERFACE_TYPE_WDS},
    {"DWDS without a store entry",
     R"({"ifname": "dwds0", "name": "link-status", "state": "newlink"})",
     0,
     {{"info", "callback_link_status", "adding interface dwds0 type=4"}},
     {},
     "dwds0",
     INTERFACE_TYPE_DWDS},
    {"Ethernet with a store entry",
     R"({"ifname": "eth1", "name": "link-status", "state": "newlink"})",
     0,
     {{"info", "callback_link_status", "adding interface eth1 type=1"}},
     {"skip"},
     "eth1",
     INTERFACE_TYPE_ETHERNET},
    {"Ethernet without a store entry",
     R"({"ifname": "eth0", "name": "link-status", "state": "newlink"})",
     0,
     {{"info", "callback_link_status", "cannot find interface entry for eth0, skip"}},
     {"adding interface"},
     "eth0",
     0},
    {"Ethernet entry with an empty text",
     R"({"ifname": "", "name": "link-status", "state": "newlink"})",
     0,
     {{"info", "callback_link_status", "cannot find interface entry for , skip"}},
     {"adding interface"},
     "",
     0},
    {"further access point on a radio",
     R"({"ifname": "wl0.1", "name": "link-status", "state": "newlink"})",
     0,
     {{"info", "callback_link_status", "interface entry for wl0.1 is mbss, skip"}},
     {"adding interface"},
     "wl0.1",
     0},
    // Kept, not measured: the cycles read its state until it is up.
    {"radio the wireless library does not know yet",
     R"({"ifname": "wl7", "name": "link-status", "state": "newlink"})",
     0,
     {{"info", "callback_link_status", "adding interface wl7 type=2"}},
     {"can not add", "error processing"},
     "wl7",
     INTERFACE_TYPE_WIFI},
    // Names that, put into the path, would step from the entry they name
    // into one nested in it, whose text would then confirm them.
    {"Wi-Fi name that would leave its selector",
     R"({"ifname": "wl0]/Alias[@index=0", "name": "link-status", "state": "newlink"})",
     0,
     {{"info", "callback_link_status", "interface entry for wl0]/Alias[@index=0 is mbss, skip"}},
     {"adding interface"},
     "wl0]/Alias[@index=0",
     0},
    {"Ethernet name that would leave its selector",
     R"({"ifname": "eth1]/Port[Name=p1", "name": "link-status", "state": "newlink"})",
     0,
     {{"info", "callback_link_status", "cannot find interface entry for eth1]/Port[Name=p1, skip"}},
     {"adding interface"},
     "eth1]/Port[Name=p1",
     0},
    {"name with conversions is only an argument",
     R"({"ifname": "wl%s%n%s", "name": "link-status", "state": "newlink"})",
     0,
     {{"info", "callback_link_status", "interface entry for wl%s%n%s is mbss, skip"}},
     {},
     "wl%s%n%s",
     0},
    {"dellink of a tracked interface",
     R"({"ifname": "wl0", "name": "link-status", "state": "dellink"})",
     0,
     {{"info", "callback_link_status", "event dellink: wl0"}},
     {"can not del interface"},
     "wl0",
     0},
    {"dellink of an unknown name",
     R"({"ifname": "wl5", "name": "link-status", "state": "dellink"})",
     0,
     {{"info", "callback_link_status", "event dellink: wl5"}},
     {"can not del interface", "error processing"},
     "wl0",
     INTERFACE_TYPE_WIFI},
    {"other link state",
     R"({"ifname": "wl3", "name": "link-status", "state": "up"})",
     0,
     {{"info", "callback_link_status", "event up: wl3"}},
     {"adding", "skip", "del"}},
    {"Wi-Fi port forwarding",
     R"({"ifname": "wl0", "name": "stp-state", "state": "3"})",
     0,
     {{"info", "callback_stp_status", "event stp_status: wl0"}},
     {"reset stp cost"},
     "wl0",
     INTERFACE_TYPE_WIFI,
     3,
     500},
    {"Wi-Fi port blocking",
     R"({"ifname": "wl0", "name": "stp-state", "state": "4"})",
     0,
     {{"notice", "callback_stp_status", "reset stp cost for: 'wl0'"}},
     {},
     "wl0",
     INTERFACE_TYPE_WIFI,
     4,
     -1},
    {"Wi-Fi port disabled",
     R"({"ifname": "wl0", "name": "stp-state", "state": "0"})",
     0,
     {{"notice", "callback_stp_status", "reset stp cost for: 'wl0'"}},
     {},
     "wl0",
     INTERFACE_TYPE_WIFI,
     0,
     -1},
    {"Wi-Fi port, state without digits",
     R"({"ifname": "wl0", "name": "stp-state", "state": "x"})",
     0,
     {{"notice", "callback_stp_status", "reset stp cost for: 'wl0'"}},
     {},
     "wl0",
     INTERFACE_TYPE_WIFI,
     0,
     -1},
    {"Ethernet port keeps no STP fields",
     R"({"ifname": "eth1", "name": "stp-state", "state": "4"})",
     0,
     {{"notice", "callback_stp_status", "reset stp cost for: 'eth1'"}},
     {},
     "eth1",
     INTERFACE_TYPE_ETHERNET,
     -1,
     -1},
    {"STP event for an untracked interface",
     R"({"ifname": "wl5", "name": "stp-state", "state": "3"})",
     -1,
     {{"error", "callback_stp_status", "interface is not found for wl5. Impossible!"},
      {"error", "handle_link_event", "error processing stp status"}},
     {}},
    {"unknown event name with every member",
     R"({"ifname": "wl0", "name": "carrier", "state": "on"})",
     0,
     {{"info", "handle_link_event", "Unknown link event \"carrier\" ignoring.."}},
     {"callback_"}},
    {"event name compared exactly",
     R"({"ifname": "wl0", "name": "Link-Status", "state": "dellink"})",
     0,
     {{"info", "handle_link_event", "Unknown link event \"Link-Status\" ignoring.."}},
     {"callback_"},
     "wl0",
     INTERFACE_TYPE_WIFI},
};

// Joins the prepared daemon state with one row of LINK_ROWS. As every row is a test of its own,
// each starts with a new registry, and a row that stops early does not hide the others.
class LinkEventTest : public DaemonTest, public ::testing::WithParamInterface<link_row> {};

TEST_P(LinkEventTest, AppliesThePayload) {
    const link_row &r = GetParam();
    // The ports are added straight to the registry and not through events, so the tracking of a
    // new interface, which is under test here, is not needed to prepare it.
    for (const preset &p : PRESETS) {
        ASSERT_EQ(self.registry.add(p.type, p.name), 0);
        // Types without STP fields must be left alone, so eth1 gets no cost although its preset
        // names one.
        if (interface_has_stp(p.type))
            record(p.name)->stp_cost = p.stp_cost;
    }
    // Emptied after the preparation, so that the expected and forbidden words are looked for in
    // the log of the one call below.
    write_file(log_path(), "");

    EXPECT_EQ(handle_link_event(self, r.payload), r.result);

    std::string text = log();
    for (const log_line &line : r.present)
        EXPECT_TRUE(logged(line)) << shape(line) << "\n" << text;
    for (const std::string &word : r.absent)
        EXPECT_EQ(text.find(word), std::string::npos) << word << "\n" << text;
    if (!r.check_name)
        return;
    interface_record *found = record(r.check_name);
    // Type 0 belongs to no interface and stands for "must not be tracked". The function ends here,
    // as there is no record to look into.
    if (r.check_type == 0) {
        EXPECT_EQ(found, nullptr);
        return;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->type, r.check_type);
    // -1: none kept.
    if (r.stp_state) {
        // A missing value is read as -1, so one comparison covers both "keeps 3" and "keeps none".
        EXPECT_EQ(found->stp_state.value_or(-1), *r.stp_state);
    }
    if (r.stp_cost) {
        EXPECT_EQ(found->stp_cost.value_or(-1), *r.stp_cost);
    }
}

INSTANTIATE_TEST_SUITE_P(Payloads, LinkEventTest, ::testing::ValuesIn(LINK_ROWS),
                         [](const ::testing::TestParamInfo<link_row> &info) {
                             // Test names may hold letters and digits, and the descriptions have
                             // blanks and commas. The index is used instead, and the description
                             // appears through PrintTo.
                             return "row" + std::to_string(info.index);
                         });

// ---------------------------------------------------------------------------
// The service's list of its interfaces, after a reconnection.

std::string link(const char *ifname, const char *name, const char *state) {
    // Puts the texts between quotes as they are, without escaping, so they must hold no quote or
    // backslash. link("wl0", "stp-state", "3") gives {"ifname": "wl0", "name": "stp-state",
    // "state": "3"}.
    return std::string(R"({"ifname": ")") + ifname + R"(", "name": ")" + name + R"(", "state": ")" +
           state + R"("})";
}

// A list is framed by two events with an empty ifname; the ports between them are announced by
// ordinary link events. The frame alone decides whether a port left unnamed is removed.
const std::string LIST_BEGIN = link("", "interface-list", "begin");
const std::string LIST_END = link("", "interface-list", "end");
const std::string LIST_BEGIN_AFTER_GAP =
    R"({"ifname": "", "name": "interface-list", "state": "begin", "gap": "1"})";
// Not a payload but a marker in a row's list of events. The loops compare each event with it and
// call daemon_bus_lost in its place.
const std::string LOST = "the bus is lost";

TEST_F(DaemonTest, InterfaceListRemovesWhatItDidNotName) {
    // The daemon notes the names heard between begin and end, and at the end drops tracked ports
    // that were not among them. With wl0 and dwds0 named, eth1 and wds0.1 go. Without a beginning,
    // or when the bus was lost in between, the end removes nothing, because the notes would be
    // incomplete.
    struct row {
        const char *what;
        std::vector<std::string> events;  // payloads, or LOST
        std::vector<std::string> tracked; // afterwards, in order
        // Just the ports removed by the end of a list. One that left by its own dellink during the
        // list is untracked too but is not reported as gone.
        std::vector<std::string> removed; // "interface %s is gone, removing"
    };
    // Tracked before: wl0 (with samples), eth1 and wds0.1.
    const row rows[] = {
        {"the list names some",
         {LIST_BEGIN, link("wl0", "link-status", "newlink"), link("wl0", "stp-state", "3"),
          link("dwds0", "link-status", "newlink"), LIST_END},
         {"wl0", "dwds0"},
         {"eth1", "wds0.1"}},
        {"an empty list", {LIST_BEGIN, LIST_END}, {}, {"wl0", "eth1", "wds0.1"}},
        {"a port that left during the list",
         {LIST_BEGIN, link("wl0", "link-status", "newlink"), link("eth1", "link-status", "newlink"),
          link("eth1", "link-status", "dellink"), LIST_END},
         {"wl0"},
         {"wds0.1"}},
        {"a name the store does not confirm is still named",
         {LIST_BEGIN, link("eth0", "link-status", "newlink"), link("wl0", "link-status", "newlink"),
          link("eth1", "link-status", "newlink"), link("wds0.1", "link-status", "newlink"),
          LIST_END},
         {"wl0", "eth1", "wds0.1"},
         {}},
        {"a list begun again starts afresh",
         {LIST_BEGIN, link("eth1", "link-status", "newlink"), LIST_BEGIN,
          link("wl0", "link-status", "newlink"), LIST_END},
         {"wl0"},
         {"eth1", "wds0.1"}},
        {"an end without a beginning",
         {link("dwds0", "link-status", "newlink"), LIST_END},
         {"wl0", "eth1", "wds0.1", "dwds0"},
         {}},
        {"a list cut by a lost bus", {LIST_BEGIN, LOST, LIST_END}, {"wl0", "eth1", "wds0.1"}, {}},
        {"a peer that sends no list",
         {link("wl0", "link-status", "newlink"), link("dwds0", "link-status", "newlink")},
         {"wl0", "eth1", "wds0.1", "dwds0"},
         {}},
        {"other states of the list are ignored",
         {LIST_BEGIN, link("", "interface-list", "later"), LIST_END},
         {},
         {"wl0", "eth1", "wds0.1"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Every row needs the same three ports and no open list, so the whole state is built
        // again.
        TearDown();
        SetUp();
        for (const auto &[type, name] :
             std::vector<std::pair<interface_type, const char *>>{{INTERFACE_TYPE_WIFI, "wl0"},
                                                                  {INTERFACE_TYPE_ETHERNET, "eth1"},
                                                                  {INTERFACE_TYPE_WDS, "wds0.1"}})
            ASSERT_EQ(self.registry.add(type, name), 0);
        // The pointer and the count of 2 together mark the record. If wl0 were removed and added
        // again while the list runs, the count would be lost, even if the new record took the old
        // address.
        interface_record *wl0 = record("wl0");
        wl0->samples_count = 2;
        write_file(log_path(), "");

        for (const std::string &event : r.events) {
            // Losing the bus is a call and not an event, and it has no result to check. Every real
            // payload in these rows must be accepted with 0.
            if (event == LOST)
                daemon_bus_lost(self);
            else
                EXPECT_EQ(handle_link_event(self, event.c_str()), 0) << event;
        }

        std::vector<std::string> tracked;
        for (size_t i = 0; i < self.registry.size(); i++)
            tracked.push_back(self.registry[i].name);
        // The order counts as well: ports that stay keep their places and a new one goes to the
        // end, as with wl0 followed by dwds0.
        EXPECT_EQ(tracked, r.tracked);
        std::string text = log();
        // The number of lines together with the search for each name means that exactly these
        // ports were reported and no others.
        EXPECT_EQ(testsupport::count_of(text, "is gone, removing"), r.removed.size()) << text;
        for (const std::string &name : r.removed)
            EXPECT_TRUE(logged(
                {"notice", "callback_interface_list", "interface " + name + " is gone, removing"}))
                << text;
        // Not duplicated: the record that stays is the one it was.
        if (record("wl0")) {
            EXPECT_EQ(record("wl0"), wl0);
            EXPECT_EQ(record("wl0")->samples_count, 2u);
        }
        EXPECT_FALSE(self.interface_list) << "the list stays open";
    }
}

// After a gap in what trelmo or the service heard, the service names every
// port again; a port may have left the bridge and come back meanwhile (the
// kernel's default cost again) or left forwarding and returned (3, 4, 3
// unseen). Every port such a list names, and one announced again outside a
// list, counts as having no cost set, so that the next cycle sets it. A
// list that only answers a query, or a state event on its own, changes
// nothing of a set cost.
TEST_F(DaemonTest, PortAnnouncedAgainGetsItsCostSetAgain) {
    struct row {
        const char *what;
        std::vector<std::string> events; // payloads, or LOST
        // Whether the cost must be forgotten by the events, so that the next call of set_path_cost
        // sets it anew.
        bool set_again;
    };
    // The cost is forgotten when the port is announced outside a list, or within a list that
    // follows a gap. A gap is either a lost bus seen by the daemon itself or a mark "gap" of "1"
    // in the beginning; "0" is no mark. The knowledge of a lost bus outlasts a second beginning,
    // as the list begun again shows.
    const row rows[] = {
        {"the list after a lost bus",
         {LOST, LIST_BEGIN, link("wds0.1", "link-status", "newlink"),
          link("wds0.1", "stp-state", "3"), LIST_END},
         true},
        {"a list the service marks as after a gap",
         {LIST_BEGIN_AFTER_GAP, link("wds0.1", "link-status", "newlink"),
          link("wds0.1", "stp-state", "3"), LIST_END},
         true},
        {"such a list without the port's state",
         {LIST_BEGIN_AFTER_GAP, link("wds0.1", "link-status", "newlink"), LIST_END},
         true},
        {"a list that answers a query",
         {LIST_BEGIN, link("wds0.1", "link-status", "newlink"), link("wds0.1", "stp-state", "3"),
          LIST_END},
         false},
        {"a list begun again after a lost bus",
         {LOST, LIST_BEGIN, LIST_BEGIN, link("wds0.1", "link-status", "newlink"), LIST_END},
         true},
        {"a gap mark of another value",
         {R"({"ifname": "", "name": "interface-list", "state": "begin", "gap": "0"})",
          link("wds0.1", "link-status", "newlink"), LIST_END},
         false},
        {"newlink on its own", {link("wds0.1", "link-status", "newlink")}, true},
        {"forwarding told again on its own", {link("wds0.1", "stp-state", "3")}, false},
        {"another port announced", {link("dwds0", "link-status", "newlink")}, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        // Every line in this file is one cost handed to the bridge, so it must start empty to be
        // counted at the end.
        write_file(costs_path(), "");
        ASSERT_EQ(self.registry.add(INTERFACE_TYPE_WDS, "wds0.1"), 0);
        interface_record *wds = record("wds0.1");
        // State 3 is forwarding. A WDS port in that state needs no samples, so the call below sets
        // its cost of 3846 at once.
        wds->stp_state = 3;
        daemon_sink sink(self);
        sink.set_path_cost(*wds, 3846);
        ASSERT_EQ(wds->stp_cost, 3846);

        for (const std::string &event : r.events) {
            if (event == LOST)
                daemon_bus_lost(self);
            else
                EXPECT_EQ(handle_link_event(self, event.c_str()), 0) << event;
        }
        // The events may clear the cost but must not replace the record, or its samples would be
        // lost. The checks below also go on using this pointer.
        ASSERT_EQ(record("wds0.1"), wds) << "the record stays";
        // Also in the rows that do not tell the state again: being announced anew must not make
        // the daemon forget that the port forwards, otherwise its cost would not be set.
        EXPECT_EQ(wds->stp_state, 3);
        EXPECT_EQ(wds->stp_cost.has_value(), !r.set_again);
        EXPECT_EQ(logged({"info", "callback_link_status",
                          "interface wds0.1 announced again, its path cost is set again"}),
                  r.set_again)
            << log();

        // The same cost is offered once more. If it was forgotten, the file gets a second, equal
        // line; if it still stands, the offer is ignored and one line remains. Either way the
        // record ends with 3846.
        sink.set_path_cost(*wds, 3846);
        EXPECT_EQ(wds->stp_cost, 3846);
        EXPECT_EQ(testsupport::split_lines(read_file(costs_path())),
                  std::vector<std::string>(r.set_again ? 2 : 1, "br-lan wds0.1 3846"));
    }
}

// A port the store does not confirm when it comes (its radio's entry written
// later, a store being written) is told once and tried again each cycle,
// quietly, until it is tracked or leaves; its STP state told meanwhile is
// kept for it.
TEST_F(DaemonTest, PortTheStoreDidNotConfirmIsTriedAgainEachCycle) {
    // STORE with one more radio, wl9, after wl7. The tests write it over the store file to play a
    // store that catches up with the port.
    const std::string store_with_wl9 = std::string(STORE).replace(
        std::string(STORE).find(R"({"Name": "wl7"})"), 15, R"({"Name": "wl7"}, {"Name": "wl9"})");
    struct row {
        const char *what;
        std::vector<std::string> events; // before the store confirms it
        // False for a port that left, or that a whole list did not name: it must be dropped from
        // the waiting ports, so that a store naming it later does not bring it back.
        bool tracked;                    // once it does
        std::optional<int32_t> stp_state;
    };
    const row rows[] = {
        {"announced", {link("wl9", "link-status", "newlink")}, true, std::nullopt},
        {"with its state",
         {link("wl9", "link-status", "newlink"), link("wl9", "stp-state", "3")},
         true,
         3},
        {"gone again",
         {link("wl9", "link-status", "newlink"), link("wl9", "link-status", "dellink")},
         false,
         std::nullopt},
        {"left out of a list",
         {link("wl9", "link-status", "newlink"), LIST_BEGIN, link("wl0", "link-status", "newlink"),
          LIST_END},
         false,
         std::nullopt},
        {"named by a list",
         {LIST_BEGIN, link("wl9", "link-status", "newlink"), LIST_END},
         true,
         std::nullopt},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        for (const std::string &event : r.events)
            EXPECT_EQ(handle_link_event(self, event.c_str()), 0) << event << log();
        // Three failed retries in a row. The line saying that the port is skipped must still be
        // there just once, from the event itself, and none of the retries may log an error.
        for (int cycle = 0; cycle < 3; cycle++)
            daemon_retry_pending(self);
        EXPECT_EQ(record("wl9"), nullptr);
        EXPECT_EQ(testsupport::count_of(log(), "interface entry for wl9 is mbss, skip"), 1u)
            << log();
        EXPECT_EQ(testsupport::count_of(log(), "daemon:error"), 0u) << log();

        // The client in `self` is not created again: the retry has to see the new content through
        // the session it already has.
        write_file_atomic(dir.file("store.json"), store_with_wl9);
        daemon_retry_pending(self);
        interface_record *wl9 = record("wl9");
        EXPECT_EQ(wl9 != nullptr, r.tracked) << log();
        // Empty in every row: the port has either moved to the registry or been dropped, so no
        // later cycle tries it again.
        EXPECT_TRUE(self.pending_ports.empty());
        if (!wl9)
            continue;
        EXPECT_EQ(wl9->type, INTERFACE_TYPE_WIFI);
        // The state told while the port was waiting has been carried over to its new record. Where
        // none was told, the record has none, and not a state of 0.
        EXPECT_EQ(wl9->stp_state, r.stp_state);
        EXPECT_TRUE(logged({"info", "callback_link_status", "adding interface wl9 type=2"}));
    }
}

// ---------------------------------------------------------------------------
// Metric publication.

struct send_failure_row {
    // The errno value of a failed send; `lost` says whether it must be taken for the end of the
    // connection.
    int error;
    bool lost;
};

// Only a send that cost the connection is a lost bus: a full queue (EAGAIN),
// a broker slow to answer or an asker that has gone leave what trelmo heard.
TEST_F(DaemonTest, FailedSendIsALostBusOnlyWhenTheConnectionWent) {
    const send_failure_row rows[] = {
        {EAGAIN, false},    {ETIMEDOUT, false}, {ESRCH, false},   {EMSGSIZE, false},
        {ECONNRESET, true}, {EPIPE, true},      {ENOTCONN, true}, {EPROTO, true},
    };
    for (const send_failure_row &r : rows) {
        SCOPED_TRACE(std::strerror(r.error));
        // Each row starts with no query due and a list open, so both effects of a lost bus can be
        // seen: the query becomes due and the open list is given up. Otherwise neither may change.
        self.interface_query_due = false;
        self.interface_list.emplace();
        daemon_send_failed(self, r.error);
        EXPECT_EQ(self.interface_query_due, r.lost);
        EXPECT_EQ(self.interface_list.has_value(), !r.lost);
    }
}

TEST_F(DaemonTest, UpdatePublishesNameAndCost) {
    // `text` is what goes out on the bus and `line` what is logged; they differ for long names.
    struct row {
        std::string name;
        int32_t cost;
        std::string text;
        std::string line;
    };
    const std::string long_name(300, 'n');
    // The message is the name, the literal (null) and the cost. It is cut at 254 characters, so a
    // name of 300 leaves room for nothing else and the cost is missing from the message. The log
    // line is not cut and still shows both.
    const row rows[] = {
        {"wl0", 243, "wl0 (null) 243", "interfaces event update: wl0, (null), 243"},
        {"wds0.1", 50000, "wds0.1 (null) 50000", "interfaces event update: wds0.1, (null), 50000"},
        {long_name, 50000, std::string(254, 'n'),
         "interfaces event update: " + long_name + ", (null), 50000"},
    };
    daemon_sink sink(self);
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        fake_tovix::reset();
        write_file(log_path(), "");
        // The record is a temporary that the registry does not hold. Publishing needs just its
        // name and the cost given beside it.
        sink.publish(interface_record(INTERFACE_TYPE_WIFI, r.name, {}), r.cost);
        ASSERT_EQ(fake_tovix::sent().size(), 1u);
        const fake_tovix::message &sent = fake_tovix::sent()[0];
        // An empty destination means that the message is a publication for whoever listens and not
        // addressed to one client.
        EXPECT_EQ(sent.dest, "");
        EXPECT_EQ(sent.event, "com.ostrivel.trelmo.metric.update");
        EXPECT_EQ(sent.text, r.text);
        EXPECT_TRUE(logged({"info", "interfaces_callback_update", r.line})) << log();
    }
    // The counter belongs to the daemon and goes on over the rows, while the fake bus is cleared
    // between them.
    EXPECT_EQ(self.updates_published, std::size(rows));
}

// ---------------------------------------------------------------------------
// Path costs.

struct cost_row {
    // A port as it stands, the cost offered to set_path_cost and how often, and what must have
    // come of it.
    const char *what;
    interface_type type;
    uint32_t samples;
    int32_t stp_state; // -1: none yet
    int32_t stored;    // 0 or -1: none set
    int32_t cost;
    // Offering the same cost several times tells a cost that stands after the first call from one
    // that is set each time.
    int calls;
    int expected_sets;       // lines in the costs file and log lines
    int32_t expected_stored; // 0: none set
};

void PrintTo(const cost_row &row, std::ostream *os) {
    *os << row.what;
}

// The names follow the prefixes by which the daemon tells types apart. The default is reached by a
// row that passes type 0 to mean a port the registry does not hold.
const char *name_of(interface_type type) {
    switch (type) {
    case INTERFACE_TYPE_ETHERNET:
        return "eth1";
    case INTERFACE_TYPE_WIFI:
        return "wl0";
    case INTERFACE_TYPE_WDS:
        return "wds0.1";
    case INTERFACE_TYPE_DWDS:
        return "dwds0";
    default:
        return "nope";
    }
}

// A stored cost is valid from 1 to 49999: both ends are left alone, and 50000 is replaced. Set
// costs are checked by the same rule at the next call, so a cost of 50000 offered three times is
// set three times, while 1000 is set once and then stands. Wi-Fi and DWDS also need the minimum of
// samples, WDS none, and Ethernet ports are left out altogether.
const cost_row COST_ROWS[] = {
    {"Ethernet port", INTERFACE_TYPE_ETHERNET, MIN_SAMPLES, 3, 0, 1000, 1, 0, 0},
    {"WDS with no samples", INTERFACE_TYPE_WDS, 0, 3, 0, 1000, 1, 1, 1000},
    {"Wi-Fi below the minimum", INTERFACE_TYPE_WIFI, MIN_SAMPLES - 1, 3, 0, 1000, 1, 0, 0},
    {"Wi-Fi at the minimum", INTERFACE_TYPE_WIFI, MIN_SAMPLES, 3, 0, 1000, 1, 1, 1000},
    {"DWDS below the minimum", INTERFACE_TYPE_DWDS, MIN_SAMPLES - 1, 3, 0, 1000, 1, 0, 0},
    {"DWDS at the minimum", INTERFACE_TYPE_DWDS, MIN_SAMPLES, 3, 0, 1000, 1, 1, 1000},
    {"no STP state yet", INTERFACE_TYPE_WIFI, MIN_SAMPLES, -1, 0, 1000, 1, 0, 0},
    {"port not forwarding", INTERFACE_TYPE_WIFI, MIN_SAMPLES, 4, 0, 1000, 1, 0, 0},
    {"stored cost valid", INTERFACE_TYPE_WIFI, MIN_SAMPLES, 3, 49999, 1000, 1, 0, 49999},
    {"lowest valid stored cost", INTERFACE_TYPE_WDS, 0, 3, 1, 1000, 1, 0, 1},
    {"stored cost too high", INTERFACE_TYPE_WIFI, MIN_SAMPLES, 3, 50000, 1000, 1, 1, 1000},
    {"stored cost reset", INTERFACE_TYPE_WIFI, MIN_SAMPLES, 3, -1, 1000, 1, 1, 1000},
    {"set once, then valid", INTERFACE_TYPE_WIFI, MIN_SAMPLES, 3, -1, 1000, 3, 1, 1000},
    {"new cost that is itself invalid", INTERFACE_TYPE_WDS, 0, 3, 0, 50000, 3, 3, 50000},
};

class StpUpdateTest : public DaemonTest, public ::testing::WithParamInterface<cost_row> {};

TEST_P(StpUpdateTest, SetsCostOfForwardingPortWithoutValidCost) {
    const cost_row &r = GetParam();
    const char *name = name_of(r.type);
    ASSERT_EQ(self.registry.add(r.type, name), 0);
    interface_record *rec = record(name);
    // Just the count is written and no sample is put into the ring. That is enough here, as the
    // cost is handed in and not worked out from samples.
    rec->samples_count = r.samples;
    if (r.stp_state >= 0)
        rec->stp_state = r.stp_state;
    // Both 0 and -1 in the table leave the optional empty; they are not stored as costs.
    if (r.stored > 0)
        rec->stp_cost = r.stored;
    write_file(log_path(), "");

    daemon_sink sink(self);
    for (int i = 0; i < r.calls; ++i)
        sink.set_path_cost(*rec, r.cost);

    // Bridge, port and cost, as in "br-lan wl0 1000". The same text is expected in the costs file
    // and in the announcement on the bus.
    std::string expected_cost_line = std::string("br-lan ") + name + " " + std::to_string(r.cost);
    std::vector<std::string> costs = testsupport::split_lines(read_file(costs_path()));
    EXPECT_EQ(costs.size(), static_cast<size_t>(r.expected_sets));
    for (const std::string &line : costs)
        EXPECT_EQ(line, expected_cost_line);
    // Counts every line of that function at any level, so a call that sets nothing must also say
    // nothing.
    EXPECT_EQ(lines_of("interfaces_callback_stp_update"), static_cast<size_t>(r.expected_sets));
    if (r.expected_sets > 0) {
        std::string message = std::string(name) +
                              " is in forwarding state and cost is invalid! set stp cost (" +
                              std::to_string(r.cost) + ")";
        EXPECT_TRUE(logged({"notice", "interfaces_callback_stp_update", message})) << log();
    }
    EXPECT_EQ(rec->stp_cost.value_or(0), r.expected_stored);
    // The daemon's own count for its status answer has to agree with what reached the bridge.
    EXPECT_EQ(self.costs_set, static_cast<uint64_t>(r.expected_sets));
    // Each cost set is announced to the watchers, and nothing else is sent.
    const auto &sent = fake_tovix::sent();
    EXPECT_EQ(sent.size(), static_cast<size_t>(r.expected_sets));
    for (const fake_tovix::message &m : sent) {
        EXPECT_EQ(m.dest, "");
        EXPECT_EQ(m.event, "com.ostrivel.trelmo.path-cost.set");
        EXPECT_EQ(m.text, expected_cost_line);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StpUpdateTest, ::testing::ValuesIn(COST_ROWS),
                         [](const ::testing::TestParamInfo<cost_row> &info) {
                             return "row" + std::to_string(info.index);
                         });

// A weak link (a rate below 20, cost 50000) is set again in every cycle;
// only the first time is a notice, the repeats of the same cost are info.
TEST_F(DaemonTest, SameInvalidCostAgainIsToldAtInfoLevel) {
    // A WDS port in forwarding state needs no samples, so every call below gets as far as the
    // check of the stored cost.
    ASSERT_EQ(self.registry.add(INTERFACE_TYPE_WDS, "wds0.1"), 0);
    interface_record &wds = *record("wds0.1");
    wds.stp_state = 3;
    write_file(log_path(), "");
    daemon_sink sink(self);
    // The first call finds no cost and logs a notice. The second and third find 50000, which is
    // not valid, set it again and log at info, because it is the very cost set before.
    for (int i = 0; i < 3; ++i)
        sink.set_path_cost(wds, 50000);
    // A reset and the same cost again: a notice, as after any reset.
    wds.stp_cost.reset();
    sink.set_path_cost(wds, 50000);

    EXPECT_EQ(testsupport::split_lines(read_file(costs_path())).size(), 4u);
    const char *message = "wds0.1 is in forwarding state and cost is invalid! set stp cost (50000)";
    size_t notices = 0;
    size_t infos = 0;
    for (const std::string &line : testsupport::split_lines(log())) {
        if (line.find(message) == std::string::npos)
            continue;
        // Each line that carries the message is sorted by its level. A line at another level would
        // count in neither sum, and the totals below would not add up.
        notices += line.find(shape({"notice", "interfaces_callback_stp_update", message})) !=
                   std::string::npos;
        infos += line.find(shape({"info", "interfaces_callback_stp_update", message})) !=
                 std::string::npos;
    }
    // Two notices, from the first call and the one after the reset, and two info lines from the
    // repeats. Together they match the four lines in the costs file.
    EXPECT_EQ(notices, 2u) << log();
    EXPECT_EQ(infos, 2u) << log();
}

TEST_F(DaemonTest, StoredCostStaysWhenTheBridgeRefusesIt) {
    // A directory in place of the costs file makes every path cost fail.
    std::string blocked = dir.file("blocked");
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
    // Replaces the path from SetUp for the rest of this test; the next SetUp overwrites it again.
    setenv("QUENSTAL_SIM_COSTS", blocked.c_str(), 1);
    // Checks the trap itself first. If the call succeeded here, the rest would test the ordinary
    // case and prove nothing.
    ASSERT_NE(routing_set_path_cost("br-lan", "wds0.1", 7), 0);

    ASSERT_EQ(self.registry.add(INTERFACE_TYPE_WDS, "wds0.1"), 0);
    interface_record &wds = *record("wds0.1");
    wds.stp_state = 3;
    daemon_sink sink(self);
    sink.set_path_cost(wds, 1234);
    // The cost is kept although the bridge refused it. As 1234 is valid, the next cycle takes it
    // for set and does not try again, which the second call confirms: no new cost and no line.
    EXPECT_EQ(wds.stp_cost, 1234);
    // Valid now, so the next call leaves it alone.
    write_file(log_path(), "");
    sink.set_path_cost(wds, 99);
    EXPECT_EQ(wds.stp_cost, 1234);
    EXPECT_EQ(lines_of("interfaces_callback_stp_update"), 0u);
}

// The text is read as a number and compared with 1. So a leading blank does no harm, "yes" counts
// as 0, and "2" is not taken for on.
TEST(DaemonSettingIsOn, OnlyOneTurnsASwitchOn) {
    EXPECT_TRUE(daemon_setting_is_on("1"));
    EXPECT_TRUE(daemon_setting_is_on(" 1"));
    EXPECT_FALSE(daemon_setting_is_on(nullptr));
    EXPECT_FALSE(daemon_setting_is_on(""));
    EXPECT_FALSE(daemon_setting_is_on("0"));
    EXPECT_FALSE(daemon_setting_is_on("2"));
    EXPECT_FALSE(daemon_setting_is_on("yes"));
}

// Early cost: a wireless port's cost is set once it holds the samples its
// type needs, whatever its STP state; a valid stored cost still stands.
TEST_F(DaemonTest, EarlyCostSetsTheCostInAnyStpState) {
    // With the setting on, the samples decide instead of the STP state. `stored` holds the cost
    // the port has before the call, 0 for none.
    struct row {
        const char *what;
        interface_type type;
        uint32_t samples;
        int32_t stp_state; // -1: none yet
        int32_t stored;    // 0: none
        bool sets;
    };
    // The starting cost of 65535 lies above the valid range, so the port's own cost replaces it as
    // soon as there are samples, while a stored 1000 stands. Ethernet ports stay out of it in this
    // mode too.
    const row rows[] = {
        {"blocking Wi-Fi at the minimum", INTERFACE_TYPE_WIFI, MIN_SAMPLES, 4, 0, true},
        {"Wi-Fi without a state yet", INTERFACE_TYPE_WIFI, MIN_SAMPLES, -1, 0, true},
        {"listening WDS with one sample", INTERFACE_TYPE_WDS, 1, 1, 0, true},
        {"learning DWDS at the minimum", INTERFACE_TYPE_DWDS, MIN_SAMPLES, 2, 0, true},
        {"forwarding Wi-Fi", INTERFACE_TYPE_WIFI, MIN_SAMPLES, 3, 0, true},
        {"Wi-Fi below the minimum", INTERFACE_TYPE_WIFI, MIN_SAMPLES - 1, 4, 0, false},
        {"DWDS below the minimum", INTERFACE_TYPE_DWDS, MIN_SAMPLES - 1, 4, 0, false},
        {"starting cost stored", INTERFACE_TYPE_WDS, 1, 4, DAEMON_EARLY_START_COST, true},
        {"valid cost stored", INTERFACE_TYPE_WIFI, MIN_SAMPLES, 4, 1000, false},
        {"Ethernet", INTERFACE_TYPE_ETHERNET, MIN_SAMPLES, 4, 0, false},
    };
    self.settings.early_cost = true;
    daemon_sink sink(self);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const char *name = name_of(r.type);
        // Several rows use the same name, so the record of an earlier one has to go before a new
        // one is added.
        self.registry.remove(name);
        ASSERT_EQ(self.registry.add(r.type, name), 0);
        interface_record *rec = record(name);
        rec->samples_count = r.samples;
        if (r.stp_state >= 0)
            rec->stp_state = r.stp_state;
        if (r.stored > 0)
            rec->stp_cost = r.stored;
        write_file(costs_path(), "");
        write_file(log_path(), "");

        // The same offer twice: the first may set the cost, the second must find it valid. The
        // file is therefore expected to hold exactly one line or none.
        sink.set_path_cost(*rec, 2500);
        sink.set_path_cost(*rec, 2500);

        std::vector<std::string> costs = testsupport::split_lines(read_file(costs_path()));
        if (r.sets) {
            EXPECT_EQ(costs, std::vector<std::string>{"br-lan " + std::string(name) + " 2500"});
            EXPECT_EQ(rec->stp_cost, 2500);
            // In this mode the reason given is the samples, even for the row whose port is
            // forwarding.
            EXPECT_TRUE(logged({"notice", "interfaces_callback_stp_update",
                                std::string(name) +
                                    " holds its samples and cost is invalid! set stp cost (2500)"}))
                << log();
        } else {
            EXPECT_TRUE(costs.empty());
            // A refused offer leaves the stored cost as it was, be it 1000 or none.
            EXPECT_EQ(rec->stp_cost.value_or(0), r.stored);
        }
    }
}

// Early cost through the events and the cycle: a new wireless port starts
// at the bridge's worst cost, so that its own cost is a fall; an
// announcement again of a tracked port changes nothing; after the port
// leaves forwarding its cost is set again, as without the setting. Without
// it, nothing is set at the start.
TEST_F(DaemonTest, EarlyCostStartsANewPortAtTheWorstCost) {
    struct row {
        const char *setting;
        bool starts;
        // With the setting, the first cycle sets the cost of the blocking port, the second leaves
        // it, and the change to listening clears it, so the third sets it again: two. Without it,
        // just the second cycle finds the port forwarding and sets it: one.
        size_t own_sets; // the port's own cost, set in the cycles
    };
    const row rows[] = {
        {"1", true, 2},
        {nullptr, false, 1},
    };
    // Stays at 0 for all cycles; the test decides when a cycle runs by calling handle itself.
    set_clock clock;
    for (const row &r : rows) {
        SCOPED_TRACE(r.setting ? r.setting : "(absent)");
        // Takes the wireless ports of the previous row away, so that they count as new again when
        // announced. Just a new port gets the starting cost.
        self.registry.remove("wds0.1");
        self.registry.remove("wl0");
        self.settings.early_cost = daemon_setting_is_on(r.setting);
        write_file(costs_path(), "");
        daemon_sink sink(self);
        // The callbacks are called directly, without JSON or the bus. The second announcement of
        // wds0.1 must not send it back to the starting cost, and the Ethernet port must get no
        // cost at all.
        ASSERT_EQ(callback_link_status(self, "wl0", "newlink"), 0);
        ASSERT_EQ(callback_link_status(self, "wds0.1", "newlink"), 0);
        ASSERT_EQ(callback_link_status(self, "wds0.1", "newlink"), 0);
        ASSERT_EQ(callback_link_status(self, "eth1", "newlink"), 0);
        // Blocking in the first cycle, forwarding in the second, then
        // listening again in the third.
        ASSERT_EQ(callback_stp_status(self, "wds0.1", "4"), 0);
        self.registry.handle(sink, clock);
        ASSERT_EQ(callback_stp_status(self, "wds0.1", "3"), 0);
        self.registry.handle(sink, clock);
        ASSERT_EQ(callback_stp_status(self, "wds0.1", "1"), 0);
        self.registry.handle(sink, clock);

        std::vector<int32_t> costs;
        std::vector<std::string> others;
        for (const std::string &line : testsupport::split_lines(read_file(costs_path()))) {
            // rfind with position 0 tests whether the line starts with the prefix. The prefix is
            // 14 characters long, which is the offset at which the cost is then read.
            if (line.rfind("br-lan wds0.1 ", 0) == 0)
                costs.push_back(daemon_read_int(line.c_str() + 14));
            else
                others.push_back(line);
        }
        // wl0 has too few samples for its own cost; eth1 never gets one.
        EXPECT_EQ(others, r.starts ? std::vector<std::string>{"br-lan wl0 65535"}
                                   : std::vector<std::string>{});
        // The starting cost, if any, plus the port's own: three lines with the setting and one
        // without. The assertion also makes sure that front() and back() below have something to
        // return.
        ASSERT_EQ(costs.size(), (r.starts ? 1 : 0) + r.own_sets) << read_file(costs_path());
        if (r.starts) {
            EXPECT_EQ(costs.front(), DAEMON_EARLY_START_COST);
        }
        // Every cost after the start is the port's own, a fall from it.
        const int32_t own = costs.back();
        // The starting cost has to be worse than what the port measures, so that its first own
        // cost lowers the value at the bridge and does not raise it.
        EXPECT_LT(own, DAEMON_EARLY_START_COST);
        for (size_t i = r.starts ? 1 : 0; i < costs.size(); ++i)
            EXPECT_EQ(costs[i], own);
    }
}

// With follow_updates, a published change of cost reaches the bridge, but
// only for a forwarding port whose cost was set, and only a valid cost
// that differs from it; without the setting, publishing sets nothing.
TEST_F(DaemonTest, FollowUpdatesSetsAPublishedChangeOfCost) {
    // `stored` is the cost the port already has and `cost` the one published. A set happens when
    // both are valid and differ, and the port forwards or early cost is on.
    struct row {
        const char *what;
        const char *setting; // the store's text, or none
        interface_type type; // 0: no such interface
        int32_t stp_state;
        int32_t stored;
        int32_t cost;
        bool sets;
        const char *early = nullptr; // early_cost's text, or none
    };
    // Just a text that reads as 1 turns the setting on; 10, 2 and -1 do not. The costs go up in
    // some rows, 1000 to 25000, and down in others, 25000 to 1000, so that the direction is shown
    // not to matter. The value 50000 is published but not handed to the bridge, as it is outside
    // the valid range.
    const row rows[] = {
        {"setting absent", nullptr, INTERFACE_TYPE_WDS, 3, 1000, 25000, false},
        {"setting 0", "0", INTERFACE_TYPE_WDS, 3, 1000, 25000, false},
        {"setting without digits", "yes", INTERFACE_TYPE_WDS, 3, 1000, 25000, false},
        {"setting 2", "2", INTERFACE_TYPE_WDS, 3, 1000, 25000, false},
        {"setting -1", "-1", INTERFACE_TYPE_WDS, 3, 1000, 25000, false},
        {"setting 10", "10", INTERFACE_TYPE_WDS, 3, 1000, 25000, false},
        {"setting empty", "", INTERFACE_TYPE_WDS, 3, 1000, 25000, false},
        {"WDS", "1", INTERFACE_TYPE_WDS, 3, 1000, 25000, true},
        {"Wi-Fi", "1", INTERFACE_TYPE_WIFI, 3, 25000, 1000, true},
        {"DWDS", "1", INTERFACE_TYPE_DWDS, 3, 1000, 243, true},
        {"Ethernet", "1", INTERFACE_TYPE_ETHERNET, 3, 1000, 25000, false},
        {"unknown interface", "1", interface_type{0}, 3, 1000, 25000, false},
        {"same cost", "1", INTERFACE_TYPE_WDS, 3, 1000, 1000, false},
        {"not forwarding", "1", INTERFACE_TYPE_WDS, 4, 1000, 25000, false},
        {"cost not set yet", "1", INTERFACE_TYPE_WDS, 3, -1, 25000, false},
        {"invalid cost", "1", INTERFACE_TYPE_WDS, 3, 1000, 50000, false},
        // With early cost every port carries its own cost, blocked or not.
        {"early cost, blocking", "1", INTERFACE_TYPE_WDS, 4, 25000, 1000, true, "1"},
        {"early cost, no state yet", "1", INTERFACE_TYPE_WIFI, -1, 25000, 1000, true, "1"},
        {"early cost without follow", "0", INTERFACE_TYPE_WDS, 4, 25000, 1000, false, "1"},
        {"early cost, cost not set", "1", INTERFACE_TYPE_WDS, 4, -1, 1000, false, "1"},
    };
    daemon_sink sink(self);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const char *name = name_of(r.type);
        self.registry.remove(name);
        // A record the registry does not hold is published and left alone.
        const interface_record stray(INTERFACE_TYPE_WDS, name, {});
        // Stays on the stray record when the row has type 0. Otherwise it is turned to the
        // registry's own record, which is the one whose cost may change.
        const interface_record *published = &stray;
        if (r.type != 0) {
            ASSERT_EQ(self.registry.add(r.type, name), 0);
            if (r.stp_state >= 0)
                record(name)->stp_state = r.stp_state;
            // Written even when the row says -1, so the record then holds a value outside the
            // valid range instead of none. The check at the end expects exactly that -1 to be
            // left.
            record(name)->stp_cost = r.stored;
            published = record(name);
        }
        self.settings.follow_updates = daemon_setting_is_on(r.setting);
        self.settings.early_cost = daemon_setting_is_on(r.early);
        write_file(costs_path(), "");
        write_file(log_path(), "");
        fake_tovix::reset();
        // The counter goes on over all rows, so just its growth during this call is compared.
        const uint64_t costs_before = self.costs_set;

        // True in every row: the result tells whether the update went out and not whether a cost
        // was set.
        EXPECT_TRUE(sink.publish(*published, r.cost));
        EXPECT_EQ(self.costs_set - costs_before, r.sets ? 1u : 0u);

        // Published in every case; a cost set is announced after it.
        ASSERT_EQ(fake_tovix::sent().size(), r.sets ? 2u : 1u);
        EXPECT_EQ(fake_tovix::sent()[0].text,
                  std::string(name) + " (null) " + std::to_string(r.cost));
        // The first message is the metric update, the second the announcement of the new cost. A
        // listener therefore hears of the change before it hears that the bridge has it.
        if (r.sets) {
            EXPECT_EQ(fake_tovix::sent()[1].event, "com.ostrivel.trelmo.path-cost.set");
            EXPECT_EQ(fake_tovix::sent()[1].text,
                      "br-lan " + std::string(name) + " " + std::to_string(r.cost));
        }
        std::vector<std::string> costs = testsupport::split_lines(read_file(costs_path()));
        if (r.sets) {
            EXPECT_EQ(costs, std::vector<std::string>{"br-lan " + std::string(name) + " " +
                                                      std::to_string(r.cost)});
            EXPECT_EQ(record(name)->stp_cost, r.cost);
            // The reason in the log follows the port's state. Forwarding is named for state 3; in
            // the early cost rows, whose ports do not forward, the samples are named instead.
            const char *how = r.stp_state == 3
                                  ? " is in forwarding state and its cost changed from "
                                  : " holds its samples and its cost changed from ";
            EXPECT_TRUE(logged({"notice", "interfaces_callback_update",
                                std::string(name) + how + std::to_string(r.stored) +
                                    "! set stp cost (" + std::to_string(r.cost) + ")"}))
                << log();
        } else {
            EXPECT_TRUE(costs.empty());
            // The row without a tracked interface has no record to look up, so there is nothing
            // more to compare.
            if (r.type != 0) {
                EXPECT_EQ(record(name)->stp_cost, r.stored);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The status answer.

struct json_root {
    // Parses the text and owns the result. If it is not JSON the pointer is null, which the tests
    // check before using it; releasing null does nothing in json-c.
    explicit json_root(const std::string &text) : object(json_tokener_parse(text.c_str())) {}
    ~json_root() { json_object_put(object); }
    // A copy would release the same object a second time, so copying is ruled out.
    json_root(const json_root &) = delete;
    json_root &operator=(const json_root &) = delete;
    // Borrows the value from the object: it is valid as long as the json_root lives and must not
    // be released. A missing key gives nullptr.
    json_object *get(const char *key) const {
        json_object *value = nullptr;
        json_object_object_get_ex(object, key, &value);
        return value;
    }
    json_object *object;
};

// The plain form has no blanks, so the expected texts can be written without regard to layout. The
// returned text belongs to the object, which is why it is copied into a string. A null pointer
// reads as "null".
std::string text_of(json_object *value) {
    return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
}

// A query as the broker hands it over: {} from `source`.
void queue_status_query(const std::string &source) {
    // The payload is 4 bytes, the two characters of "{}" and a zero byte, 7 in all, and the record
    // is the header plus these 7. This is the size rule that tovix_handle checks.
    fake_tovix::queue_event(source, bus_contract::STATUS_QUERY, "{}", 4 + 3,
                            TOVIX_EVENT_HEADER_SIZE + 7);
}

TEST_F(DaemonTest, StatusGoesToTheAskerAloneWithThePortsState) {
    // Two ports, one with everything set and one fresh, so that the answer shows both real values
    // and the nulls of a port that has no state or cost yet.
    ASSERT_EQ(self.registry.add(INTERFACE_TYPE_WIFI, "wl0"), 0);
    ASSERT_EQ(self.registry.add(INTERFACE_TYPE_ETHERNET, "eth0"), 0);
    interface_record &wl0 = *record("wl0");
    wl0.stp_state = 3;
    wl0.stp_cost = 10000;
    // Three samples: the ring's newest comes first in the answer.
    daemon_sink sink(self);
    const monotonic_clock clock;
    // Fed in through the function the daemon itself samples with, so count, ring offset and
    // hysteresis come out as in a real run. That may also publish updates, which is why the
    // messages are counted afterwards.
    for (int32_t udprate : {94, 98, 110})
        interface_add_metric_sample(wl0, {udprate, udprate * 1000}, sink, clock);
    // The interval is taken from the settings, while size and minimum in the answer come from the
    // registry: 31 by default and the 3 given in SetUp.
    self.settings.interval_ms = 250;
    self.cycles = 7;
    sink.publish(wl0, 10000);

    // The samples published a metric update already; the answer comes after it.
    const size_t before = fake_tovix::sent().size();
    queue_status_query("com.ostrivel.asker");
    EXPECT_EQ(tovix_handle(self), 0);
    ASSERT_EQ(fake_tovix::sent().size(), before + 1);
    const fake_tovix::message &answer = fake_tovix::sent().back();
    // Unlike a metric update, the answer has a destination: the sender of the query.
    EXPECT_EQ(answer.dest, "com.ostrivel.asker");
    EXPECT_EQ(answer.event, bus_contract::STATUS_ANSWER);

    json_root root(answer.text);
    ASSERT_NE(root.object, nullptr) << answer.text;
    EXPECT_EQ(text_of(root.get("settings")),
              R"({"interval_ms":250,"size":31,"minimum":)" + std::to_string(MIN_SAMPLES) +
                  R"(,"follow_updates":false,"early_cost":false,"limits":[300,150,75,10]})");
    EXPECT_EQ(text_of(root.get("bridge")), R"("br-lan")");
    EXPECT_EQ(text_of(root.get("cycles")), "7");
    // The metric updates sent are counted; no cost was set, as wl0 had one,
    // and the bus was never lost.
    size_t updates = 0;
    // The number of updates is taken from the recorded messages and not written down, as it
    // depends on how many the three samples caused. The daemon's counter has to match it.
    for (const fake_tovix::message &m : fake_tovix::sent())
        updates += m.event == bus_contract::METRIC_UPDATE;
    ASSERT_GT(updates, 0u);
    EXPECT_EQ(text_of(root.get("counters")), R"({"updates_published":)" + std::to_string(updates) +
                                                 R"(,"costs_set":0,"bus_reconnects":0})");
    // The ports come in the order of the registry, so index 0 is wl0 and index 1 is eth0.
    json_object *ports = root.get("ports");
    ASSERT_EQ(json_object_array_length(ports), 2u) << answer.text;
    std::string first = text_of(json_object_array_get_idx(ports, 0));
    EXPECT_TRUE(testsupport::contains(first,
                                      R"("name":"wl0","type":"wifi","stp_state":3,"cost":10000,)"
                                      R"("cost_set":true,"samples":3,"offset":3,)"
                                      R"("newest":[[110,110000],[98,98000],[94,94000]],)"))
        << first;
    EXPECT_TRUE(testsupport::contains(first, R"("hysteresis":{"udp":[0,0,0,0,1,1,1,1],)")) << first;
    // Nothing has been measured or set for this port. State and cost must read null and not 0,
    // since 0 is a real STP state.
    std::string second = text_of(json_object_array_get_idx(ports, 1));
    EXPECT_TRUE(testsupport::contains(second, R"("name":"eth0","type":"ethernet","stp_state":null,)"
                                              R"("cost":null,"cost_set":false,"samples":0,)"))
        << second;
}

// However many ports there are, and however long their names or the
// bridge's, the answer is one bus message: the first ports of the registry
// are sent, those from the first that does not fit on are counted.
TEST_F(DaemonTest, StatusOfManyPortsFitsOneMessage) {
    // Each shape puts pressure on the size of the answer from another side: many ports, long
    // names, a long bridge name or long numbers. What counts is that one message still holds a
    // valid answer.
    struct shape {
        const char *what;
        // A name as long as half a payload or more is not sent as text. So 1503 bytes must appear
        // in the answer and 70000 must not.
        size_t bridge_length;
        int ports;
        // Name of port i: a prefix of varying length and its number.
        size_t (*name_length)(int i);
        // Every counter of the envelope with the most digits.
        bool longest_counters = false;
    };
    // The last shape has one name of 60000 characters at index 100 among short ones. The answer
    // has to stop before it and not go on with the short names behind it, so that the ports sent
    // are a plain beginning of the registry.
    const shape shapes[] = {
        {"400 long names", 6, 400, [](int) { return size_t{21}; }},
        {"a 1503-byte bridge and 301 ports", 1503, 301, [](int) { return size_t{8}; }},
        {"names of 1 to 15 bytes", 6, 900, [](int i) { return static_cast<size_t>(i % 15); }},
        {"a bridge that no answer holds", 70000, 3, [](int) { return size_t{4}; }},
        {"counters at their longest", 15, 400, [](int) { return size_t{21}; }, true},
        // Ports after one that does not fit would: they are left out too.
        {"a port that fits no more, then short ones", 6, 400,
         [](int i) { return i == 100 ? size_t{60000} : size_t{4}; }},
    };
    for (const shape &c : shapes) {
        SCOPED_TRACE(c.what);
        fake_tovix::reset();
        // Begins without ports. Cycles and counters are not reset, so the long ones stay in place
        // for the shape that follows.
        self.registry = interfaces();
        self.bridge_name.reset(strdup(std::string(c.bridge_length, 'b').c_str()));
        if (c.longest_counters) {
            // The largest number a signed 64-bit JSON integer can hold, 19 digits long.
            constexpr uint64_t most = INT64_MAX;
            self.cycles = self.last_cycle_ms = self.updates_published = most;
            self.costs_set = self.bus_reconnects = most;
        }
        std::vector<std::string> names;
        for (int i = 0; i < c.ports; ++i) {
            // The number at the end keeps the names apart even when the prefix has the same length
            // or none: ports 0 and 15 are called "0" and "15".
            names.push_back(std::string(c.name_length(i), 'e') + std::to_string(i));
            ASSERT_EQ(self.registry.add(INTERFACE_TYPE_ETHERNET, names.back()), 0);
        }
        queue_status_query("com.ostrivel.asker");
        EXPECT_EQ(tovix_handle(self), 0);
        EXPECT_FALSE(self.interface_query_due) << "an answer sent is no lost bus";
        // One message, whatever the number of ports; an answer that had to be shortened is not
        // continued in a second one.
        ASSERT_EQ(fake_tovix::sent().size(), 1u);
        const std::string &text = fake_tovix::sent()[0].text;
        EXPECT_LE(text.size(), static_cast<size_t>(TOVIX_PAYLOAD_MAX));
        json_root root(text);
        ASSERT_NE(root.object, nullptr);
        json_object *ports = root.get("ports");
        size_t sent = json_object_array_length(ports);
        int64_t left_out = json_object_get_int64(root.get("ports_left_out"));
        EXPECT_GT(sent, 0u);
        // Every port is accounted for, either in the list or in the count of those left out.
        EXPECT_EQ(sent + static_cast<size_t>(left_out), static_cast<size_t>(c.ports));
        // Compares by position with the names in the order they were added, so a gap or a change
        // of order in the list would show.
        for (size_t i = 0; i < sent; ++i) {
            json_object *name = nullptr;
            json_object_object_get_ex(json_object_array_get_idx(ports, i), "name", &name);
            EXPECT_EQ(json_object_get_string(name), names[i]) << i;
        }
        // Nearly full when ports were left out: the next one would not fit.
        if (left_out > 0 && c.name_length(static_cast<int>(sent)) < TOVIX_PAYLOAD_MAX / 2) {
            // text.size() / sent is the average room for one port, with the frame of the answer
            // shared among them. Adding two such shares must go past the limit; otherwise the
            // daemon stopped while another port would still have fitted. The shape whose next name
            // is huge is excluded, as it stops early for good reason.
            EXPECT_GT(text.size() + 2 * text.size() / sent, static_cast<size_t>(TOVIX_PAYLOAD_MAX));
        }
        const bool bridge_fits = c.bridge_length < TOVIX_PAYLOAD_MAX / 2;
        EXPECT_EQ(json_object_is_type(root.get("bridge"), json_type_string), bridge_fits);
    }
}

// An asker that left before its answer is no fault of the connection: the
// service is not asked again and a list it is announcing stays open.
TEST_F(DaemonTest, AStatusForAnAskerThatLeftIsNoLostBus) {
    // The list opened below is the witness: a lost bus would drop it, so it shows what the daemon
    // made of each failed answer.
    ASSERT_EQ(self.registry.add(INTERFACE_TYPE_WIFI, "wl0"), 0);
    fake_tovix::queue_link_event(R"({"ifname": "", "name": "interface-list", "state": "begin"})");
    ASSERT_EQ(tovix_handle(self), 0);
    ASSERT_TRUE(self.interface_list);
    fake_tovix::fail_sends_to("com.ostrivel.gone", ESRCH);
    queue_status_query("com.ostrivel.gone");
    // The call reports the failed answer with -1, yet neither the pending query nor the open list
    // changes. The result alone thus does not say that the bus is lost.
    EXPECT_EQ(tovix_handle(self), -1);
    EXPECT_FALSE(self.interface_query_due);
    EXPECT_TRUE(self.interface_list);
    // Any other failure is a lost bus.
    fake_tovix::fail_sends_to("com.ostrivel.other", EPIPE);
    queue_status_query("com.ostrivel.other");
    EXPECT_EQ(tovix_handle(self), -1);
    // With EPIPE both signs of a lost bus appear: the interfaces are to be asked for again, and
    // the half-heard list is discarded.
    EXPECT_TRUE(self.interface_query_due);
    EXPECT_FALSE(self.interface_list);
}

// What a recorder needs: the port events of the newest cycles with the
// cycle they hold from, the times of those cycles, and on request each
// port's whole ring.
TEST_F(DaemonTest, StatusCarriesPortEventsCycleTimesAndRings) {
    fake_tovix::queue_link_event(
        R"({"ifname": "wds0.1", "name": "link-status", "state": "newlink"})");
    ASSERT_EQ(tovix_handle(self), 0);
    // Does by hand what the loop does at a cycle: notes its time and then raises the count. Events
    // that follow carry the new count, so the state event below belongs to cycle 1 and the join
    // before it to cycle 0.
    daemon_note_cycle(self, 1000);
    self.cycles = 1;
    fake_tovix::queue_link_event(R"({"ifname": "wds0.1", "name": "stp-state", "state": "1"})");
    ASSERT_EQ(tovix_handle(self), 0);
    // Announced again: no second join, but its cost is forgotten.
    fake_tovix::queue_link_event(
        R"({"ifname": "wds0.1", "name": "link-status", "state": "newlink"})");
    ASSERT_EQ(tovix_handle(self), 0);
    daemon_note_cycle(self, 1100);
    self.cycles = 2;
    daemon_sink sink(self);
    const monotonic_clock clock;
    // One sample before the port leaves. The leave event has to carry it, because the record with
    // its ring is gone afterwards.
    interface_add_metric_sample(*record("wds0.1"), {90, 90000}, sink, clock);
    fake_tovix::queue_link_event(
        R"({"ifname": "wds0.1", "name": "link-status", "state": "dellink"})");
    ASSERT_EQ(tovix_handle(self), 0);
    fake_tovix::queue_link_event(
        R"({"ifname": "wds0.1", "name": "link-status", "state": "newlink"})");
    ASSERT_EQ(tovix_handle(self), 0);
    // Added after the port has joined again. The ring in the answer must hold these two and not
    // the 90 from before, as the new record starts empty.
    for (int32_t udprate : {94, 98})
        interface_add_metric_sample(*record("wds0.1"), {udprate, udprate * 1000}, sink, clock);

    // The text has 14 characters and a zero byte, which makes 15, and 4 bytes come on top: 19 in
    // the payload and 19 more than the header in the record.
    fake_tovix::queue_event("com.ostrivel.asker", bus_contract::STATUS_QUERY, R"({"rings":true})",
                            4 + 15, TOVIX_EVENT_HEADER_SIZE + 4 + 15);
    ASSERT_EQ(tovix_handle(self), 0);
    json_root root(fake_tovix::sent().back().text);
    ASSERT_NE(root.object, nullptr);
    // Newest first, so the second cycle's 1100 stands before 1000.
    EXPECT_EQ(text_of(root.get("cycle_times_ms")), "[1100,1000]");
    EXPECT_EQ(text_of(root.get("event_seq")), "5");
    // Five link events gave five entries, numbered from 1. The repeated newlink is told as "again"
    // and not as a second join. The leave carries the number of samples and the newest of them;
    // the join after it is a fresh start in the same cycle.
    EXPECT_EQ(text_of(root.get("events")),
              R"([{"seq":1,"cycle":0,"port":"wds0.1","what":"join","type":"wds"},)"
              R"({"seq":2,"cycle":1,"port":"wds0.1","what":"stp","state":1},)"
              R"({"seq":3,"cycle":1,"port":"wds0.1","what":"again"},)"
              R"({"seq":4,"cycle":2,"port":"wds0.1","what":"leave","samples":1,"offset":1,)"
              R"("newest":[[90,90000]],"reported":[0,0]},)"
              R"({"seq":5,"cycle":2,"port":"wds0.1","what":"join","type":"wds"}])");
    // The ring runs from oldest to newest, the other way round from the "newest" field, which
    // begins with the latest sample.
    std::string port = text_of(json_object_array_get_idx(root.get("ports"), 0));
    EXPECT_TRUE(testsupport::contains(port, R"("ring":[[94,94000],[98,98000]])")) << port;

    // A query of plain {} asks for no rings, and the answer then leaves the field out altogether.
    queue_status_query("com.ostrivel.asker");
    ASSERT_EQ(tovix_handle(self), 0);
    EXPECT_FALSE(testsupport::contains(fake_tovix::sent().back().text, R"("ring")"));

    // The next page of an answer: the ports from the registry's second on.
    ASSERT_EQ(self.registry.add(INTERFACE_TYPE_WIFI, "wl0"), 0);
    // The registry now holds wds0.1, wl0 and wl1, in this order, so a page beginning at index 1
    // has two ports.
    ASSERT_EQ(self.registry.add(INTERFACE_TYPE_WIFI, "wl1"), 0);
    const std::string page = R"({"rings":true,"first":1})";
    // The sizes are worked out from the text here: 4 bytes, the characters and the zero byte, and
    // for the record the header as well.
    fake_tovix::queue_event("com.ostrivel.asker", bus_contract::STATUS_QUERY, page,
                            4 + static_cast<uint32_t>(page.size()) + 1,
                            TOVIX_EVENT_HEADER_SIZE + 4 + static_cast<int>(page.size()) + 1);
    ASSERT_EQ(tovix_handle(self), 0);
    json_root paged(fake_tovix::sent().back().text);
    ASSERT_NE(paged.object, nullptr);
    EXPECT_EQ(text_of(paged.get("first")), "1");
    json_object *ports = paged.get("ports");
    ASSERT_EQ(json_object_array_length(ports), 2u);
    EXPECT_TRUE(
        testsupport::contains(text_of(json_object_array_get_idx(ports, 0)), R"("name":"wl0")"));
    // Ports before the first one asked for are not counted as left out; the number tells just what
    // is still missing after this page.
    EXPECT_EQ(text_of(paged.get("ports_left_out")), "0");
}

} // namespace
