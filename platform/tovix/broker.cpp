// tovixd: the message bus broker. Each connection registers one client name,
// subscribes to event names, publishes to the subscribers of a name or sends
// to one client by name. Every message leaves the broker stamped with the
// registered name of its sender.
#include "platform/notify/notify.h"
#include "platform/tovix/policy.h"
#include "platform/tovix/wire.h"
#include "platform/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// Connections served at once; more are closed as they come.
constexpr size_t CLIENTS_MAX = 1024;
// Places of CLIENTS_MAX, connections of one user and of one process, unless
// the command line says otherwise. The reserved places are kept for root
// and for the users the policy names, so that a user who takes all the
// others cannot lock the device's own services out.
constexpr size_t RESERVED_DEFAULT = 64;
constexpr size_t PER_USER_DEFAULT = 256;
constexpr size_t PER_PROCESS_DEFAULT = 64;
// Packets read from one client before the others get their turn.
constexpr int READ_BURST = 64;
// Replies queued for a client that does not read them: its requests are not
// read on until it does.
constexpr size_t REPLIES_MAX = READ_BURST;
// A connection that has not registered its name this long after it was
// accepted is closed, so that idle connections cannot use up the places.
constexpr int64_t REGISTER_TIMEOUT_DEFAULT_MS = 3000;
// A client that has had packets waiting for it this long without taking
// one is not reading and is dropped; one that reads slowly only makes its
// senders wait (busy).
constexpr int64_t STALL_TIMEOUT_DEFAULT_MS = 10000;

// Bytes queued for all clients together, unless --queue-max says otherwise.
// A packet sent to several subscribers counts once for each.
constexpr size_t QUEUE_MAX_DEFAULT = 32u << 20;
// Memory is given back to the system after the queues shrank by this much.
constexpr size_t TRIM_STEP = 4u << 20;

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Every line the broker logs is an error; on the journal's stream it says
// so with its priority ("<3>").
__attribute__((format(printf, 1, 2))) void log_error(const char *format, ...) {
    static const bool journal = journal_stream_is(STDERR_FILENO);
    char line[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    fprintf(stderr, "%stovixd: %s\n", journal ? "<3>" : "", line);
}

using packet = std::shared_ptr<const std::vector<char>>;

// What one sender has waiting in a queue.
struct share {
    size_t packets = 0;
    size_t bytes = 0;
};

struct queued {
    packet p;
    uint64_t from; // the sender's serial
};

struct client {
    unique_fd fd;
    uint64_t serial = 0; // never reused, unlike descriptors and addresses
    std::string name;    // empty until registered
    std::unordered_set<std::string> subscriptions;
    // Replies go before the events waiting beside them, so that a client
    // waiting for one never has to take more than its socket holds first.
    std::deque<packet> replies;
    std::deque<queued> out;
    size_t out_bytes = 0;
    std::unordered_map<uint64_t, share> senders; // of `out`, by sender
    share sent;                                  // this client's packets in all queues together
    int64_t progress_at = 0;                     // when its socket last took a queued packet
    int64_t register_by = 0;                     // the registration deadline, while unregistered
    uid_t uid = static_cast<uid_t>(-1);          // the peer's user; -1 when it is not known
    pid_t pid = 0;                               // the peer's process; 0 when it is not known
    bool dead = false;
};

struct limits {
    size_t queue_max = QUEUE_MAX_DEFAULT;
    size_t reserved = RESERVED_DEFAULT;
    size_t per_user = PER_USER_DEFAULT;
    size_t per_process = PER_PROCESS_DEFAULT;
    int64_t register_ms = REGISTER_TIMEOUT_DEFAULT_MS;
    int64_t stall_ms = STALL_TIMEOUT_DEFAULT_MS;
};

struct broker {
    std::string path;
    ino_t socket_ino = 0;
    unique_fd listener;
    unique_fd signals;
    // Held open so that, out of descriptors, the broker can still take a
    // pending connection off the backlog and close it.
    unique_fd spare;
    bool refusing = false; // connections are being refused; logged once

    std::vector<std::unique_ptr<client>> clients;
    std::unordered_map<std::string, client *> names;
    std::unordered_map<uint64_t, client *> serials;
    std::unordered_map<uid_t, size_t> per_user;
    std::unordered_map<pid_t, size_t> per_process;
    uint64_t next_serial = 1;
    std::vector<char> rx;

    name_policy policy;
    limits lim;
    size_t queued = 0;         // bytes in every client's queue together
    size_t queued_peak = 0;    // the most since memory was last given back
    service_watchdog watchdog; // the service manager's, when it keeps one
};

const char *client_label(const client &c) {
    return c.name.empty() ? "(unregistered)" : c.name.c_str();
}

void count_down(std::unordered_map<uid_t, size_t> &counts, uid_t key) {
    auto it = counts.find(key);
    if (it != counts.end() && --it->second == 0)
        counts.erase(it);
}

void count_down(std::unordered_map<pid_t, size_t> &counts, pid_t key) {
    auto it = counts.find(key);
    if (it != counts.end() && --it->second == 0)
        counts.erase(it);
}

// Takes the front of `c`'s queue off every count it is in.
void broker_pop(broker &b, client &c) {
    const queued &q = c.out.front();
    size_t size = q.p->size();
    c.out_bytes -= size;
    b.queued -= size;
    auto it = c.senders.find(q.from);
    if (it != c.senders.end()) {
        it->second.packets--;
        it->second.bytes -= size;
        if (it->second.packets == 0)
            c.senders.erase(it);
    }
    auto sender = b.serials.find(q.from);
    if (sender != b.serials.end()) {
        sender->second->sent.packets--;
        sender->second->sent.bytes -= size;
    }
    c.out.pop_front();
}

void broker_drop(broker &b, client &c, const char *reason) {
    if (c.dead)
        return;
    if (reason)
        log_error("dropping client %s: %s", client_label(c), reason);
    c.dead = true;
    if (!c.name.empty())
        b.names.erase(c.name);
    while (!c.out.empty())
        broker_pop(b, c);
    c.replies.clear();
    b.serials.erase(c.serial);
    count_down(b.per_user, c.uid);
    count_down(b.per_process, c.pid);
}

enum class send_result { sent, full, failed };

send_result broker_send(client &c, const std::vector<char> &p) {
    for (;;) {
        ssize_t n = send(c.fd.get(), p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return send_result::sent;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return send_result::full;
        return send_result::failed;
    }
}

// Sends what fits now, replies first; the rest waits for POLLOUT.
void broker_flush(broker &b, client &c) {
    while (!c.dead && !c.replies.empty()) {
        send_result r = broker_send(c, *c.replies.front());
        if (r == send_result::full)
            return;
        if (r == send_result::failed) {
            broker_drop(b, c, nullptr);
            return;
        }
        c.replies.pop_front();
        c.progress_at = now_ms();
    }
    while (!c.dead && !c.out.empty()) {
        send_result r = broker_send(c, *c.out.front().p);
        if (r == send_result::full)
            return;
        if (r == send_result::failed) {
            broker_drop(b, c, nullptr);
            return;
        }
        broker_pop(b, c);
        c.progress_at = now_ms();
    }
}

bool waiting(const client &c) {
    return !c.replies.empty() || !c.out.empty();
}

// Whether `size` more bytes from `sender` fit `c`'s queue and the broker's.
// Past half of a limit, only a sender with little queued there yet may add:
// one flooding sender, or several, cannot take the room that the others'
// messages need.
bool broker_has_room(const broker &b, const client &c, const client &sender, size_t size) {
    size_t total = b.queued + size;
    if (total > b.lim.queue_max)
        return false;
    if (total > b.lim.queue_max / 2 && sender.sent.bytes + size > b.lim.queue_max / 16)
        return false;
    size_t packets = c.out.size() + 1;
    size_t bytes = c.out_bytes + size;
    if (packets > WIRE_QUEUE_MAX_PACKETS || bytes > WIRE_QUEUE_MAX_BYTES)
        return false;
    if (packets <= WIRE_QUEUE_MAX_PACKETS / 2 && bytes <= WIRE_QUEUE_MAX_BYTES / 2)
        return true;
    auto it = c.senders.find(sender.serial);
    if (it == c.senders.end())
        return true;
    return it->second.packets < WIRE_QUEUE_MAX_PACKETS / 16 &&
           it->second.bytes + size <= WIRE_QUEUE_MAX_BYTES / 16;
}

// False when `c` is gone, or is dropped now because its socket failed. The
// caller made sure that the packet has room.
bool broker_enqueue(broker &b, client &c, client &sender, const packet &p) {
    if (c.dead)
        return false;
    // Queued only when the socket is full: what it takes at once costs no queue.
    if (!waiting(c)) {
        send_result r = broker_send(c, *p);
        if (r == send_result::sent)
            return true;
        if (r == send_result::failed) {
            broker_drop(b, c, nullptr);
            return false;
        }
        c.progress_at = now_ms();
    }
    size_t size = p->size();
    c.out.push_back({p, sender.serial});
    c.out_bytes += size;
    share &from = c.senders[sender.serial];
    from.packets++;
    from.bytes += size;
    sender.sent.packets++;
    sender.sent.bytes += size;
    b.queued += size;
    b.queued_peak = std::max(b.queued_peak, b.queued);
    return true;
}

// Freed packets go back to the heap, where the C library keeps them; once
// the queues have shrunk by a good amount since the last time, the free
// pages go back to the system.
void broker_give_back(broker &b) {
    if (b.queued_peak < b.queued + TRIM_STEP)
        return;
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    b.queued_peak = b.queued;
}

packet make_packet(wire_kind kind, uint32_t seq, int32_t status, const char *name,
                   const char *event, const char *text, uint32_t text_len) {
    auto p = std::make_shared<std::vector<char>>(WIRE_TEXT_OFFSET + text_len);
    wire_header hdr{static_cast<uint32_t>(kind), seq, status, text_len};
    memcpy(p->data(), &hdr, sizeof(hdr));
    wire_set_field(p->data() + WIRE_NAME_OFFSET, WIRE_NAME_SIZE, name);
    wire_set_field(p->data() + WIRE_EVENT_OFFSET, WIRE_EVENT_SIZE, event);
    if (text_len)
        memcpy(p->data() + WIRE_TEXT_OFFSET, text, text_len);
    return p;
}

// Replies are not capped like events: the client's requests are not read
// while REPLIES_MAX of them wait.
void broker_reply(broker &b, client &c, uint32_t seq, wire_status status) {
    packet p = make_packet(wire_kind::reply, seq, static_cast<int32_t>(status), nullptr, nullptr,
                           nullptr, 0);
    if (c.dead)
        return;
    if (c.replies.empty()) {
        send_result r = broker_send(c, *p);
        if (r == send_result::sent)
            return;
        if (r == send_result::failed) {
            broker_drop(b, c, nullptr);
            return;
        }
        if (c.out.empty())
            c.progress_at = now_ms();
    }
    c.replies.push_back(std::move(p));
}

wire_status broker_register(broker &b, client &c, const char *name) {
    if (!c.name.empty() || !wire_name_valid(name, TOVIX_NAME_MAX))
        return wire_status::bad_request;
    if (!b.policy.allows(name, c.uid)) {
        log_error("refusing %s to uid %ld: reserved by the policy", name, static_cast<long>(c.uid));
        return wire_status::not_allowed;
    }
    if (b.names.count(name))
        return wire_status::name_taken;
    c.name = name;
    b.names.emplace(c.name, &c);
    return wire_status::ok;
}

wire_status broker_subscribe(client &c, const char *event) {
    if (!wire_name_valid(event, TOVIX_EVENT_MAX))
        return wire_status::bad_request;
    if (c.subscriptions.size() >= WIRE_SUBSCRIPTIONS_MAX && !c.subscriptions.count(event))
        return wire_status::too_many;
    c.subscriptions.emplace(event);
    return wire_status::ok;
}

bool subscribed(const client &c, const char *event) {
    return !c.dead && !c.name.empty() && c.subscriptions.count(event);
}

// Every subscriber gets the event, or none does (busy): a sender that is
// told to try again must not send twice to those who had room.
wire_status broker_publish(broker &b, client &sender, const char *event, const char *text,
                           uint32_t text_len) {
    if (!wire_name_valid(event, TOVIX_EVENT_MAX))
        return wire_status::bad_request;
    size_t size = WIRE_TEXT_OFFSET + text_len;
    size_t receivers = 0;
    for (const auto &c : b.clients) {
        if (!subscribed(*c, event))
            continue;
        if (!broker_has_room(b, *c, sender, size))
            return wire_status::busy;
        receivers++;
    }
    // Each copy counts: together they must fit the broker's limit too.
    if (receivers > 1 && b.queued + size * receivers > b.lim.queue_max)
        return wire_status::busy;
    packet p = make_packet(wire_kind::event, 0, static_cast<int32_t>(wire_delivery::published),
                           sender.name.c_str(), event, text, text_len);
    // Index loop: a drop inside enqueue never changes the vector itself.
    for (size_t i = 0; i < b.clients.size(); i++) {
        client &c = *b.clients[i];
        if (subscribed(c, event))
            broker_enqueue(b, c, sender, p);
    }
    return wire_status::ok;
}

wire_status broker_send_to(broker &b, client &sender, const char *dest, const char *event,
                           const char *text, uint32_t text_len) {
    if (!wire_name_valid(dest, TOVIX_NAME_MAX) || !wire_name_valid(event, TOVIX_EVENT_MAX))
        return wire_status::bad_request;
    auto it = b.names.find(dest);
    if (it == b.names.end())
        return wire_status::no_client;
    if (!broker_has_room(b, *it->second, sender, WIRE_TEXT_OFFSET + text_len))
        return wire_status::busy;
    // A destination whose socket failed never gets it: the sender must hear so.
    if (!broker_enqueue(b, *it->second, sender,
                        make_packet(wire_kind::event, 0,
                                    static_cast<int32_t>(wire_delivery::directed),
                                    sender.name.c_str(), event, text, text_len)))
        return wire_status::no_client;
    return wire_status::ok;
}

void broker_handle_packet(broker &b, client &c, size_t len) {
    wire_header hdr;
    if (len < sizeof(hdr)) {
        broker_drop(b, c, "truncated packet");
        return;
    }
    memcpy(&hdr, b.rx.data(), sizeof(hdr));
    const char *name = b.rx.data() + WIRE_NAME_OFFSET;
    const char *event = b.rx.data() + WIRE_EVENT_OFFSET;
    const char *text = b.rx.data() + WIRE_TEXT_OFFSET;
    if (!wire_packet_valid(hdr, len, name, event, text)) {
        broker_drop(b, c, "malformed packet");
        return;
    }

    auto kind = static_cast<wire_kind>(hdr.kind);
    if (kind == wire_kind::reply || kind == wire_kind::event) {
        broker_drop(b, c, "unexpected packet");
        return;
    }
    wire_status status = wire_status::not_registered;
    if (kind == wire_kind::register_name)
        status = broker_register(b, c, name);
    else if (c.name.empty())
        status = wire_status::not_registered;
    else if (kind == wire_kind::subscribe)
        status = broker_subscribe(c, event);
    else if (kind == wire_kind::publish)
        status = broker_publish(b, c, event, text, hdr.text_len);
    else if (kind == wire_kind::send_to)
        status = broker_send_to(b, c, name, event, text, hdr.text_len);
    broker_reply(b, c, hdr.seq, status);
}

void broker_read(broker &b, client &c) {
    for (int i = 0; i < READ_BURST && !c.dead && c.replies.size() < REPLIES_MAX; i++) {
        iovec iov{b.rx.data(), b.rx.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = recvmsg(c.fd.get(), &msg, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            broker_drop(b, c, nullptr);
            return;
        }
        if (msg.msg_flags & MSG_TRUNC) {
            broker_drop(b, c, "oversized packet");
            return;
        }
        broker_handle_packet(b, c, static_cast<size_t>(n));
    }
}

unique_fd open_spare() {
    return unique_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// One line for a run of refused connections, not one for each.
void broker_refuse(broker &b, const char *why) {
    if (!b.refusing)
        log_error("refusing new connections: %s", why);
    b.refusing = true;
}

// Out of descriptors: gives up the spare for as long as it takes to accept
// one pending connection and close it, so that the listener does not stay
// readable and the poll loop does not spin. True when one was taken.
bool broker_shed(broker &b) {
    b.spare.reset();
    // The temporary closes the connection as soon as it is taken.
    bool taken = static_cast<bool>(unique_fd(accept4(b.listener.get(), nullptr, nullptr, 0)));
    b.spare = open_spare();
    return taken;
}

// Whether a peer of `uid` may take a reserved place: root, and the users
// the policy lists for a name.
bool may_use_reserve(const broker &b, uid_t uid) {
    return uid == 0 || b.policy.lists(uid);
}

// The reason a new connection of this peer is refused; none when it fits.
const char *broker_refusal(const broker &b, const client &c) {
    if (b.clients.size() >= CLIENTS_MAX)
        return "too many clients";
    if (b.clients.size() >= CLIENTS_MAX - std::min(b.lim.reserved, CLIENTS_MAX) &&
        !may_use_reserve(b, c.uid))
        return "too many clients; the places left are reserved";
    auto user = b.per_user.find(c.uid);
    if (c.uid != 0 && user != b.per_user.end() && user->second >= b.lim.per_user)
        return "too many clients of one user";
    auto process = b.per_process.find(c.pid);
    if (c.pid != 0 && process != b.per_process.end() && process->second >= b.lim.per_process)
        return "too many clients of one process";
    return nullptr;
}

void broker_accept(broker &b) {
    if (!b.spare)
        b.spare = open_spare();
    for (;;) {
        unique_fd conn(accept4(b.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!conn) {
            int err = errno;
            if (err == EINTR)
                continue;
            if (err == EAGAIN || err == EWOULDBLOCK)
                return;
            broker_refuse(b, strerror(err));
            if ((err == EMFILE || err == ENFILE) && b.spare && broker_shed(b))
                continue;
            return;
        }
        auto c = std::make_unique<client>();
        c->fd = std::move(conn);
        // The user and process that connected, as the kernel recorded them.
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (getsockopt(c->fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
            len == sizeof(cred)) {
            c->uid = cred.uid;
            c->pid = cred.pid;
        }
        if (const char *why = broker_refusal(b, *c)) {
            broker_refuse(b, why);
            continue;
        }
        b.refusing = false;
        c->serial = b.next_serial++;
        c->register_by = now_ms() + b.lim.register_ms;
        b.per_user[c->uid]++;
        b.per_process[c->pid]++;
        b.serials.emplace(c->serial, c.get());
        b.clients.push_back(std::move(c));
    }
}

// Closes the connections whose time to register is up and the clients that
// took nothing of what waits for them in time; the poll time-out until the
// next such deadline, -1 when there is none.
int broker_expire(broker &b) {
    int64_t now = now_ms();
    int64_t next = -1;
    size_t expired = 0;
    auto deadline = [&](int64_t at) { next = next < 0 ? at : std::min(next, at); };
    for (auto &c : b.clients) {
        if (c->dead)
            continue;
        if (waiting(*c)) {
            int64_t stall_at = c->progress_at + b.lim.stall_ms;
            if (stall_at <= now) {
                broker_drop(b, *c, "not reading");
                continue;
            }
            deadline(stall_at);
        }
        if (!c->name.empty())
            continue;
        if (c->register_by <= now) {
            broker_drop(b, *c, nullptr);
            expired++;
        } else {
            deadline(c->register_by);
        }
    }
    if (expired)
        log_error("closed %zu connection(s) that did not register within %lld ms", expired,
                  static_cast<long long>(b.lim.register_ms));
    if (next < 0)
        return -1;
    return static_cast<int>(std::min<int64_t>(next - now, INT32_MAX));
}

void broker_sweep(broker &b) {
    std::erase_if(b.clients, [](const std::unique_ptr<client> &c) { return c->dead; });
}

// Runs until SIGINT or SIGTERM; 0 then, 1 when polling fails.
int broker_run(broker &b) {
    std::vector<pollfd> fds;
    std::vector<client *> polled;
    for (;;) {
        int timeout = broker_expire(b);
        // Each pass pings the watchdog when due and waits no longer than
        // until the next ping: a loop that hangs is restarted.
        int64_t ping = b.watchdog.tick(now_ms());
        if (ping >= 0 && (timeout < 0 || ping < timeout))
            timeout = static_cast<int>(ping);
        broker_sweep(b);
        fds.clear();
        polled.clear();
        fds.push_back({b.signals.get(), POLLIN, 0});
        fds.push_back({b.listener.get(), POLLIN, 0});
        for (auto &c : b.clients) {
            short events = c->replies.size() < REPLIES_MAX ? POLLIN : 0;
            if (waiting(*c))
                events |= POLLOUT;
            fds.push_back({c->fd.get(), events, 0});
            polled.push_back(c.get());
        }
        if (poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            log_error("poll: %s", strerror(errno));
            return 1;
        }
        if (fds[0].revents)
            return 0;
        for (size_t i = 0; i < polled.size(); i++) {
            client &c = *polled[i];
            short revents = fds[i + 2].revents;
            // A peer that hung up fails the send, and so goes.
            if (revents & (POLLOUT | POLLHUP | POLLERR))
                broker_flush(b, c);
            if (revents & (POLLIN | POLLHUP | POLLERR))
                broker_read(b, c);
        }
        // Dropped clients go first: their descriptors and places are free.
        broker_sweep(b);
        broker_give_back(b);
        if (fds[1].revents & POLLIN)
            broker_accept(b);
    }
}

// A socket file left by a broker that died is removed; a live broker's
// socket, or any other kind of file, is left alone.
int broker_clear_stale(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : (log_error("%s: %s", path.c_str(), strerror(errno)), -1);
    if (!S_ISSOCK(st.st_mode)) {
        log_error("%s exists and is not a socket", path.c_str());
        return -1;
    }
    unique_fd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (probe && connect(probe.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
        log_error("%s: another broker is listening", path.c_str());
        return -1;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        log_error("can't remove %s: %s", path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

// Binds under a temporary name and renames into place once listening, so
// that the path never names a socket that refuses connections.
int broker_listen(broker &b) {
    std::string tmp = b.path + ".new." + std::to_string(getpid());
    sockaddr_un addr{};
    if (tmp.size() >= sizeof(addr.sun_path)) {
        log_error("socket path too long: %s", b.path.c_str());
        return -1;
    }
    if (broker_clear_stale(b.path) != 0)
        return -1;
    b.listener.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!b.listener) {
        log_error("socket: %s", strerror(errno));
        return -1;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, tmp.c_str(), tmp.size() + 1);
    unlink(tmp.c_str());
    if (bind(b.listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        log_error("can't bind %s: %s", tmp.c_str(), strerror(errno));
        return -1;
    }
    struct stat st;
    if (listen(b.listener.get(), SOMAXCONN) != 0 || stat(tmp.c_str(), &st) != 0 ||
        rename(tmp.c_str(), b.path.c_str()) != 0) {
        log_error("can't listen on %s: %s", b.path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    b.socket_ino = st.st_ino;
    return 0;
}

// Removes the socket file if it is still ours.
void broker_unlink(const broker &b) {
    struct stat st;
    if (lstat(b.path.c_str(), &st) == 0 && st.st_ino == b.socket_ino)
        unlink(b.path.c_str());
}

int broker_signals(broker &b) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        log_error("sigprocmask: %s", strerror(errno));
        return -1;
    }
    b.signals.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!b.signals) {
        log_error("signalfd: %s", strerror(errno));
        return -1;
    }
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

void usage() {
    fprintf(stderr,
            "usage: tovixd [--socket PATH] [--queue-max BYTES] [--policy FILE]\n"
            "              [--register-timeout MS] [--stall-timeout MS]\n"
            "              [--reserved-clients N] [--user-clients N] [--process-clients N]\n");
}

// A decimal number from `min` to `max`; false for anything else.
bool parse_count(const char *text, unsigned long long min, unsigned long long max,
                 unsigned long long *out) {
    if (!*text || *text < '0' || *text > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno || *end || value < min || value > max)
        return false;
    *out = value;
    return true;
}

template <typename T>
bool parse_into(const char *text, unsigned long long min, unsigned long long max, T *out) {
    unsigned long long value = 0;
    if (!parse_count(text, min, max, &value))
        return false;
    *out = static_cast<T>(value);
    return true;
}

struct settings {
    const char *path = nullptr;
    limits lim;
    const char *policy = nullptr; // given by the user, who wants it to exist
};

// A time-out of a day at most: longer is a mistake, and it fits poll's int.
constexpr unsigned long long TIMEOUT_MAX_MS = 86400000;

bool parse_option(int opt, settings *out) {
    limits &lim = out->lim;
    switch (opt) {
    case 's':
        out->path = optarg;
        return *optarg != '\0';
    case 'q':
        return parse_into(optarg, WIRE_PACKET_MAX, SIZE_MAX, &lim.queue_max);
    case 'p':
        out->policy = optarg;
        return *optarg != '\0';
    case 'r':
        return parse_into(optarg, 1, TIMEOUT_MAX_MS, &lim.register_ms);
    case 't':
        return parse_into(optarg, 1, TIMEOUT_MAX_MS, &lim.stall_ms);
    case 'R':
        return parse_into(optarg, 0, CLIENTS_MAX, &lim.reserved);
    case 'u':
        return parse_into(optarg, 1, CLIENTS_MAX, &lim.per_user);
    case 'P':
        return parse_into(optarg, 1, CLIENTS_MAX, &lim.per_process);
    }
    return false;
}

// 0 to run; -1 after --help, which exits with 0; 2 for a bad command line.
int parse_command_line(int argc, char **argv, settings *out) {
    static const option options[] = {
        {"socket", required_argument, nullptr, 's'},
        {"queue-max", required_argument, nullptr, 'q'},
        {"policy", required_argument, nullptr, 'p'},
        {"register-timeout", required_argument, nullptr, 'r'},
        {"stall-timeout", required_argument, nullptr, 't'},
        {"reserved-clients", required_argument, nullptr, 'R'},
        {"user-clients", required_argument, nullptr, 'u'},
        {"process-clients", required_argument, nullptr, 'P'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    for (int opt; (opt = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        if (opt == 'h') {
            usage();
            return -1;
        }
        if (!parse_option(opt, out)) {
            usage();
            return 2;
        }
    }
    if (optind != argc) {
        usage();
        return 2;
    }
    if (!out->path)
        out->path = wire_socket_path();
    const char *env = getenv("TOVIX_POLICY");
    if (!out->policy && env && *env)
        out->policy = env;
    return 0;
}

// Without a policy every name is first come; one that was asked for by name
// must be there, and no broken policy is ever ignored.
int broker_load_policy(broker &b, const char *asked) {
    std::string reason;
    switch (policy_read(asked ? asked : POLICY_DEFAULT_PATH, &b.policy, &reason)) {
    case policy_status::loaded:
        return 0;
    case policy_status::absent:
        if (!asked)
            return 0;
        reason = std::string(asked) + ": no such file";
        break;
    case policy_status::failed:
        break;
    }
    log_error("policy %s", reason.c_str());
    return -1;
}

} // namespace

int main(int argc, char **argv) {
    settings set;
    if (int status = parse_command_line(argc, argv, &set))
        return status < 0 ? 0 : status;

    broker b;
    b.path = set.path;
    b.lim = set.lim;
    b.rx.resize(WIRE_PACKET_MAX + 1);
    b.spare = open_spare();
    if (!b.spare) {
        log_error("can't open /dev/null: %s", strerror(errno));
        return 1;
    }
    if (broker_load_policy(b, set.policy) != 0 || broker_signals(b) != 0 || broker_listen(b) != 0)
        return 1;
    // Clients may connect from now on; a service manager starts them now.
    if (notify_ready() != 0)
        log_error("can't tell the service manager that the bus is ready: %s", strerror(errno));
    b.watchdog = service_watchdog::from_environment();
    int status = broker_run(b);
    broker_unlink(b);
    return status;
}
