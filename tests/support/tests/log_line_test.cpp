// The log-line reader that the log and engine tests check the sink's output with.
#include "tests/support/log_line.h"

#include <gtest/gtest.h>

namespace {

using testsupport::parse_log_line;

TEST(LogLine, TakesEveryPartOfAWellFormedLine) {
    auto line = parse_log_line("1234:[PID:56]daemon:notice: hello (world) a:b (main daemon:78)");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->time, 1234u);
    EXPECT_EQ(line->pid, 56);
    EXPECT_EQ(line->module, "daemon");
    EXPECT_EQ(line->level, "notice");
    EXPECT_EQ(line->message, "hello (world) a:b");
    EXPECT_EQ(line->function, "main");
    EXPECT_EQ(line->file, "daemon");
    EXPECT_EQ(line->line, 78);
}

TEST(LogLine, EdgesOfTheMessageAndSite) {
    struct row {
        const char *name;
        const char *text;
        const char *message;
        const char *file;
        int line;
    };
    const row rows[] = {
        {"empty message", "1:[PID:2]m:l:  (f file:3)", "", "file", 3},
        {"negative line", "1:[PID:2]m:l: x (f file:-3)", "x", "file", -3},
        {"site-like text in the message", "1:[PID:2]m:l: a (b c:1) (f file:3)", "a (b c:1)", "file",
         3},
        {"blank in the file name", "1:[PID:2]m:l: a (f my file:3)", "a", "my file", 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        auto line = parse_log_line(r.text);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->message, r.message);
        EXPECT_EQ(line->function, "f");
        EXPECT_EQ(line->file, r.file);
        EXPECT_EQ(line->line, r.line);
    }
}

TEST(LogLine, RefusesWhatTheSinkNeverWrites) {
    const char *const rows[] = {
        "",
        ":[PID:2]m:l: x (f file:3)",   // no time
        "1:[PID:]m:l: x (f file:3)",   // no process id
        "1:[PID:2]:l: x (f file:3)",   // no module
        "1:[PID:2]m:: x (f file:3)",   // no level
        "1:[PID:2]m:l:x (f file:3)",   // no blank after the level
        "1:[PID:2]m:l: x (f file:3",   // unclosed site
        "1:[PID:2]m:l: x (f file:)",   // no line number
        "1:[PID:2]m:l: x (f file:3a)", // not a number
        "1:[PID:2]m:l: x ( file:3)",   // no function
        "1:[PID:2]m:l: x (f :3)",      // no file
        "1:[PID:2]m:l: x (f fi:le:3)", // colon in the file
        "1:[PID:2]m:l: x (ffile:3)",   // no blank between function and file
        "m:1:l: x (f file:3)\n",       // a datagram, not a file line
    };
    for (const char *text : rows)
        EXPECT_FALSE(parse_log_line(text)) << text;
}

} // namespace
