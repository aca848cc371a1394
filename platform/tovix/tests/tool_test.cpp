// The tovix command-line tool as separate processes on the real broker.
#include "platform/tovix/tests/bus_fixture.h"

#include <signal.h>

#include <string>
#include <vector>

namespace {

using testsupport::Process;
using testsupport::wait_until;

class ToolTest : public BusTest {
  protected:
    std::unique_ptr<Process> tool(std::vector<std::string> args) {
        args.insert(args.begin(), TOVIX_PATH);
        return std::make_unique<Process>(args, std::map<std::string, std::string>{}, dir.path());
    }

    // Runs the tool to its end; its exit status.
    int run(std::vector<std::string> args, std::string *err = nullptr) {
        auto p = tool(std::move(args));
        int status = p->wait();
        if (err)
            *err = p->err();
        return status;
    }

    // Waits until a listening tool named `name` prints what is sent to it,
    // which it does only once all its subscriptions are in place.
    bool until_listening(Process &p, const std::string &name) {
        if (!probe)
            probe = connect("probe");
        return probe && wait_until([&] {
                   tovix_client_put_string_to(probe.get(), name.c_str(), "ready", "-");
                   return p.out().find("probe ready -\n") != std::string::npos;
               });
    }

    client_ptr probe;
};

TEST_F(ToolTest, ListenPrintsPublishedAndDirectedMessagesEscaped) {
    auto listener = tool({"--name", "L", "listen", "a", "b"});
    ASSERT_TRUE(until_listening(*listener, "L")) << listener->err();

    EXPECT_EQ(run({"--name", "S", "send", "a", "two\nlines and a \\ backslash"}), 0);
    EXPECT_EQ(run({"send", "b", "-dash"}), 0);
    EXPECT_EQ(run({"--name", "S", "send-to", "L", "c", "direct"}), 0);
    EXPECT_EQ(run({"--name", "S", "send", "unheard", "x"}), 0);
    EXPECT_EQ(run({"--name", "S", "send", "b", ""}), 0);

    ASSERT_TRUE(wait_until([&] { return listener->out().find("S b \n") != std::string::npos; }))
        << listener->out();
    auto lines = testsupport::split_lines(listener->out());
    std::vector<std::string> heard;
    for (const auto &l : lines) {
        if (l.rfind("probe ", 0) != 0)
            heard.push_back(l);
    }
    ASSERT_EQ(heard.size(), 4u) << listener->out();
    EXPECT_EQ(heard[0], "S a two\\nlines and a \\\\ backslash");
    EXPECT_EQ(heard[1].substr(heard[1].find(' ')), " b -dash");
    EXPECT_EQ(heard[1].rfind("tovix-", 0), 0u) << "a name of its own";
    EXPECT_EQ(heard[2], "S c direct");
    EXPECT_EQ(heard[3], "S b ");
}

TEST_F(ToolTest, FailuresExitNonZeroWithOneLine) {
    std::string err;
    EXPECT_EQ(run({"--name", "S", "send-to", "absent", "ev", "x"}, &err), 1);
    EXPECT_EQ(testsupport::split_lines(err).size(), 1u) << err;
    EXPECT_NE(err.find("absent"), std::string::npos);

    client_ptr holder = connect("held");
    EXPECT_EQ(run({"--name", "held", "send", "ev", "x"}, &err), 1);
    EXPECT_EQ(testsupport::split_lines(err).size(), 1u) << err;

    EXPECT_EQ(run({"send", std::string(TOVIX_EVENT_MAX + 1, 'e'), "x"}, &err), 1);
    EXPECT_EQ(testsupport::split_lines(err).size(), 1u) << err;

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
    struct resume_on_exit {
        Process &broker;
        ~resume_on_exit() { broker.signal(SIGCONT); }
    } resume{*broker};
    pipe->write_stdin("send ev during\n");
    ASSERT_TRUE(wait_until([&] {
        return pipe->err().find("can't send ev: ") != std::string::npos || !pipe->running();
    }));
    broker->signal(SIGCONT);
    ASSERT_TRUE(
        wait_until([&] { return listener->out().find("P ev during\n") != std::string::npos; }));

    pipe->write_stdin("send ev after\n");
    pipe->close_stdin();
    EXPECT_EQ(pipe->wait(), 1) << "one line failed";
    EXPECT_EQ(testsupport::split_lines(pipe->err()).size(), 1u) << pipe->err();
    EXPECT_TRUE(
        wait_until([&] { return listener->out().find("P ev after\n") != std::string::npos; }));
}

} // namespace
