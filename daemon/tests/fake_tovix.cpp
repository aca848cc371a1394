/*
 * Stands in for the bus client by defining its C functions over in-memory state. A test queues
 * records or bare results and sets failures; the daemon's waits then take them from the front of
 * the queue, and its sends are kept as messages for the test to read. All of this state is global
 * and has no lock, so a test should call reset before it starts, or it sees what an earlier one
 * left.
 */
#include "daemon/tests/fake_tovix.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

#include <unistd.h>

#include "platform/tovix.h"

struct tovix_client {
    int unused;
};

namespace {

// Empty bytes stand for a result that comes without a record.
struct queued {
    std::vector<unsigned char> bytes;
    int result;
};

tovix_client the_client{};
std::deque<queued> events;
// Owns the record last given to the daemon, which holds a bare pointer into it; the next event
// taken or a reset ends that record's life.
std::vector<unsigned char> handed_out;
std::vector<fake_tovix::message> messages;
std::function<void()> fd_hook;
std::string failing_dest;
int failing_errno = 0;
std::string failing_event;
int failing_publications = 0;

// Uses up one failure per matching event; publications of other events leave the count alone.
bool publication_fails(const char *event) {
    if (failing_publications == 0 || failing_event != event)
        return false;
    failing_publications--;
    return true;
}

// A pipe holding one byte that nobody reads.
int readable_fd() {
    // Made once and kept through reset, so repeated calls do not use up descriptors.
    static int fds[2] = {-1, -1};
    if (fds[0] < 0 && pipe(fds) == 0 && write(fds[1], "x", 1) != 1)
        return -1;
    return fds[0];
}

// 0, or -1 when the text cannot be kept; nothing may throw into C callers.
__attribute__((format(printf, 3, 0))) int record(const char *dest, const char *event,
                                                 const char *format, va_list args) {
    // The measuring call uses up args, so the second formatting needs its own copy.
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    int result = -1;
    try {
        // A format error (negative length) is recorded as an empty text.
        std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
        std::vsnprintf(text.data(), text.size() + 1, format, again);
        messages.push_back({dest, event, std::move(text)});
        // Reached only once the message is stored, so an exception leaves the result at -1.
        result = 0;
    } catch (...) {
    }
    va_end(again);
    return result;
}

} // namespace

namespace fake_tovix {

void reset() {
    events.clear();
    handed_out.clear();
    messages.clear();
    fd_hook = nullptr;
    failing_dest.clear();
    failing_errno = 0;
    failing_event.clear();
    failing_publications = 0;
}

void fail_publications(const std::string &event, int count) {
    failing_event = event;
    failing_publications = count;
}

// One destination fails at a time, until reset; an error of 0 turns the failure off.
void fail_sends_to(const std::string &dest, int error) {
    failing_dest = dest;
    failing_errno = error;
}

void on_fd(std::function<void()> hook) {
    fd_hook = std::move(hook);
}

void queue_event(const std::string &source, const std::string &event, const std::string &payload,
                 uint32_t payload_len, int size) {
    // The buffer covers the larger of the real content and the claimed size, so a reader that
    // trusts the size stays inside it.
    size_t room = offsetof(tovix_event, payload) + payload.size() + 1;
    std::vector<unsigned char> bytes(std::max(room, static_cast<size_t>(size)), 0);
    auto *record = reinterpret_cast<tovix_event *>(bytes.data());
    // Copied by size rather than with strncpy, which GCC 12 falsely takes
    // as writing past the record at -O3 (-Warray-bounds).
    std::memcpy(record->source, source.data(), std::min(source.size(), sizeof record->source - 1));
    // The buffer starts zeroed and the last byte is left alone, so a name that is too long is cut
    // but still ends in NUL.
    std::memcpy(record->event, event.data(), std::min(event.size(), sizeof record->event - 1));
    record->payload_len = payload_len;
    record->text_len = static_cast<uint32_t>(payload.size());
    std::memcpy(record->payload, payload.c_str(), payload.size() + 1);
    events.push_back({std::move(bytes), size});
}

void queue_link_event(const std::string &payload) {
    // Counts from the end of the header, so it includes the fields before the payload as well as
    // the NUL: a payload of 2 characters adds 3 to them.
    uint32_t payload_len = static_cast<uint32_t>(offsetof(tovix_event, payload) -
                                                 TOVIX_EVENT_HEADER_SIZE + payload.size() + 1);
    queue_event("com.ostrivel.wireless-event", "com.ostrivel.wireless-event.link", payload,
                payload_len, static_cast<int>(TOVIX_EVENT_HEADER_SIZE + payload_len));
}

void queue_result(int result) {
    events.push_back({{}, result});
}

const std::vector<message> &sent() {
    return messages;
}

} // namespace fake_tovix

extern "C" {

tovix_client *tovix_client_create(const char *) {
    return &the_client;
}

void tovix_client_destroy(tovix_client *) {}

int tovix_client_subscribe(tovix_client *, const char *) {
    return 0;
}

int tovix_client_fd(tovix_client *) {
    try {
        // The caller is treated as C code, so an exception from the hook is swallowed here.
        if (fd_hook)
            fd_hook();
    } catch (...) {
    }
    return readable_fd();
}

int tovix_client_wait_event(tovix_client *, tovix_event **event, int) {
    // Returns at once without waiting for the time-out, and leaves the caller's pointer as it was.
    if (events.empty())
        return 0;
    queued next = std::move(events.front());
    events.pop_front();
    handed_out = std::move(next.bytes);
    *event = handed_out.empty() ? nullptr : reinterpret_cast<tovix_event *>(handed_out.data());
    return next.result;
}

int tovix_client_put_string(tovix_client *, const char *event, const char *format, ...) {
    if (publication_fails(event))
        return -1;
    va_list args;
    va_start(args, format);
    int result = record("", event, format, args);
    va_end(args);
    return result;
}

int tovix_client_put_string_to(tovix_client *, const char *dest, const char *event,
                               const char *format, ...) {
    // The failing send sets errno as the daemon reads it afterwards, and records no message.
    if (failing_errno && dest && failing_dest == dest) {
        errno = failing_errno;
        return -1;
    }
    va_list args;
    va_start(args, format);
    int result = record(dest, event, format, args);
    va_end(args);
    return result;
}
}
