// The tovix command-line tool as separate processes on the real broker.
#include "platform/tovix/tests/bus_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using testsupport::Process;
using testsupport::wait_until;

// Runs the command-line tool in child processes against the fixture's broker and checks exit
// statuses and what is printed on standard output and standard error. A test that expects output
// from a listening tool first starts it with tool(), then waits in until_listening() before
// sending anything that must be seen. One-shot commands go through run(), or through run_as() when
// the tool must run as another user. The probe client is shared by the readiness checks of a test,
// and its lines have to be filtered out wherever a test compares everything heard.
class ToolTest : public BusTest {
  protected:
    std::unique_ptr<Process> tool(std::vector<std::string> args) {
        args.insert(args.begin(), TOVIX_PATH);
        return std::make_unique<Process>(args, std::map<std::string, std::string>{}, dir.path());
    }

    // Runs the tool to its end; its exit status.
    int run(std::vector<std::string> args, std::string *err = nullptr) {
        auto p = tool(std::move(args));
        // The exit comes first, so the error text is read when the tool can add nothing more to
        // it.
        int status = p->wait();
        if (err)
            *err = p->err();
        return status;
    }

    // Waits until a listening tool named `name` prints what is sent to it,
    // which it does only once all its subscriptions are in place.
    bool until_listening(Process &p, const std::string &name) {
        // Connected on first use and then kept, so a test can wait for several tools through the
        // one client.
        if (!probe)
            probe = connect("probe");
        // The message is sent again on every poll and the result of sending is ignored, because
        // early attempts may come before the tool has its name on the bus. The tool may therefore
        // print "probe ready -" more than once.
        return probe && wait_until([&] {
                   tovix_client_put_string_to(probe.get(), name.c_str(), "ready", "-");
                   return p.out().find("probe ready -\n") != std::string::npos;
               });
    }

    // Runs the tool to its end as user and group `uid`, its standard error
    // in *err; its exit status, or -1.
    int run_as(uid_t uid, std::vector<std::string> args, std::string *err) {
        args.insert(args.begin(), TOVIX_PATH);
        std::vector<std::string> argv = testsupport::exec_argv(args);
        std::vector<char *> c_argv;
        // These pointers lead into the strings of argv, which must stay alive and unchanged until
        // execv. The closing null pointer is what ends the list for execv.
        for (std::string &arg : argv)
            c_argv.push_back(arg.data());
        c_argv.push_back(nullptr);
        const std::string err_path = dir.file("run_as.err");
        pid_t pid = fork();
        if (pid == 0) {
            // Opened before the change of user, since `uid` may have no right to create files in
            // this folder. O_TRUNC drops the text of an earlier call.
            int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            // Groups go first and the user last: once setuid has given up root, the process may no
            // longer change its groups.
            if (fd < 0 || dup2(fd, 2) < 0 || setgroups(0, nullptr) != 0 || setgid(uid) != 0 ||
                setuid(uid) != 0)
                _exit(250);
            // Statuses 250 and 251 tell a failed set-up or exec from the tool's own 1 and 2. _exit
            // keeps the child from running the exit handlers and flushing the stdio buffers copied
            // from the test process.
            execv(c_argv[0], c_argv.data());
            _exit(251);
        }
        int status = 0;
        // A tool killed by a signal also ends here, with *err left as it was.
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        *err = testsupport::read_file(err_path);
        return WEXITSTATUS(status);
    }

    client_ptr probe;
};

TEST_F(ToolTest, ListenPrintsPublishedAndDirectedMessagesEscaped) {
    auto listener = tool({"--name", "L", "listen", "a", "b"});
    ASSERT_TRUE(until_listening(*listener, "L")) << listener->err();

    EXPECT_EQ(run({"--name", "S", "send", "a", "two\nlines and a \\ backslash"}), 0);
    EXPECT_EQ(run({"send", "b", "-dash"}), 0);
    EXPECT_EQ(run({"--name", "S", "send-to", "L", "c", "direct"}), 0);
    // Nobody subscribes to this event, yet publishing it succeeds; only the count of lines below
    // shows that L did not get it.
    EXPECT_EQ(run({"--name", "S", "send", "unheard", "x"}), 0);
    EXPECT_EQ(run({"--name", "S", "send", "b", ""}), 0);

    // The empty text is sent last, so its line serves as the end mark for the messages before it.
    ASSERT_TRUE(wait_until([&] { return listener->out().find("S b \n") != std::string::npos; }))
        << listener->out();
    auto lines = testsupport::split_lines(listener->out());
    std::vector<std::string> heard;
    for (const auto &l : lines) {
        if (l.rfind("probe ", 0) != 0)
            heard.push_back(l);
    }
    ASSERT_EQ(heard.size(), 4u) << listener->out();
    // A newline is printed as a backslash and an n, and a backslash is doubled, so one message
    // always takes one line.
    EXPECT_EQ(heard[0], "S a two\\nlines and a \\\\ backslash");
    EXPECT_EQ(heard[1].substr(heard[1].find(' ')), " b -dash");
    EXPECT_EQ(heard[1].rfind("tovix-", 0), 0u) << "a name of its own";
    EXPECT_EQ(heard[2], "S c direct");
    EXPECT_EQ(heard[3], "S b ");
}

TEST_F(ToolTest, FailuresExitNonZeroWithOneLine) {
    std::string err;
    // A directed message needs its receiver to be present, unlike a published one.
    EXPECT_EQ(run({"--name", "S", "send-to", "absent", "ev", "x"}, &err), 1);
    EXPECT_EQ(testsupport::split_lines(err).size(), 1u) << err;
    EXPECT_NE(err.find("absent"), std::string::npos);

    // The client must stay alive during the run, as it is what keeps the name taken.
    client_ptr holder = connect("held");
    EXPECT_EQ(run({"--name", "held", "send", "ev", "x"}, &err), 1);
    EXPECT_EQ(testsupport::split_lines(err).size(), 1u) << err;

    EXPECT_EQ(run({"send", std::string(TOVIX_EVENT_MAX + 1, 'e'), "x"}, &err), 1);
    EXPECT_EQ(testsupport::split_lines(err).size(), 1u) << err;

    // Wrong usage exits with 2, while the failures above exit with 1: no command, no event to
    // listen for, no text to send, an unknown command.
    for (const auto &args :
         {std::vector<std::string>{}, std::vector<std::string>{"listen"},
          std::vector<std::string>{"send", "ev"}, std::vector<std::string>{"frobnicate"}}) {
        EXPECT_EQ(run(args), 2);
    }

    stop_broker();
    EXPECT_EQ(run({"send", "ev", "x"}, &err), 1);
    EXPECT_NE(err.find("can't connect"), std::string::npos) << err;
}

TEST_F(ToolTest, PipeSendsEachLineInOrderWhileListening) {
    auto listener = tool({"--name", "L", "listen", "from-pipe"});
    ASSERT_TRUE(until_listening(*listener, "L"));
    auto pipe = tool({"--name", "P", "pipe", "to-pipe"});
    ASSERT_TRUE(until_listening(*pipe, "P")) << pipe->err();

    client_ptr other = connect("other");
    ASSERT_TRUE(other);
    ASSERT_EQ(tovix_client_put_string(other.get(), "to-pipe", "incoming"), 0);
    ASSERT_TRUE(wait_until(
        [&] { return pipe->out().find("other to-pipe incoming\n") != std::string::npos; }));

    // The text starts after the event name and keeps its inner spaces, as in "two  three". The
    // empty line counts as no error, and the last line is sent even though input ends without a
    // newline.
    pipe->write_stdin("send from-pipe one two  three\n"
                      "\n"
                      "send-to L direct text\n"
                      "send to-pipe to myself\n"
                      "send from-pipe last, without a newline");
    pipe->close_stdin();
    EXPECT_EQ(pipe->wait(), 0) << pipe->err();
    EXPECT_NE(pipe->out().find("P to-pipe to myself\n"), std::string::npos) << pipe->out();

    ASSERT_TRUE(
        wait_until([&] { return listener->out().find("without a newline") != std::string::npos; }));
    std::vector<std::string> heard;
    for (const auto &l : testsupport::split_lines(listener->out())) {
        if (l.rfind("probe ", 0) != 0)
            heard.push_back(l);
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"P from-pipe one two  three", "P direct text",
                                               "P from-pipe last, without a newline"}));
}

TEST_F(ToolTest, PipeReportsBadLinesAndGoesOn) {
    auto listener = tool({"--name", "L", "listen", "ev"});
    ASSERT_TRUE(until_listening(*listener, "L"));
    auto pipe = tool({"--name", "P", "pipe"});
    pipe->write_stdin("shout ev x\nsend-to nobody ev x\nsend ev after\n");
    pipe->close_stdin();
    // One good line at the end does not clear the failure: the unknown command and the absent
    // receiver give one error line each and a final status of 1.
    EXPECT_EQ(pipe->wait(), 1);
    EXPECT_EQ(testsupport::split_lines(pipe->err()).size(), 2u) << pipe->err();
    EXPECT_TRUE(
        wait_until([&] { return listener->out().find("P ev after\n") != std::string::npos; }));
}

TEST_F(ToolTest, PipeOutlivesABrokerThatDoesNotAnswer) {
    auto listener = tool({"--name", "L", "listen", "ev"});
    ASSERT_TRUE(until_listening(*listener, "L"));
    auto pipe = tool({"--name", "P", "pipe"});
    ASSERT_TRUE(until_listening(*pipe, "P")) << pipe->err();

    // A line that times out fails alone; the pipe keeps its connection.
    broker->signal(SIGSTOP);
    // A failed ASSERT returns from the test at once, so the destructor makes sure that the broker
    // does not stay stopped. Continuing a broker that already runs does no harm.
    struct resume_on_exit {
        Process &broker;
        ~resume_on_exit() { broker.signal(SIGCONT); }
    } resume{*broker};
    pipe->write_stdin("send ev during\n");
    // Also stops waiting if the pipe exits, so that this failure shows without running into the
    // timeout.
    ASSERT_TRUE(wait_until([&] {
        return pipe->err().find("can't send ev: ") != std::string::npos || !pipe->running();
    }));
    broker->signal(SIGCONT);
    // The line reported as failed is still delivered once the broker resumes: an error after a
    // timeout does not mean that the message was lost.
    ASSERT_TRUE(
        wait_until([&] { return listener->out().find("P ev during\n") != std::string::npos; }));

    pipe->write_stdin("send ev after\n");
    pipe->close_stdin();
    EXPECT_EQ(pipe->wait(), 1) << "one line failed";
    EXPECT_EQ(testsupport::split_lines(pipe->err()).size(), 1u) << pipe->err();
    EXPECT_TRUE(
        wait_until([&] { return listener->out().find("P ev after\n") != std::string::npos; }));
}

// A user whom the socket's mode keeps off the bus is told so, not that the
// name is reserved; one who reaches the broker and asks for a reserved name
// is told that.
TEST_F(ToolTest, RefusedSocketIsToldApartFromARefusedName) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the tool as another user";
    constexpr uid_t nobody = 65534;
    const std::string policy = dir.file("policy");
    testsupport::write_file(policy, "com.ostrivel.trelmo root\n");
    ASSERT_EQ(chmod(policy.c_str(), 0644), 0);
    stop_broker();
    start_broker({}, {{"TOVIX_POLICY", policy}});
    // Search permission alone lets another user reach a known path inside the folder without
    // listing it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    // A build tree below a private folder (mktemp -d, 0700) cannot be
    // reached by another user at all.
    if (pid_t pid = fork(); pid == 0) {
        // Tried in a child because root, once given up this way, cannot be regained. access()
        // checks with the real user id, which setuid also changes when called by root.
        _exit(setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0 &&
                      access(TOVIX_PATH, R_OK | X_OK) == 0
                  ? 0
                  : 1);
    } else {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            GTEST_SKIP() << "the tool cannot be run by another user from this build tree";
    }

    struct refusal_case {
        mode_t socket_mode;
        const char *name;
        const char *said;
    };
    // The middle case breaks both rules and expects the socket's message, since a client that
    // cannot connect never gets to ask for its name.
    const refusal_case cases[] = {
        {0660, "free.name", "tovix: no permission to use the bus at "},
        {0660, "com.ostrivel.trelmo", "tovix: no permission to use the bus at "},
        {0666, "com.ostrivel.trelmo", "tovix: the client name is reserved to other users"},
    };
    for (const refusal_case &c : cases) {
        // The mode appears in decimal in the trace: 0660 as 432 and 0666 as 438.
        SCOPED_TRACE(std::string(c.name) + " with the socket's mode " +
                     std::to_string(c.socket_mode));
        ASSERT_EQ(chmod(socket_path.c_str(), c.socket_mode), 0);
        std::string err;
        EXPECT_EQ(run_as(nobody, {"--name", c.name, "send", "ev", "x"}, &err), 1);
        // Only the start is compared, which leaves the rest of the line after "at " free.
        EXPECT_EQ(err.rfind(c.said, 0), 0u) << err;
        EXPECT_EQ(testsupport::split_lines(err).size(), 1u) << err;
    }
}

} // namespace
