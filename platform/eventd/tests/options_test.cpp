// The command line and the start-up failures, before any network is needed.
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testsupport::Process;

struct run_result {
    int status;
    std::string out;
    std::string err;
};

// Starts the daemon once and waits for it to end. Unless a test names a store, the path given does
// not exist, and the socket is only a name in a fresh directory where nothing has been created.
// The arguments come by value because the program's path is put in front of them.
run_result run(std::vector<std::string> args, const std::string &store = "/nonexistent") {
    testsupport::TempDir dir;
    args.insert(args.begin(), EVENTD_PATH);
    Process p(args, {{"PRAVIK_STORE", store}, {"TOVIX_SOCKET", dir.file("none.sock")}}, dir.path());
    int status = p.wait();
    return {status, p.out(), p.err()};
}

TEST(EventdOptions, HelpAndBadOptions) {
    run_result help = run({"-h"});
    EXPECT_EQ(help.status, 0);
    for (const char *word : {"--bridge", "--rcvbuf", "-v", "TOVIX_SOCKET", "PRAVIK_STORE"})
        EXPECT_TRUE(testsupport::contains(help.out, word)) << word << "\n" << help.out;
    EXPECT_EQ(help.err, "");

    // In turn: an unknown option, an option without its value, a size of zero, a number with
    // trailing text, and a stray operand. A wrong command line ends with 2, which keeps it apart
    // from the start-up failures that end with 1.
    for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>>{
             {"--frobnicate"}, {"--bridge"}, {"--rcvbuf", "0"}, {"--rcvbuf", "12x"}, {"extra"}}) {
        run_result r = run(bad);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(bad);
        EXPECT_TRUE(testsupport::contains(r.err, "usage: wireless-eventd")) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(EventdOptions, NoBridgeNameIsOneLineAndStatusOne) {
    testsupport::TempDir dir;
    std::string empty_store = dir.file("store.json");
    // The store is readable and lists one bridge, but that entry has no name, so only the missing
    // name can stop the start.
    testsupport::write_file(empty_store, R"({"Device":{"Bridging":{"Bridge":[{}]}}})");
    struct start_case {
        const char *what;
        std::vector<std::string> args;
        std::string store;
        const char *says;
    };
    // The third name has 16 characters, and Linux allows 15 and the NUL in an interface name.
    const start_case cases[] = {
        {"no store", {}, "/nonexistent/store.json", "store"},
        {"no name in the store", {}, empty_store, "--bridge"},
        {"name too long", {"--bridge", "abcdefghijklmnop"}, empty_store, "abcdefghijklmnop"},
    };
    for (const start_case &c : cases) {
        run_result r = run(c.args, c.store);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(testsupport::split_lines(r.err).size(), 1u) << c.what << ": " << r.err;
        // A result of 0 from rfind with position 0 means the text begins with the prefix.
        EXPECT_EQ(r.err.rfind("wireless-eventd: ", 0), 0u) << r.err;
        EXPECT_TRUE(testsupport::contains(r.err, c.says)) << c.what << ": " << r.err;
    }
}

// On the journal's stream a line begins with its priority, an error's <3>;
// anywhere else it is as it was.
TEST(EventdOptions, JournalLinesCarryTheirPriority) {
    for (bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "journal" : "elsewhere");
        testsupport::TempDir dir;
        testsupport::ProcessOptions options;
        options.stderr_is_journal = journal;
        // Away from the journal the variable is still set, to 1:1, so its presence alone must not
        // add the priority.
        Process p({EVENTD_PATH},
                  {{"PRAVIK_STORE", "/nonexistent/store.json"},
                   {"TOVIX_SOCKET", dir.file("none.sock")},
                   {"JOURNAL_STREAM", journal ? "" : "1:1"}},
                  dir.path(), options);
        EXPECT_EQ(p.wait(), 1);
        std::string prefix = journal ? "<3>wireless-eventd: " : "wireless-eventd: ";
        EXPECT_EQ(p.err().rfind(prefix + "can't read the configuration store", 0), 0u) << p.err();
    }
}

} // namespace
