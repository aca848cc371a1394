// The packets between tovixd and its clients. One SOCK_SEQPACKET packet
// carries one message: a fixed header, a 256-byte name field, a 128-byte
// event field (both NUL-padded) and the text, without its NUL.
//
// The name and event fields sit back to back exactly like the first 384
// bytes of struct tovix_event, so a client receives an event straight into
// its record with one scatter read.
#pragma once

#include "platform/tovix.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The broker's socket: $TOVIX_SOCKET when set and not empty, else the default.
inline const char *wire_socket_path() {
    const char *path = std::getenv("TOVIX_SOCKET");
    return path && *path ? path : "/run/tovix/tovix.sock";
}

enum class wire_kind : uint32_t {
    register_name = 1, // name: the client's name
    subscribe = 2,     // event
    publish = 3,       // event, text
    send_to = 4,       // name: destination, event, text
    reply = 5,         // broker to client: seq of the request, status
    event = 6,         // broker to client: name: sender, event, text; status: wire_delivery
};

enum class wire_status : int32_t {
    ok = 0,
    bad_request = 1,    // a name or event that is not allowed, or a repeated registration
    name_taken = 2,     // another connection holds that name
    no_client = 3,      // send_to: no client of that name is connected
    not_registered = 4, // a request before the name was registered
    too_many = 5,       // subscribe: the client holds as many subscriptions as allowed
    not_allowed = 6,    // register: the name is reserved to other users
    busy = 7,           // the receiver's queue, or the broker's, has no room now; nothing sent
};

// Packets kept for one side that does not read them yet: by the broker for
// each client, by a client for the events that arrived while it waited for
// a reply. A sender whose message would pass the broker's limit is told to
// try again later (busy); a client that holds this much unread makes no new
// request until it has read some (EAGAIN).
constexpr size_t WIRE_QUEUE_MAX_PACKETS = 4096;
constexpr size_t WIRE_QUEUE_MAX_BYTES = 8u << 20;

// Distinct event names one client may subscribe to; the broker keeps them.
constexpr size_t WIRE_SUBSCRIPTIONS_MAX = 256;

// How an event reached its receiver; the client keeps it in the record's kind.
enum class wire_delivery : uint32_t {
    published = 1,
    directed = 2,
};

struct wire_header {
    uint32_t kind;     // wire_kind
    uint32_t seq;      // request number, echoed in its reply
    int32_t status;    // reply: wire_status; event: wire_delivery
    uint32_t text_len; // bytes of text after the fields
};

constexpr size_t WIRE_NAME_SIZE = TOVIX_NAME_MAX + 1;
constexpr size_t WIRE_EVENT_SIZE = TOVIX_EVENT_MAX + 1;
constexpr size_t WIRE_NAME_OFFSET = sizeof(wire_header);
constexpr size_t WIRE_EVENT_OFFSET = WIRE_NAME_OFFSET + WIRE_NAME_SIZE;
constexpr size_t WIRE_TEXT_OFFSET = WIRE_EVENT_OFFSET + WIRE_EVENT_SIZE;
constexpr size_t WIRE_FIELDS_SIZE = WIRE_NAME_SIZE + WIRE_EVENT_SIZE;
constexpr size_t WIRE_PACKET_MAX = WIRE_TEXT_OFFSET + TOVIX_PAYLOAD_MAX;

static_assert(sizeof(wire_header) == 16);
static_assert(WIRE_TEXT_OFFSET == 400);
static_assert(offsetof(tovix_event, source) == 0);
static_assert(offsetof(tovix_event, event) == WIRE_NAME_SIZE);
static_assert(offsetof(tovix_event, kind) == WIRE_FIELDS_SIZE);

// Client names and event names: 1 to `max` bytes, no blanks or control
// characters, so that every name is one word on a line of text.
inline bool wire_name_valid(const char *name, size_t max) {
    size_t len = strnlen(name, max + 1);
    if (len == 0 || len > max)
        return false;
    for (size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c <= ' ' || c == 0x7f)
            return false;
    }
    return true;
}

// Checks the structure of a received packet of `len` bytes whose parts may
// lie apart: the header, the two fields and the text.
inline bool wire_packet_valid(const wire_header &hdr, size_t len, const char *name_field,
                              const char *event_field, const char *text) {
    if (hdr.kind < static_cast<uint32_t>(wire_kind::register_name) ||
        hdr.kind > static_cast<uint32_t>(wire_kind::event))
        return false;
    if (hdr.text_len > TOVIX_PAYLOAD_MAX || len != WIRE_TEXT_OFFSET + hdr.text_len)
        return false;
    if (!memchr(name_field, '\0', WIRE_NAME_SIZE) || !memchr(event_field, '\0', WIRE_EVENT_SIZE))
        return false;
    // The receiver's text ends at its NUL: one inside would cut it short.
    return memchr(text, '\0', hdr.text_len) == nullptr;
}

// Copies `text` into a fixed field, NUL-padded. The caller checked its length.
inline void wire_set_field(char *field, size_t size, const char *text) {
    size_t len = text ? strnlen(text, size - 1) : 0;
    memcpy(field, text ? text : "", len);
    memset(field + len, 0, size - len);
}
