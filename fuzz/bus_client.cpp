// The bus client's packet handling (libtovix-user): packets of any size and
// content from the broker's side, read while a request waits for its reply
// and by tovix_client_wait_event. The target plays the broker: the client
// is given a connect of the target's (tovix_client_set_connect), which hands
// it one end of a socket pair, with the reply to its registration waiting in
// it.
//
// An input is a run of packets separated by PACKET_SEPARATOR, at most
// MAX_PACKETS of them, each sent as one packet. Then the client publishes
// one event (request 2; the reply to it follows the input's packets) and
// takes events until none is left. Each input has a new client.
//
// Every record handed out must be whole: its size as its header says, the
// names and the text NUL-terminated.
#include "fuzz/files.h"
#include "platform/tovix.h"
#include "platform/tovix/client.h"
#include "platform/tovix/wire.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view PACKET_SEPARATOR = "--next-packet--";
constexpr int MAX_PACKETS = 16;
// The requests of each client: its registration, then its one event.
constexpr uint32_t REGISTER_SEQ = 1;
constexpr uint32_t PUBLISH_SEQ = 2;

unique_fd broker_end;

void require(bool holds) {
    if (!holds)
        std::abort();
}

void send_packet(const void *data, size_t size) {
    // What does not fit or cannot be sent is lost, as it would be on a
    // broker's socket.
    (void)!send(broker_end.get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void send_reply(uint32_t seq) {
    char packet[WIRE_TEXT_OFFSET] = {};
    wire_header hdr{static_cast<uint32_t>(wire_kind::reply), seq,
                    static_cast<int32_t>(wire_status::ok), 0};
    std::memcpy(packet, &hdr, sizeof hdr);
    send_packet(packet, sizeof packet);
}

void check_record(const tovix_event *event, int size) {
    require(static_cast<size_t>(size) == TOVIX_EVENT_HEADER_SIZE + event->payload_len);
    require(event->payload_len == sizeof(uint32_t) + event->text_len + 1);
    require(std::memchr(event->source, '\0', sizeof event->source) != nullptr);
    require(std::memchr(event->event, '\0', sizeof event->event) != nullptr);
    require(std::strlen(event->payload) == event->text_len);
}

// The client's connect: one end of a new socket pair takes the place of its
// socket; the target keeps the other.
int connect_to_target(int fd, const sockaddr *, socklen_t) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    unique_fd client_end(pair[0]);
    broker_end.reset(pair[1]);
    if (dup3(client_end.get(), fd, O_CLOEXEC) < 0)
        return -1;
    send_reply(REGISTER_SEQ);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Never used: the client's connect does not reach it.
    setenv("TOVIX_SOCKET", "/nonexistent/trelmo-fuzz.sock", 1);
    tovix_client_set_connect(connect_to_target);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tovix_client *client = tovix_client_create("fuzz");
    if (!client) {
        std::fprintf(stderr, "fuzz: cannot make the client: %s\n", std::strerror(errno));
        std::abort();
    }
    fuzz_parts(data, size, PACKET_SEPARATOR, MAX_PACKETS, send_packet);
    send_reply(PUBLISH_SEQ);

    tovix_client_put_string(client, "fuzz.event", "%s", "text");
    for (int i = 0; i <= MAX_PACKETS + 1; i++) {
        tovix_event *event = nullptr;
        int n = tovix_client_wait_event(client, &event, 0);
        if (n <= 0)
            break;
        check_record(event, n);
    }
    tovix_client_destroy(client);
    broker_end.reset();
    return 0;
}
