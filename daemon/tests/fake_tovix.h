// A bus client for in-process tests: it records what the daemon publishes
// and hands out event records that the test has put together.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fake_tovix {

struct message {
    std::string dest; // empty for a publication to all subscribers
    std::string event;
    std::string text;
};

void reset();

// Queues a record for tovix_client_wait_event, which returns `size`. The
// buffer holds at least the header and the payload with its NUL, so a size
// below that makes a record that claims less than it carries.
void queue_event(const std::string &source, const std::string &event, const std::string &payload,
                 uint32_t payload_len, int size);
// A well-formed record from the wireless-event service on its link event.
void queue_link_event(const std::string &payload);
// Queues a bare result of tovix_client_wait_event (0 or negative), no record.
void queue_result(int result);

const std::vector<message> &sent();
// Sends to `dest` fail from now on with errno `error` (ESRCH: no such client).
void fail_sends_to(const std::string &dest, int error);
// The next `count` publications of `event` fail (-1) and are not recorded,
// as on a connection that has gone.
void fail_publications(const std::string &event, int count);

// Runs `hook` each time the daemon asks for the descriptor, that is once per
// pass of its loop. The descriptor handed out always polls readable, so a
// pass never waits for its time-out.
void on_fd(std::function<void()> hook);

} // namespace fake_tovix
