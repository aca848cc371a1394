// A real tovixd on a socket of the test's own, and helpers to talk to it.
#pragma once

#include "platform/c_ptr.h"
#include "platform/tovix.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

using client_ptr = c_owner<tovix_client, tovix_client_destroy>;

// Holds its own copies, so it does not depend on the tovix_event it came from.
struct received {
    std::string source;
    std::string event;
    std::string payload;
    int size = 0;
};

// The next event within a few seconds, or none.
inline std::optional<received> next_event(tovix_client *c, int timeout_ms = 5000) {
    tovix_event *ev = nullptr;
    int n = tovix_client_wait_event(c, &ev, timeout_ms);
    // A timeout and a lost connection both end here; a test that must tell them apart calls
    // tovix_client_wait_event itself.
    if (n <= 0)
        return std::nullopt;
    return received{ev->source, ev->event, std::string(ev->payload, ev->text_len), n};
}

inline bool readable(int fd, int timeout_ms = 0) {
    pollfd pfd{fd, POLLIN, 0};
    // End of file counts as readable too, so true does not promise a message.
    return poll(&pfd, 1, timeout_ms) == 1 && (pfd.revents & POLLIN);
}

class BusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // connect passes no path, so clients find this broker through the environment.
        setenv("TOVIX_SOCKET", socket_path.c_str(), 1);
        start_broker();
    }

    void start_broker(const std::vector<std::string> &options = {},
                      const std::map<std::string, std::string> &env = {}) {
        std::vector<std::string> argv{TOVIXD_PATH, "--socket", socket_path};
        argv.insert(argv.end(), options.begin(), options.end());
        broker = std::make_unique<testsupport::Process>(argv, env, dir.path());
        // A stale socket file satisfies this wait at once; a test that leaves one must retry its
        // connect.
        ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::file_exists(socket_path); }))
            << broker->err();
    }

    void stop_broker() {
        broker->signal(SIGTERM);
        EXPECT_EQ(broker->wait(), 0) << broker->err();
        // The file must be gone, or the wait in a later start_broker would prove nothing.
        EXPECT_FALSE(testsupport::file_exists(socket_path));
    }

    client_ptr connect(const std::string &name) {
        return client_ptr(tovix_client_create(name.c_str()));
    }

    // Order matters: socket_path is built from dir, and broker, declared last, is destroyed while
    // the directory still exists.
    testsupport::TempDir dir;
    std::string socket_path = dir.file("bus.sock");
    std::unique_ptr<testsupport::Process> broker;
};
