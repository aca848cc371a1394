/*
 * Drives the client library through its C interface on store files that each test writes. The
 * fixture points PRAVIK_STORE at a file in a temporary directory; a test writes that file first
 * and connects afterwards, since no client is made without a readable store. Rewriting the file
 * under a running client then shows which reading the next get or batch answers from. The batch
 * tests build on the same fixture and add slots that receive a status and a text for each key.
 * Returned texts belong to the test, which puts them into owning pointers.
 */
#include "platform/pravik.h"

#include "platform/c_ptr.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace {

using testsupport::TempDir;
using testsupport::write_file;
using testsupport::write_file_atomic;

// The store of a device with bridge br-lan, radio wl0 and port eth0.
constexpr const char *kDeviceStore =
    R"({"Device":{"Bridging":{"Bridge":[{"X_OSTRIVEL_InterfaceName":"br-lan"}]},)"
    R"("WiFi":{"Radio":[{"Name":"wl0"}]},"Ethernet":{"Interface":[{"Name":"eth0"}]}},)"
    R"("trelmo":{"options":{"samples":{"interval":"1000","size":"31","minimum":"11"}}}})";

// A store with the awkward corners of the path syntax.
constexpr const char *kStore = R"({
  "Device": {
    "WiFi": {"Radio": [
      {"Name": "wl0", "Channel": "36", "Band": "5GHz"},
      {"Name": "wl1", "Channel": 6},
      {"Name": "wl0", "Channel": "second wl0"},
      "not an object",
      {"Name": 7, "Channel": "numeric name"},
      {"Name": "", "Channel": "empty name"},
      {"Name": "a=b", "Channel": "name with equals"}
    ]},
    "Plain": {"Name": "wl0"}
  },
  "n": {"int": 42, "neg": -7, "big": 4294967296, "real": 1.5,
        "yes": true, "none": null, "obj": {}, "arr": ["x"], "empty": ""}
})";

using client_ptr = c_owner<pravik_client, pravik_client_destroy>;

using batch_ptr = c_owner<pravik_batch, pravik_batch_destroy>;

// Leaves the file unwritten: a test that expects a client has to write the store before connect().
// GoogleTest makes a new fixture object for each test, so no store is carried over.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override { setenv("PRAVIK_STORE", store.c_str(), 1); }
    void TearDown() override { unsetenv("PRAVIK_STORE"); }

    // Gives an empty pointer when the store cannot be read, so a test checks the result before
    // using it.
    client_ptr connect() {
        pravik_client_options options;
        EXPECT_EQ(pravik_client_options_default(&options), 0);
        options.client_name = "com.ostrivel.trelmo";
        return client_ptr(pravik_client_create(&options));
    }

    // The value at `path`, or nullopt.
    static std::optional<std::string> get(pravik_client *c, const char *path) {
        // The path goes in as an argument, not as the format, so a '%' in it would be plain text.
        // A NULL answer becomes nullopt, which keeps it apart from an empty string that was found.
        c_ptr<char> text(pravik_client_get(c, "%s", path));
        if (!text)
            return std::nullopt;
        return std::string(text.get());
    }

    // Must stay ahead of store: members are initialised in the order of declaration, and store's
    // initialiser calls dir.
    TempDir dir;
    std::string store = dir.file("store.json");
};

TEST_F(StoreTest, DeviceStoreAnswersTheDaemonsLookups) {
    write_file(store, kDeviceStore);
    client_ptr c = connect();
    ASSERT_TRUE(c);

    // Takes the array element by position and without a leading '/'; the lookups after it use the
    // slash and a name filled in through the format.
    c_ptr<char> bridge(
        pravik_client_get(c.get(), "Device/Bridging/Bridge[@index=0]/X_OSTRIVEL_InterfaceName"));
    ASSERT_TRUE(bridge);
    EXPECT_STREQ(bridge.get(), "br-lan");
    c_ptr<char> radio(pravik_client_get(c.get(), "/Device/WiFi/Radio[Name=%s]/Name", "wl0"));
    ASSERT_TRUE(radio);
    EXPECT_STREQ(radio.get(), "wl0");
    c_ptr<char> port(
        pravik_client_get(c.get(), "/Device/Ethernet/Interface[Name=%s]/Name", "eth0"));
    ASSERT_TRUE(port);
    EXPECT_STREQ(port.get(), "eth0");
    // There is no radio wl1, and wl0 is a radio but no Ethernet port, so a match has to stay
    // within the array that the path names.
    EXPECT_FALSE(
        c_ptr<char>(pravik_client_get(c.get(), "/Device/WiFi/Radio[Name=%s]/Name", "wl1")));
    EXPECT_FALSE(
        c_ptr<char>(pravik_client_get(c.get(), "/Device/Ethernet/Interface[Name=%s]/Name", "wl0")));
}

TEST_F(StoreTest, Paths) {
    write_file(store, kStore);
    client_ptr c = connect();
    ASSERT_TRUE(c);
    // Radio in kStore has seven elements, so index 6 is the last and 7 is already outside. The
    // very long index does not fit a 64-bit size_t and must be refused, not wrapped. "n/big" is 2
    // to the power of 32, which would come out as 0 if integers were cut to 32 bits.
    struct {
        const char *path;
        std::optional<std::string> value;
    } cases[] = {
        {"Device/WiFi/Radio[@index=0]/Channel", "36"},
        {"/Device/WiFi/Radio[@index=0]/Channel", "36"},
        {"Device/WiFi/Radio[@index=1]/Channel", "6"},
        {"Device/WiFi/Radio[@index=6]/Channel", "name with equals"},
        {"Device/WiFi/Radio[@index=7]/Channel", std::nullopt},
        {"Device/WiFi/Radio[@index=3]/Channel", std::nullopt}, // element is no object
        {"Device/WiFi/Radio[@index=99999999999999999999999]/Name", std::nullopt},
        // The first match wins; non-objects and non-string members are passed over.
        {"Device/WiFi/Radio[Name=wl0]/Channel", "36"},
        {"Device/WiFi/Radio[Name=wl1]/Channel", "6"},
        {"Device/WiFi/Radio[Name=7]/Channel", std::nullopt},
        {"Device/WiFi/Radio[Name=]/Channel", "empty name"},
        {"Device/WiFi/Radio[Name=a=b]/Channel", "name with equals"},
        {"Device/WiFi/Radio[Name=wl9]/Channel", std::nullopt},
        {"Device/WiFi/Radio[Band=5GHz]/Name", "wl0"},
        {"Device/WiFi/Radio[Name=wl0]", std::nullopt}, // an object is no value
        {"Device/Plain[Name=wl0]/Name", std::nullopt}, // selector on an object
        {"Device/Plain[@index=0]/Name", std::nullopt},
        {"Device/WiFi/Radio/Name", std::nullopt}, // member of an array
        {"Device/Missing/Name", std::nullopt},
        {"n/int", "42"},
        {"n/neg", "-7"},
        {"n/big", "4294967296"},
        {"n/real", "1.5"},
        {"n/empty", ""},
        {"n/yes", std::nullopt},
        {"n/none", std::nullopt},
        {"n/obj", std::nullopt},
        {"n/arr", std::nullopt},
        {"n/int/deeper", std::nullopt},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.path);
        EXPECT_EQ(get(c.get(), t.path), t.value);
    }
}

TEST_F(StoreTest, MalformedPathsGiveNoValue) {
    // The member with the empty name is a trap: were empty components let through, "a/" would find
    // "empty key" instead of nothing.
    write_file(store, R"({"a": {"b": "x", "": "empty key", "L": [{"k": "v", "x": "y"}]}})");
    client_ptr c = connect();
    ASSERT_TRUE(c);
    // Shows that the well-formed path works, so the failures below come from the syntax and not
    // from a missing entry.
    ASSERT_EQ(get(c.get(), "a/L[k=v]/x"), "y");
    // Several of these would find "y" under a lenient number parser: "+0", " 0", "0x0" and "0a"
    // can all be read as index 0, which exists.
    const char *paths[] = {
        "",
        "/",
        "//a/b",
        "a//b",
        "a/b/",
        "a/",
        "a/L[k=v/x",
        "a/Lk=v]/x",
        "a/L[k=v]x/x",
        "a/L[[k=v]]/x",
        "a/L[k=v][k=v]/x",
        "a/L[=v]/x",
        "a/L[kv]/x",
        "a/[k=v]/x",
        "a/L[@index=]/x",
        "a/L[@index=-1]/x",
        "a/L[@index=+0]/x",
        "a/L[@index= 0]/x",
        "a/L[@index=0x0]/x",
        "a/L[@index=0a]/x",
        "a/L[]/x",
    };
    for (const char *p : paths) {
        SCOPED_TRACE(p);
        EXPECT_EQ(get(c.get(), p), std::nullopt);
    }
}

TEST_F(StoreTest, FormattedPathIsNotCut) {
    // The finished path has 630 characters: 24 before the name, 600 of the name and 6 after it.
    // The client measures the text before allocating; a path cut short would lose its closing
    // bracket and give no value.
    std::string name(600, 'r');
    write_file(store, R"({"Device":{"WiFi":{"Radio":[{"Name":")" + name + R"("}]}}})");
    client_ptr c = connect();
    ASSERT_TRUE(c);
    c_ptr<char> text(pravik_client_get(c.get(), "/Device/WiFi/Radio[Name=%s]/Name", name.c_str()));
    ASSERT_TRUE(text);
    EXPECT_EQ(text.get(), name);
}

TEST_F(StoreTest, UnreadableStoreGivesNoClient) {
    // "[]" and "\"text\"" are valid JSON but no object. The last two start with a complete object
    // and fail because of what follows it.
    const char *files[] = {
        "", "{", "{\"a\": }", "not json", "[]", "\"text\"", "{} {}", "{\"a\": \"b\"} trailing",
    };
    for (const char *text : files) {
        SCOPED_TRACE(text);
        write_file_atomic(store, text);
        EXPECT_FALSE(connect());
    }
    std::remove(store.c_str());
    EXPECT_FALSE(connect());
    // The path is read from the environment when a client is created, so changing the variable
    // here is enough; TearDown() unsets it.
    setenv("PRAVIK_STORE", dir.path().c_str(), 1); // a directory
    EXPECT_FALSE(connect());
}

// Should a call block after all, SIGALRM ends the test with a failure
// instead of leaving the run hanging.
struct hang_guard {
    // SIGALRM ends the process by default, so the 30 seconds cover all that the test does while
    // the guard lives.
    hang_guard() { alarm(30); }
    // Cancels the alarm; left pending, it would strike a later test in the same process.
    ~hang_guard() { alarm(0); }
};

TEST_F(StoreTest, FifoInPlaceOfTheStoreIsRefusedWithoutBlocking) {
    hang_guard guard;
    // Opening a FIFO for reading normally waits until someone opens it for writing, and nobody
    // does here, so a plain blocking open would hang.
    ASSERT_EQ(mkfifo(store.c_str(), 0600), 0);
    EXPECT_FALSE(connect());

    // A FIFO put in place of the store of a running client.
    write_file_atomic(store, kDeviceStore);
    client_ptr c = connect();
    ASSERT_TRUE(c);
    // Made under another name and renamed into place, because mkfifo() fails on a path that
    // exists. The rename also means the client finds no moment without a file.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(std::rename(fifo.c_str(), store.c_str()), 0);
    // Not read; the last good reading stays.
    EXPECT_EQ(get(c.get(), "/trelmo/options/samples/interval"), "1000");
}

TEST_F(StoreTest, ValueWrittenWhileRunningIsSeen) {
    write_file(store, kDeviceStore);
    client_ptr c = connect();
    ASSERT_TRUE(c);
    EXPECT_EQ(get(c.get(), "/trelmo/options/samples/interval"), "1000");

    write_file_atomic(store, R"({"trelmo":{"options":{"samples":{"interval":"250"}}}})");
    EXPECT_EQ(get(c.get(), "/trelmo/options/samples/interval"), "250");
    // The new file has no size. The old 31 must be gone, since a new reading replaces the one
    // before as a whole and is not merged into it.
    EXPECT_EQ(get(c.get(), "/trelmo/options/samples/size"), std::nullopt);

    // Same length as before, other value: a new version all the same.
    write_file_atomic(store, R"({"trelmo":{"options":{"samples":{"interval":"500"}}}})");
    EXPECT_EQ(get(c.get(), "/trelmo/options/samples/interval"), "500");

    // Going back to the first contents counts as a change too; the client must not stay with the
    // 500.
    write_file_atomic(store, kDeviceStore);
    EXPECT_EQ(get(c.get(), "/trelmo/options/samples/interval"), "1000");
}

// A version of the file that cannot be read, half written or no store at
// all, leaves the last good reading in force until a readable one comes; it
// is not taken for a store without the entry.
TEST_F(StoreTest, UnreadableVersionKeepsTheLastGoodReading) {
    write_file(store, kDeviceStore);
    client_ptr c = connect();
    ASSERT_TRUE(c);
    const char *radio = "/Device/WiFi/Radio[Name=wl0]/Name";
    // The steps run in order on one client, and each expected value depends on those before it.
    // "broken again" gives nothing because the last good reading is by then the one without the
    // radio, not the first one with wl0.
    const struct {
        const char *what;
        const char *text; // the file's new contents, nullptr: removed
        std::optional<std::string> radio;
    } steps[] = {
        {"half written", R"({"Device":{"WiFi":{"Radio":[{"Na)", "wl0"},
        {"asked again, unchanged", R"({"Device":{"WiFi":{"Radio":[{"Na)", "wl0"},
        {"not an object", "[1, 2]", "wl0"},
        {"empty", "", "wl0"},
        {"removed", nullptr, "wl0"},
        {"readable, without the radio", R"({"Device":{}})", std::nullopt},
        {"broken again", "{", std::nullopt},
        {"readable again", kDeviceStore, "wl0"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        if (step.text)
            write_file_atomic(store, step.text);
        else
            std::remove(store.c_str());
        EXPECT_EQ(get(c.get(), radio), step.radio);
    }
}

TEST_F(StoreTest, ClientNameIsCopied) {
    write_file(store, kDeviceStore);
    pravik_client_options options;
    ASSERT_EQ(pravik_client_options_default(&options), 0);
    // The name is optional: the defaults leave it null, and a client can be created that way.
    EXPECT_EQ(options.client_name, nullptr);
    // A heap copy instead of a literal, since a literal would stay valid and hide a pointer that
    // the client had kept.
    c_ptr<char> name(strdup("com.ostrivel.trelmo"));
    options.client_name = name.get();
    client_ptr c(pravik_client_create(&options));
    ASSERT_TRUE(c);
    name.reset(); // the client must not hold on to the caller's text
    EXPECT_EQ(get(c.get(), "Device/WiFi/Radio[@index=0]/Name"), "wl0");
}

// Receives the result of one queued read. The batch keeps the addresses of status and raw from
// queueing until it runs, so a slot must stay alive and in place until then. A run sets 0 or -1,
// so a 77 that is still there means nothing was written, and a check for 0 fails on it.
struct batch_slot {
    int32_t status = 77;
    char *raw = nullptr;
    // Hands the text over and leaves raw null, so a second call gives an empty pointer and the
    // text is not freed twice.
    c_ptr<char> take() { return c_ptr<char>(std::exchange(raw, nullptr)); }
};

class BatchTest : public StoreTest {
  protected:
    // The order matters: slot i gets the answer for key i, and the expected lists in the tests
    // follow the same order of interval, size and minimum.
    static constexpr const char *kKeys[] = {"/trelmo/options/samples/interval",
                                            "/trelmo/options/samples/size",
                                            "/trelmo/options/samples/minimum"};

    // Queues one read for each key and reads no value yet; that happens in pravik_client_batch().
    // Taking the array by reference fixes its length at three, the same as kKeys.
    batch_ptr queue_all(batch_slot (&slots)[3]) {
        pravik_batch_options options;
        EXPECT_EQ(pravik_batch_options_default(&options), 0);
        batch_ptr b(pravik_batch_create(&options, "com.ostrivel.trelmo"));
        EXPECT_TRUE(b);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(pravik_batch_get(b.get(), &slots[i].status, &slots[i].raw, kKeys[i]), 0);
        return b;
    }
};

TEST_F(BatchTest, AllKeysFound) {
    write_file(store, kDeviceStore);
    client_ptr c = connect();
    ASSERT_TRUE(c);
    batch_slot slots[3];
    batch_ptr b = queue_all(slots);
    ASSERT_EQ(pravik_client_batch(c.get(), b.get()), 0);
    b.reset(); // the texts stay the caller's
    const char *expected[] = {"1000", "31", "11"};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(kKeys[i]);
        EXPECT_EQ(slots[i].status, 0);
        c_ptr<char> text = slots[i].take();
        ASSERT_TRUE(text);
        EXPECT_STREQ(text.get(), expected[i]);
    }
}

TEST_F(BatchTest, SomeKeysMissing) {
    // The interval is missing and the minimum is an object, which has no text, so both count as
    // not found. Only the size can be answered.
    write_file(store, R"({"trelmo":{"options":{"samples":{"size":"15","minimum":{}}}}})");
    client_ptr c = connect();
    ASSERT_TRUE(c);
    batch_slot slots[3];
    batch_ptr b = queue_all(slots);
    // The call as a whole still succeeds when single keys fail; which ones did is told by the
    // status of each slot.
    ASSERT_EQ(pravik_client_batch(c.get(), b.get()), 0);
    EXPECT_NE(slots[0].status, 0);
    EXPECT_FALSE(slots[0].take());
    EXPECT_EQ(slots[1].status, 0);
    c_ptr<char> size = slots[1].take();
    ASSERT_TRUE(size);
    EXPECT_STREQ(size.get(), "15");
    EXPECT_NE(slots[2].status, 0);
    EXPECT_FALSE(slots[2].take());
}

TEST_F(BatchTest, SeesTheStoreAsItIsWhenRun) {
    write_file(store, kDeviceStore);
    client_ptr c = connect();
    ASSERT_TRUE(c);
    batch_slot slots[3];
    batch_ptr b = queue_all(slots);
    // Rewritten between queueing and running, so an answer of 1000 would mean that the value had
    // been fetched too early. The new store has no size or minimum, so those two reads must fail.
    write_file_atomic(store, R"({"trelmo":{"options":{"samples":{"interval":"2000"}}}})");
    ASSERT_EQ(pravik_client_batch(c.get(), b.get()), 0);
    c_ptr<char> interval = slots[0].take();
    ASSERT_TRUE(interval);
    EXPECT_STREQ(interval.get(), "2000");
    EXPECT_NE(slots[1].status, 0);
    EXPECT_NE(slots[2].status, 0);
}

// The batch reads the last good reading while the file cannot be read.
TEST_F(BatchTest, UnreadableStoreRunsOnTheLastGoodReading) {
    write_file(store, kDeviceStore);
    client_ptr c = connect();
    ASSERT_TRUE(c);
    batch_slot slots[3];
    batch_ptr b = queue_all(slots);
    // An opened brace alone does not parse. The client read the good store when it was created,
    // and the run falls back on that.
    write_file_atomic(store, "{");
    ASSERT_EQ(pravik_client_batch(c.get(), b.get()), 0);
    const char *expected[] = {"1000", "31", "11"};
    for (int i = 0; i < 3; i++) {
        // The caller gets no sign that the values come from an older reading: the status is 0, as
        // after a fresh one.
        EXPECT_EQ(slots[i].status, 0);
        c_ptr<char> text = slots[i].take();
        ASSERT_TRUE(text);
        EXPECT_STREQ(text.get(), expected[i]);
    }
}

TEST_F(BatchTest, NullArgumentsAreRefused) {
    write_file(store, kDeviceStore);
    client_ptr c = connect();
    ASSERT_TRUE(c);
    // The options may be NULL, as batch creation does not look at them.
    batch_ptr b(pravik_batch_create(nullptr, "com.ostrivel.trelmo"));
    ASSERT_TRUE(b);
    int32_t status = 0;
    char *text = nullptr;
    // Each call leaves out one argument. A refused call queues nothing, which is why the batch is
    // still empty at the end of the test.
    EXPECT_EQ(pravik_batch_get(nullptr, &status, &text, "a"), -1);
    EXPECT_EQ(pravik_batch_get(b.get(), nullptr, &text, "a"), -1);
    EXPECT_EQ(pravik_batch_get(b.get(), &status, nullptr, "a"), -1);
    EXPECT_EQ(pravik_batch_get(b.get(), &status, &text, nullptr), -1);
    EXPECT_NE(pravik_client_batch(nullptr, b.get()), 0);
    EXPECT_NE(pravik_client_batch(c.get(), nullptr), 0);
    // An empty batch runs.
    EXPECT_EQ(pravik_client_batch(c.get(), b.get()), 0);
}

} // namespace
