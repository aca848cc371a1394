/*
 * Runs the pravik command-line tool as a child process against a throwaway store and checks its
 * exit status, its output and what it leaves on disk. The fixture points PRAVIK_STORE at a path
 * but creates no file there, so a test first sets up the content, link or mode it needs and then
 * runs the tool. Some tests also read the store through the client library or hold the lock
 * themselves, to see how the tool behaves beside others. Refused commands must print nothing on
 * standard output and end with status 1, or 2 for wrong usage.
 */
#include "platform/pravik.h"

#include "platform/c_ptr.h"
#include "platform/unique_fd.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <json-c/json.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

struct run_result {
    int status; // -1 when it did not end in time
    std::string out;
    std::string err;
};

// The three literals join into one compact JSON object. Its arrays hold one element each, so index
// 0 exists and index 1 leads nowhere.
constexpr const char *kDeviceStore =
    R"({"Device":{"Bridging":{"Bridge":[{"X_OSTRIVEL_InterfaceName":"br-lan"}]},)"
    R"("WiFi":{"Radio":[{"Name":"wl0"}]},"Ethernet":{"Interface":[{"Name":"eth0"}]}},)"
    R"("trelmo":{"options":{"samples":{"interval":"1000","size":"31","minimum":"11"}}}})";

class ToolTest : public ::testing::Test {
  protected:
    // The store file itself is left out, since some tests need it missing, or a link or FIFO in
    // its place.
    void SetUp() override {
        std::filesystem::create_directory(work);
        std::filesystem::create_directory(store_dir);
        setenv("PRAVIK_STORE", store.c_str(), 1);
    }
    // The environment belongs to the whole process, so a value left here would carry over into the
    // next test.
    void TearDown() override { unsetenv("PRAVIK_STORE"); }

    run_result pravik(const std::vector<std::string> &args) {
        std::vector<std::string> argv{PRAVIK_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::Process p(argv, {}, work);
        // The output is collected after the wait, when the tool has finished writing it.
        int status = p.wait();
        return {status, p.out(), p.err()};
    }

    // Every file in the store's directory but the writers' lock: a set
    // leaves nothing else behind.
    std::vector<std::string> store_dir_entries() const {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(store_dir)) {
            // The iterator yields `store_dir` joined with the name, which is how `lock` is spelled
            // too, so the two compare equal. A leftover temporary file such as store.json.Ab12Cd
            // would stay in the list.
            if (e.path() != lock)
                names.push_back(e.path().filename());
        }
        return names;
    }

    static void expect_one_line_failure(const run_result &r, int status) {
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.out, "");
        // An ASSERT, because back() on an empty string is undefined.
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.back(), '\n');
        // The usage text for status 2 has several lines. For other failures the first newline must
        // also be the last character.
        if (status != 2) {
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        }
    }

    // Members are initialized in the order they are declared, and each path below builds on one
    // above it, so `dir` must stay first.
    TempDir dir;
    std::string work = dir.file("work");
    std::string store_dir = dir.file("etc");
    std::string store = store_dir + "/store.json";
    std::string lock = store + ".lock";
};

TEST_F(ToolTest, Get) {
    write_file(store, kDeviceStore);
    run_result r = pravik({"get", "Device/Bridging/Bridge[@index=0]/X_OSTRIVEL_InterfaceName"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "br-lan\n");
    EXPECT_EQ(r.err, "");

    // A selector that matches no element and, below, one without its closing bracket both give
    // status 1: status 2 is kept for a wrong command line.
    r = pravik({"get", "/Device/WiFi/Radio[Name=wl1]/Name"});
    expect_one_line_failure(r, 1);
    r = pravik({"get", "/Device/WiFi/Radio[Name=wl0/Name"});
    expect_one_line_failure(r, 1);
}

TEST_F(ToolTest, SetCreatesMembersAndIsSeenByARunningClient) {
    write_file(store, kDeviceStore);
    // Created before the sets, so the reads below show that an open client picks up a file that
    // was replaced after it started.
    pravik_client *client = pravik_client_create(nullptr);
    ASSERT_TRUE(client);

    run_result r = pravik({"set", "/trelmo/options/samples/interval", "250"});
    EXPECT_EQ(r.status, 0) << r.err;
    c_ptr<char> interval(pravik_client_get(client, "/trelmo/options/samples/interval"));
    ASSERT_TRUE(interval);
    EXPECT_STREQ(interval.get(), "250");

    // Channel is new in this radio. It is written through a selector by name and read back by
    // index, which must reach the same element.
    r = pravik({"set", "/Device/WiFi/Radio[Name=wl0]/Channel", "36"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Neither `new` nor `deep` exists, so the set has to make both objects on the way. The quotes
    // in the value test its escaping in the file.
    r = pravik({"set", "new/deep/member", "with \"quotes\" and / slash"});
    EXPECT_EQ(r.status, 0) << r.err;

    c_ptr<char> channel(pravik_client_get(client, "/Device/WiFi/Radio[@index=0]/Channel"));
    ASSERT_TRUE(channel);
    EXPECT_STREQ(channel.get(), "36");
    c_ptr<char> deep(pravik_client_get(client, "new/deep/member"));
    ASSERT_TRUE(deep);
    EXPECT_STREQ(deep.get(), "with \"quotes\" and / slash");
    // What was there stays.
    c_ptr<char> size(pravik_client_get(client, "/trelmo/options/samples/size"));
    ASSERT_TRUE(size);
    EXPECT_STREQ(size.get(), "31");
    pravik_client_destroy(client);

    // Stored as a string, in a file that is still one JSON object.
    json_object *root = json_tokener_parse(read_file(store).c_str());
    ASSERT_TRUE(root);
    json_object *samples = nullptr;
    // json_pointer_get lends a reference that `root` still owns, so `root` alone is released.
    ASSERT_TRUE(json_pointer_get(root, "/trelmo/options/samples/interval", &samples) == 0);
    EXPECT_TRUE(json_object_is_type(samples, json_type_string));
    json_object_put(root);
    EXPECT_EQ(store_dir_entries(), std::vector<std::string>{"store.json"});
}

// A missing file is the one load failure that set accepts: it starts from an empty object and
// creates the store.
TEST_F(ToolTest, SetCreatesAMissingStore) {
    run_result r = pravik({"set", "trelmo/options/samples/size", "15"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = pravik({"get", "trelmo/options/samples/size"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "15\n");
}

// The lock gives read and write to the owner, and to the group or others just where the store lets
// them write. So 0664 gives 0600 | 0060 = 0660, while 0640, where the group can merely read, gives
// 0600.
TEST_F(ToolTest, SetKeepsTheFilesMode) {
    // The lock is open to those who may write the store, whatever the umask.
    const struct { mode_t store, lock; } cases[] = {{0640, 0600}, {0664, 0660}, {0606, 0606}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.store);
        // The tool sets the mode when it creates the lock and leaves an existing one as it is, so
        // the lock of the previous case has to go.
        std::remove(lock.c_str());
        write_file(store, kDeviceStore);
        // chmod is not subject to the umask, unlike the mode a newly created file gets.
        ASSERT_EQ(chmod(store.c_str(), c.store), 0);
        ASSERT_EQ(pravik({"set", "a", "b"}).status, 0);
        struct stat st;
        ASSERT_EQ(stat(store.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.store);
        ASSERT_EQ(stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.lock);
    }
}

// A set reads the whole store, changes it and replaces the file. Unless the lock covers all of
// that, one writer would put back a copy without the key the other had just added.
TEST_F(ToolTest, ConcurrentSetsAreAllKept) {
    write_file(store, kDeviceStore);
    // Two writers at once, each a loop of sets on keys of its own.
    constexpr int sets = 60;
    // With `sh -c`, the arguments after the script become $0 and $1, here the tool's path and the
    // writer's key. $TRELMO_EMULATOR is unquoted so that it vanishes from the command when unset.
    // The first failing set ends the loop with status 1.
    const std::string loop =
        "i=0; while [ $i -lt " + std::to_string(sets) +
        " ]; do $TRELMO_EMULATOR \"$0\" set \"loop/$1/k$i\" \"v$i\" || exit 1; "
        "i=$((i+1)); done";
    std::vector<std::unique_ptr<testsupport::Process>> writers;
    for (const char *key : {"a", "b"})
        writers.push_back(std::make_unique<testsupport::Process>(
            std::vector<std::string>{"/bin/sh", "-c", loop, PRAVIK_PATH, key},
            std::map<std::string, std::string>{}, work));
    // Both writers were started before this first wait, so their loops overlap.
    for (auto &w : writers)
        EXPECT_EQ(w->wait(std::chrono::seconds(120)), 0) << w->err();

    pravik_client *client = pravik_client_create(nullptr);
    ASSERT_TRUE(client);
    int kept = 0;
    for (const char *key : {"a", "b"}) {
        for (int i = 0; i < sets; i++) {
            c_ptr<char> value(pravik_client_get(client, "loop/%s/k%d", key, i));
            // A missing key gives a null value and is not counted, so a lost set shows up as a
            // total below 120.
            if (value && std::string(value.get()) == "v" + std::to_string(i))
                kept++;
        }
    }
    pravik_client_destroy(client);
    EXPECT_EQ(kept, 2 * sets);
    EXPECT_EQ(store_dir_entries(), std::vector<std::string>{"store.json"});
}

TEST_F(ToolTest, SetWaitsForTheLockButGetDoesNot) {
    write_file(store, kDeviceStore);
    // O_CLOEXEC matters here: an flock lasts until every copy of its descriptor is closed, so a
    // copy inherited by the setter would keep the lock held after the reset below.
    unique_fd held(open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(held.get(), 0);
    ASSERT_EQ(flock(held.get(), LOCK_EX), 0);

    // The setter polls for the lock and gives up after 10 seconds, so the steps up to the release
    // must stay quick.
    testsupport::Process setter({PRAVIK_PATH, "set", "a", "b"}, {}, work);
    run_result r = pravik({"get", "trelmo/options/samples/size"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "31\n");
    EXPECT_EQ(read_file(store), kDeviceStore) << "a set while the lock is held";

    // Closing the descriptor drops the lock, and the setter takes it at one of its next polls.
    held.reset();
    EXPECT_EQ(setter.wait(), 0) << setter.err();
    r = pravik({"get", "a"});
    EXPECT_EQ(r.out, "b\n");
}

// A path of `parts` members below the root, "d1/d2/.../dN".
std::string deep_path(int parts) {
    std::string path;
    for (int i = 1; i <= parts; i++)
        path += (i > 1 ? "/d" : "d") + std::to_string(i);
    return path;
}

TEST_F(ToolTest, SetRefusalsLeaveTheStoreAlone) {
    // One level more than the 31 that SetAsDeepAsAReaderTakesIsStoredAndReadBack stores. The tool
    // parses its own output before it touches the file, and refuses the value when that fails.
    const std::string too_deep = deep_path(32);
    struct {
        const char *what;
        const char *store;
        std::vector<std::string> args;
    } cases[] = {
        {"selector leads nowhere", kDeviceStore, {"set", "Device/WiFi/Radio[Name=wl9]/Name", "x"}},
        {"index leads nowhere", kDeviceStore, {"set", "Device/WiFi/Radio[@index=1]/Name", "x"}},
        {"through a value", kDeviceStore, {"set", "trelmo/options/samples/size/x", "x"}},
        {"over an object", kDeviceStore, {"set", "trelmo/options", "x"}},
        {"over an array", kDeviceStore, {"set", "Device/WiFi/Radio", "x"}},
        {"selector at the end", kDeviceStore, {"set", "Device/WiFi/Radio[@index=0]", "x"}},
        {"malformed path", kDeviceStore, {"set", "Device//WiFi", "x"}},
        {"malformed store", "{\"Device\": ", {"set", "Device/x", "x"}},
        // Nested deeper than json-c reads by default.
        {"would not read back", kDeviceStore, {"set", too_deep, "x"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(store, c.store);
        run_result r = pravik(c.args);
        expect_one_line_failure(r, 1);
        // The tool writes indented JSON and these stores are compact, so even a rewrite with the
        // same values would fail this comparison.
        EXPECT_EQ(read_file(store), c.store);
        EXPECT_EQ(store_dir_entries(), std::vector<std::string>{"store.json"});
    }
}

// The deepest path that still works, the other side of the limit from the 32 parts refused above.
// The check shows that the whole store stays readable, not just this value.
TEST_F(ToolTest, SetAsDeepAsAReaderTakesIsStoredAndReadBack) {
    write_file(store, kDeviceStore);
    const std::string deepest = deep_path(31);
    run_result r = pravik({"set", deepest, "bottom"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = pravik({"get", deepest});
    EXPECT_EQ(r.out, "bottom\n") << r.err;
    EXPECT_EQ(pravik({"check"}).status, 0);
}

// The store as a symbolic link: the file it names takes the value, with the
// lock beside that file, and the link stays.
TEST_F(ToolTest, SetThroughALinkWritesTheLinkedFile) {
    std::string data_dir = dir.file("data");
    std::filesystem::create_directory(data_dir);
    std::string real = data_dir + "/real.json";
    write_file(real, kDeviceStore);
    // 0640 differs both from the 0600 that mkstemp gives and from the tool's 0644 default, so
    // finding it afterwards shows that the mode was carried over.
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    // A relative link is resolved from the directory that holds it, so this leads from etc to its
    // sibling data.
    ASSERT_EQ(symlink("../data/real.json", store.c_str()), 0);

    run_result r = pravik({"set", "trelmo/options/samples/size", "15"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    // lstat looks at the link itself, while the stat below follows it to the real file.
    ASSERT_EQ(lstat(store.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(pravik({"get", "trelmo/options/samples/size"}).out, "15\n");
    EXPECT_TRUE(std::filesystem::exists(real + ".lock"));
    EXPECT_FALSE(std::filesystem::exists(lock));

    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(data_dir))
        left.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"real.json", "real.json.lock"}));
}

TEST_F(ToolTest, SetThroughADanglingLinkIsRefused) {
    // The data directory is never made in this test, so the link cannot be resolved and the set
    // stops before it takes a lock.
    ASSERT_EQ(symlink("../data/missing.json", store.c_str()), 0);
    run_result r = pravik({"set", "a", "b"});
    expect_one_line_failure(r, 1);
    EXPECT_NE(r.err.find("cannot follow the link " + store), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("data")));
    // The one entry is the dangling link itself, still in place.
    EXPECT_EQ(store_dir_entries(), std::vector<std::string>{"store.json"});
}

TEST_F(ToolTest, SetFailsWhenTheDirectoryIsMissing) {
    // Replaces the path from SetUp for this test. The set fails when it tries to create the lock,
    // as the directory for it does not exist.
    setenv("PRAVIK_STORE", dir.file("no/such/store.json").c_str(), 1);
    expect_one_line_failure(pravik({"set", "a", "b"}), 1);
}

TEST_F(ToolTest, Check) {
    write_file(store, kDeviceStore);
    run_result r = pravik({"check"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ok\n");

    // An unfinished object, valid JSON whose root is not an object, and an object with text after
    // it.
    for (const char *text : {"{", "[1]", "{} x"}) {
        SCOPED_TRACE(text);
        write_file(store, text);
        r = pravik({"check"});
        expect_one_line_failure(r, 1);
        EXPECT_NE(r.err.find(store), std::string::npos) << r.err;
    }
    // Unlike set, check treats a missing store as a failure. Removing the file also frees the name
    // for mkfifo below.
    std::remove(store.c_str());
    expect_one_line_failure(pravik({"check"}), 1);

    // Opening a FIFO to read normally blocks until a writer comes, so the tool must refuse it with
    // a message rather than hang.
    ASSERT_EQ(mkfifo(store.c_str(), 0600), 0);
    r = pravik({"check"});
    expect_one_line_failure(r, 1);
    EXPECT_NE(r.err.find(store + ": not a regular file"), std::string::npos) << r.err;
}

// Too few and too many arguments are both covered, for each command. Status 2 tells a wrong
// command line apart from a command that ran and failed.
TEST_F(ToolTest, Usage) {
    write_file(store, kDeviceStore);
    const std::vector<std::string> cases[] = {
        {},
        {"bogus"},
        {"get"},
        {"get", "a", "b"},
        {"set", "a"},
        {"set", "a", "b", "c"},
        {"check", "x"},
    };
    for (const auto &args : cases) {
        // The first case has no arguments, so args[0] must not be read there.
        SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
        expect_one_line_failure(pravik(args), 2);
    }
    EXPECT_EQ(read_file(store), kDeviceStore);
}

} // namespace
