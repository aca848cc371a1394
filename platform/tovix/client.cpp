#include "platform/tovix.h"

#include "platform/c_ptr.h"
#include "platform/tovix/client.h"
#include "platform/tovix/wire.h"
#include "platform/unique_fd.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// The broker is local and answers at once. A call waits at most this long
// without a packet from it, a quarter of trelmo's default sampling interval,
// then fails with ETIMEDOUT, so that a stopped broker cannot hold the
// caller's loop back. The connection stays: the answer may still come.
constexpr int REQUEST_TIMEOUT_MS = 250;
// After a connection attempt that timed out, the next one is made no sooner.
constexpr int RECONNECT_DELAY_MS = 1000;
constexpr size_t RECORD_MAX = offsetof(tovix_event, payload) + TOVIX_PAYLOAD_MAX + 1;
// Bytes of the record from text_len on: the text_len word, the text, its NUL.
constexpr uint32_t payload_len_of(uint32_t text_len) {
    return sizeof(uint32_t) + text_len + 1;
}
static_assert(TOVIX_EVENT_HEADER_SIZE + payload_len_of(0) == offsetof(tovix_event, payload) + 1);

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left until `deadline` (-1: none) in the form poll takes.
int time_left(int64_t deadline) {
    if (deadline < 0)
        return -1;
    int64_t left = deadline - now_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

// 0 when `name` may be sent; -1 with errno set otherwise.
int check_name(const char *name, size_t max) {
    if (!name) {
        errno = EINVAL;
        return -1;
    }
    if (strnlen(name, max + 1) > max) {
        errno = EMSGSIZE;
        return -1;
    }
    if (!wire_name_valid(name, max)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int status_errno(wire_status status) {
    switch (status) {
    case wire_status::ok:
        return 0;
    case wire_status::name_taken:
        return EADDRINUSE;
    case wire_status::no_client:
        return ESRCH;
    case wire_status::not_registered:
        return ENOTCONN;
    case wire_status::too_many:
        return ENOSPC;
    case wire_status::not_allowed:
        return EACCES;
    case wire_status::busy:
        return EAGAIN;
    case wire_status::bad_request:
        break;
    }
    return EINVAL;
}

} // namespace

struct tovix_client {
    std::string path;
    std::string name;
    std::vector<std::string> subscriptions;
    unique_fd epoll; // what tovix_client_fd hands out: watches sock and wake
    unique_fd wake;  // eventfd, signalled while `queue` holds an event
    unique_fd sock;  // the connection; closed while disconnected
    // Events that arrived while a request waited for its reply, as packets.
    std::deque<std::vector<char>> queue;
    size_t queue_bytes = 0;
    c_ptr<char> record; // the record handed out, RECORD_MAX bytes
    c_ptr<char> tx;     // the packet being sent, WIRE_PACKET_MAX + 1 bytes
    uint32_t seq = 0;
    // A request that timed out and whose reply is still to come. Until it
    // comes, further requests fail at once rather than wait again.
    bool late = false;
    uint32_t late_seq = 0;
    int64_t reconnect_at = 0; // tovix_client_fd connects again from then on
};

namespace {

tovix_event *client_record(tovix_client &c) {
    return reinterpret_cast<tovix_event *>(c.record.get());
}

void client_disconnect(tovix_client &c) {
    if (c.sock)
        epoll_ctl(c.epoll.get(), EPOLL_CTL_DEL, c.sock.get(), nullptr);
    c.sock.reset();
    c.late = false;
}

// Closes the connection after a failure that errno tells, and keeps errno.
int client_fail(tovix_client &c) {
    int saved = errno;
    client_disconnect(c);
    errno = saved;
    return -1;
}

// A reply that arrives after its request timed out, in a packet of `len`
// bytes: true when it is the one awaited, which is then settled.
bool client_settle_late(tovix_client &c, const wire_header &hdr, size_t len) {
    if (!c.late || hdr.kind != static_cast<uint32_t>(wire_kind::reply) || hdr.seq != c.late_seq ||
        hdr.text_len != 0 || len != WIRE_TEXT_OFFSET)
        return false;
    c.late = false;
    return true;
}

void client_set_wake(tovix_client &c, bool on) {
    uint64_t value = 1;
    if (on) {
        (void)!write(c.wake.get(), &value, sizeof(value));
    } else {
        (void)!read(c.wake.get(), &value, sizeof(value));
    }
}

// Completes the record that a packet's fields and text were placed in.
int client_finish_record(tovix_client &c, uint32_t delivery, uint32_t text_len) {
    tovix_event *ev = client_record(c);
    ev->kind = delivery;
    ev->text_len = text_len;
    ev->payload_len = payload_len_of(text_len);
    ev->payload[text_len] = '\0';
    return static_cast<int>(TOVIX_EVENT_HEADER_SIZE + ev->payload_len);
}

int client_pop_queued(tovix_client &c, tovix_event **event) {
    const std::vector<char> &p = c.queue.front();
    wire_header hdr;
    memcpy(&hdr, p.data(), sizeof(hdr));
    memcpy(c.record.get(), p.data() + WIRE_NAME_OFFSET, WIRE_FIELDS_SIZE);
    memcpy(client_record(c)->payload, p.data() + WIRE_TEXT_OFFSET, hdr.text_len);
    int size = client_finish_record(c, static_cast<uint32_t>(hdr.status), hdr.text_len);
    c.queue_bytes -= p.size();
    c.queue.pop_front();
    if (c.queue.empty())
        client_set_wake(c, false);
    *event = client_record(c);
    return size;
}

// Reads one event packet straight into the record. Its size; 0 when none
// is there; -1 when the connection failed or the broker sent nonsense.
int client_recv_event(tovix_client &c) {
    wire_header hdr;
    tovix_event *ev = client_record(c);
    iovec iov[3] = {
        {&hdr, sizeof(hdr)},
        {ev, WIRE_FIELDS_SIZE},
        {ev->payload, TOVIX_PAYLOAD_MAX + 1},
    };
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 3;
    for (;;) {
        ssize_t n = recvmsg(c.sock.get(), &msg, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        if (n == 0)
            errno = ECONNRESET;
        if (n <= 0)
            return -1;
        bool whole = !(msg.msg_flags & MSG_TRUNC) && static_cast<size_t>(n) >= sizeof(hdr);
        // The answer to a request that timed out is taken on the way.
        if (whole && client_settle_late(c, hdr, static_cast<size_t>(n)))
            continue;
        if (!whole || hdr.kind != static_cast<uint32_t>(wire_kind::event) ||
            !wire_packet_valid(hdr, static_cast<size_t>(n), ev->source, ev->event, ev->payload)) {
            errno = EPROTO;
            return -1;
        }
        return client_finish_record(c, static_cast<uint32_t>(hdr.status), hdr.text_len);
    }
}

// Keeps an event that arrived while a request waited for its reply. The
// broker sends a reply before the events it has queued, so no more than the
// socket held come first; what the caller has not read yet bounds the rest
// (client_request).
int client_queue_event(tovix_client &c, const wire_header &peeked) {
    if (peeked.text_len > TOVIX_PAYLOAD_MAX) {
        errno = EPROTO;
        return -1;
    }
    std::vector<char> p;
    try {
        p.resize(WIRE_TEXT_OFFSET + peeked.text_len + 1);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    iovec iov{p.data(), p.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(c.sock.get(), &msg, MSG_DONTWAIT);
    if (n <= 0)
        return -1;
    wire_header hdr;
    memcpy(&hdr, p.data(), sizeof(hdr));
    if ((msg.msg_flags & MSG_TRUNC) ||
        !wire_packet_valid(hdr, static_cast<size_t>(n), p.data() + WIRE_NAME_OFFSET,
                           p.data() + WIRE_EVENT_OFFSET, p.data() + WIRE_TEXT_OFFSET)) {
        errno = EPROTO;
        return -1;
    }
    p.resize(static_cast<size_t>(n));
    try {
        c.queue.push_back(std::move(p));
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    c.queue_bytes += c.queue.back().size();
    if (c.queue.size() == 1)
        client_set_wake(c, true);
    return 0;
}

// Waits for the reply to request `seq`, keeping the events before it, for
// as long as packets keep coming and never `timeout_ms` without one (0: takes
// what is there). The reply's status; -1 with ETIMEDOUT when it did not
// come, -1 with another errno when the connection failed.
int client_await_reply(tovix_client &c, uint32_t seq, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        pollfd pfd{c.sock.get(), POLLIN, 0};
        int r = poll(&pfd, 1, time_left(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            errno = ETIMEDOUT;
        if (r <= 0)
            return -1;

        wire_header hdr;
        ssize_t n = recv(c.sock.get(), &hdr, sizeof(hdr), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n == 0)
            errno = ECONNRESET;
        if (n <= 0)
            return -1;
        if (static_cast<size_t>(n) < sizeof(hdr)) {
            errno = EPROTO;
            return -1;
        }
        // The events before a reply are bounded by what the socket holds, so the wait is too.
        deadline = now_ms() + timeout_ms;
        if (hdr.kind == static_cast<uint32_t>(wire_kind::event)) {
            if (client_queue_event(c, hdr) != 0)
                return -1;
            continue;
        }
        char reply[WIRE_TEXT_OFFSET + 1];
        n = recv(c.sock.get(), reply, sizeof(reply), MSG_DONTWAIT);
        if (n <= 0)
            return -1;
        if (hdr.kind != static_cast<uint32_t>(wire_kind::reply) || hdr.seq != seq ||
            hdr.text_len != 0 ||
            !wire_packet_valid(hdr, static_cast<size_t>(n), reply + WIRE_NAME_OFFSET,
                               reply + WIRE_EVENT_OFFSET, reply + WIRE_TEXT_OFFSET)) {
            errno = EPROTO;
            return -1;
        }
        return hdr.status;
    }
}

// 0 when the packet in tx went out whole; -1 with ETIMEDOUT when the
// socket stayed full for the whole time-out (nothing was sent then).
int client_send_packet(tovix_client &c, size_t len) {
    int64_t deadline = now_ms() + REQUEST_TIMEOUT_MS;
    for (;;) {
        ssize_t n = send(c.sock.get(), c.tx.get(), len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        pollfd pfd{c.sock.get(), POLLOUT, 0};
        int r = poll(&pfd, 1, time_left(deadline));
        if (r == 0)
            errno = ETIMEDOUT;
        if (r == 0 || (r < 0 && errno != EINTR))
            return -1;
    }
}

// 0 when no earlier request waits for its reply any more; -1 with ETIMEDOUT
// while one does, -1 with another errno when the connection failed.
int client_settle(tovix_client &c) {
    if (!c.late)
        return 0;
    if (client_await_reply(c, c.late_seq, 0) < 0)
        return -1;
    c.late = false;
    return 0;
}

// Whether the caller has left so many events unread that no message may be
// sent until it reads some: each send may take in more.
bool client_holds_too_much(const tovix_client &c) {
    return c.queue.size() >= WIRE_QUEUE_MAX_PACKETS || c.queue_bytes >= WIRE_QUEUE_MAX_BYTES;
}

// Sends the request whose fields and text_len bytes of text are in tx and
// waits for its reply. 0 when the broker accepted it; -1 with errno set.
// A time-out keeps the connection (ETIMEDOUT); a failed connection is
// closed, so that tovix_client_fd reconnects.
int client_request(tovix_client &c, wire_kind kind, const char *name, const char *event,
                   uint32_t text_len) {
    if (!c.sock) {
        errno = ENOTCONN;
        return -1;
    }
    if (client_settle(c) != 0)
        return errno == ETIMEDOUT ? -1 : client_fail(c);
    wire_header hdr{static_cast<uint32_t>(kind), ++c.seq, 0, text_len};
    memcpy(c.tx.get(), &hdr, sizeof(hdr));
    wire_set_field(c.tx.get() + WIRE_NAME_OFFSET, WIRE_NAME_SIZE, name);
    wire_set_field(c.tx.get() + WIRE_EVENT_OFFSET, WIRE_EVENT_SIZE, event);

    if (client_send_packet(c, WIRE_TEXT_OFFSET + text_len) != 0)
        return errno == ETIMEDOUT ? -1 : client_fail(c);
    int status = client_await_reply(c, hdr.seq, REQUEST_TIMEOUT_MS);
    if (status < 0 && errno == ETIMEDOUT) {
        c.late = true;
        c.late_seq = hdr.seq;
        return -1;
    }
    if (status < 0)
        return client_fail(c);
    if (status != 0) {
        errno = status_errno(static_cast<wire_status>(status));
        return -1;
    }
    return 0;
}

tovix_connect_fn connect_fn = ::connect;

// Connects, registers the name and restores the subscriptions. Never
// waits for a connection: a broker that is not there fails at once.
int client_connect(tovix_client &c) {
    client_disconnect(c);
    c.sock.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!c.sock)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, c.path.c_str(), c.path.size() + 1);
    if (connect_fn(c.sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        int saved = errno;
        c.sock.reset();
        errno = saved;
        return -1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = c.sock.get();
    if (epoll_ctl(c.epoll.get(), EPOLL_CTL_ADD, c.sock.get(), &ev) != 0) {
        c.sock.reset();
        return -1;
    }
    // A connection that is not registered, or lacks a subscription, is closed:
    // tovix_client_fd then tries again rather than keep a half-made session.
    bool ok = client_request(c, wire_kind::register_name, c.name.c_str(), nullptr, 0) == 0;
    for (size_t i = 0; ok && i < c.subscriptions.size(); i++)
        ok = client_request(c, wire_kind::subscribe, nullptr, c.subscriptions[i].c_str(), 0) == 0;
    if (ok)
        return 0;
    // A broker that takes connections but does not answer is not asked
    // again at once: each try would cost the caller the whole time-out.
    if (errno == ETIMEDOUT)
        c.reconnect_at = now_ms() + RECONNECT_DELAY_MS;
    return client_fail(c);
}

int client_init(tovix_client &c, const char *name) {
    c.path = wire_socket_path();
    c.name = name;
    if (c.path.size() >= sizeof(sockaddr_un::sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Only the record's fixed part is cleared: zeroing all of it would make
    // its 64 KiB resident at once, where a payload touches only what it fills.
    c.record.reset(static_cast<char *>(malloc(RECORD_MAX)));
    if (c.record)
        memset(c.record.get(), 0, offsetof(tovix_event, payload) + 1);
    // One more for the NUL that vsnprintf writes after the longest text.
    c.tx.reset(static_cast<char *>(malloc(WIRE_PACKET_MAX + 1)));
    if (!c.record || !c.tx) {
        errno = ENOMEM;
        return -1;
    }
    c.epoll.reset(epoll_create1(EPOLL_CLOEXEC));
    c.wake.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!c.epoll || !c.wake)
        return -1;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = c.wake.get();
    if (epoll_ctl(c.epoll.get(), EPOLL_CTL_ADD, c.wake.get(), &ev) != 0)
        return -1;
    return client_connect(c);
}

__attribute__((format(printf, 4, 0))) int
client_put(tovix_client *c, const char *dest, const char *event, const char *format, va_list ap) {
    if (!c || !format) {
        errno = EINVAL;
        return -1;
    }
    if (check_name(event, TOVIX_EVENT_MAX) != 0 || (dest && check_name(dest, TOVIX_NAME_MAX) != 0))
        return -1;
    if (!c->sock) {
        errno = ENOTCONN;
        return -1;
    }
    // Only sends wait for the caller: registering and subscribing again after
    // a lost connection must not, and a new connection has no events before them.
    if (client_holds_too_much(*c)) {
        errno = EAGAIN;
        return -1;
    }
    char *text = c->tx.get() + WIRE_TEXT_OFFSET;
    int n = vsnprintf(text, TOVIX_PAYLOAD_MAX + 1, format, ap);
    if (n < 0) {
        errno = EINVAL;
        return -1;
    }
    if (n > TOVIX_PAYLOAD_MAX) {
        errno = EMSGSIZE;
        return -1;
    }
    // A NUL produced by the format (a %c of 0) would end the text early.
    if (memchr(text, '\0', static_cast<size_t>(n))) {
        errno = EINVAL;
        return -1;
    }
    return client_request(*c, dest ? wire_kind::send_to : wire_kind::publish, dest, event,
                          static_cast<uint32_t>(n));
}

} // namespace

extern "C" {

tovix_client *tovix_client_create(const char *name) {
    if (check_name(name, TOVIX_NAME_MAX) != 0)
        return nullptr;
    try {
        auto c = std::make_unique<tovix_client>();
        if (client_init(*c, name) != 0)
            return nullptr;
        return c.release();
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

void tovix_client_destroy(tovix_client *client) {
    delete client;
}

int tovix_client_subscribe(tovix_client *client, const char *event) {
    if (!client) {
        errno = EINVAL;
        return -1;
    }
    if (check_name(event, TOVIX_EVENT_MAX) != 0)
        return -1;
    try {
        for (const std::string &s : client->subscriptions) {
            if (s == event)
                return client->sock ? 0 : (errno = ENOTCONN, -1);
        }
        // Made room for first, so that nothing can fail after the broker agreed.
        client->subscriptions.reserve(client->subscriptions.size() + 1);
        std::string kept(event);
        if (client_request(*client, wire_kind::subscribe, nullptr, event, 0) != 0)
            return -1;
        client->subscriptions.push_back(std::move(kept));
        return 0;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

int tovix_client_fd(tovix_client *client) {
    if (!client) {
        errno = EINVAL;
        return -1;
    }
    if (!client->sock && now_ms() >= client->reconnect_at) {
        try {
            client_connect(*client);
        } catch (...) {
            client_disconnect(*client);
        }
    }
    return client->epoll.get();
}

int tovix_client_wait_event(tovix_client *client, tovix_event **event, int timeout_ms) {
    if (!client || !event) {
        errno = EINVAL;
        return -1;
    }
    if (!client->queue.empty())
        return client_pop_queued(*client, event);
    if (!client->sock) {
        errno = ENOTCONN;
        return -1;
    }
    int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    for (;;) {
        int size = client_recv_event(*client);
        if (size > 0) {
            *event = client_record(*client);
            return size;
        }
        if (size < 0)
            break;
        int left = time_left(deadline);
        if (left == 0)
            return 0;
        pollfd pfd{client->sock.get(), POLLIN, 0};
        if (poll(&pfd, 1, left) < 0 && errno != EINTR)
            break;
    }
    return client_fail(*client);
}

int tovix_client_put_string(tovix_client *client, const char *event, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = client_put(client, nullptr, event, format, ap);
    va_end(ap);
    return r;
}

int tovix_client_put_string_to(tovix_client *client, const char *dest, const char *event,
                               const char *format, ...) {
    // Without a destination client_put would publish to every subscriber.
    if (!dest) {
        errno = EINVAL;
        return -1;
    }
    va_list ap;
    va_start(ap, format);
    int r = client_put(client, dest, event, format, ap);
    va_end(ap);
    return r;
}

} // extern "C"

void tovix_client_set_connect(tovix_connect_fn connect_with) {
    connect_fn = connect_with ? connect_with : ::connect;
}
