// libtovix-user: the client of the device's message bus.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tovix_client tovix_client;

#define TOVIX_NAME_MAX 255      // longest client name (the record's source)
#define TOVIX_EVENT_MAX 127     // longest event name
#define TOVIX_PAYLOAD_MAX 65536 // longest payload text, without its NUL
#define TOVIX_EVENT_HEADER_SIZE 392

// One event as tovix_client_wait_event hands it over. The size it returns
// is TOVIX_EVENT_HEADER_SIZE + payload_len.
struct tovix_event {
    char source[256];     // 0: registered name of the sender, stamped by the broker
    char event[128];      // 256: event name
    uint32_t kind;        // 384: the client's own
    uint32_t payload_len; // 388: bytes from offset 392 to the end of the record
    uint32_t text_len;    // 392: the client's own: length of payload without its NUL
    char payload[];       // 396: NUL-terminated text
};

// Connects to $TOVIX_SOCKET (default /run/tovix/tovix.sock) and registers `name`.
// NULL when the broker cannot be reached, the name is taken (errno
// EADDRINUSE) or the broker's policy reserves it to other users (EACCES).
tovix_client *tovix_client_create(const char *name);
void tovix_client_destroy(tovix_client *client);

// 0 on success: events named `event` then reach this client.
int tovix_client_subscribe(tovix_client *client, const char *event);

// Readable (POLLIN) exactly while an event waits. Ask anew before every poll:
// after a lost connection this call reconnects.
int tovix_client_fd(tovix_client *client);

// Waits up to timeout_ms (0: not at all) for an event. Returns its size and
// stores its address in *event; 0 when none is ready; negative on error. The
// record stays valid until the next call.
int tovix_client_wait_event(tovix_client *client, struct tovix_event **event, int timeout_ms);

// Requests (create, subscribe, put) wait at most 250 ms without a word from
// the broker, then fail with ETIMEDOUT and keep the connection; until that
// answer comes, further requests fail with ETIMEDOUT at once.
//
// A failed request returns -1 with errno:
//   EAGAIN     nothing was sent: a receiver's queue, or the broker's, has no
//              room now (the broker pushes back on a sender rather than drop
//              a receiver), or this client holds 4096 events or 8 MiB that
//              its caller has not read yet. Read events, try again later.
//   ETIMEDOUT  see above.
//   ESRCH      put_string_to: no client of that name is connected.
//   EACCES, EADDRINUSE, EINVAL, EMSGSIZE, ENOSPC: the request was refused.
//   ENOTCONN   there is no connection now; tovix_client_fd makes one.
//   any other  the connection failed and was closed (ECONNRESET, EPIPE,
//              EPROTO, ENOMEM ...); tovix_client_fd makes a new one, and
//              events sent meanwhile are lost.
// Events that arrive while a request waits for its reply are kept for
// tovix_client_wait_event; they never cost the connection.

// Whether a request that failed with `error` lost the connection, and with
// it the events sent until a new one is made.
static inline int tovix_error_lost_connection(int error) {
    return error != EAGAIN && error != ETIMEDOUT && error != ESRCH && error != EACCES &&
           error != EADDRINUSE && error != EINVAL && error != EMSGSIZE && error != ENOSPC;
}

// Publishes the formatted text under `event` to every subscriber. 0 on success.
int tovix_client_put_string(tovix_client *client, const char *event, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Sends the formatted text to the one client registered as `dest`. 0 on
// success, non-zero when no such client is connected.
int tovix_client_put_string_to(tovix_client *client, const char *dest, const char *event,
                               const char *format, ...) __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}

static_assert(offsetof(tovix_event, source) == 0);
static_assert(offsetof(tovix_event, event) == 256);
static_assert(offsetof(tovix_event, kind) == 384);
static_assert(offsetof(tovix_event, payload_len) == 388);
static_assert(offsetof(tovix_event, text_len) == TOVIX_EVENT_HEADER_SIZE);
static_assert(offsetof(tovix_event, payload) == 396);
#endif
