// The client library against the real broker.
#include "platform/tovix/tests/bus_fixture.h"

#include "platform/tovix/wire.h"
#include "platform/unique_fd.h"

#include <errno.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <cstring>
#include <vector>

namespace {

// A connection that speaks the wire protocol by hand, to send what the
// library never would.
class raw_conn {
  public:
    explicit raw_conn(const std::string &path) {
        fd_.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (connect(fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
            fd_.reset();
    }

    static std::vector<char> packet(wire_kind kind, const char *name, const char *event,
                                    const std::string &text) {
        std::vector<char> p(WIRE_TEXT_OFFSET + text.size());
        wire_header hdr{static_cast<uint32_t>(kind), 7, 0, static_cast<uint32_t>(text.size())};
        memcpy(p.data(), &hdr, sizeof(hdr));
        wire_set_field(p.data() + WIRE_NAME_OFFSET, WIRE_NAME_SIZE, name);
        wire_set_field(p.data() + WIRE_EVENT_OFFSET, WIRE_EVENT_SIZE, event);
        memcpy(p.data() + WIRE_TEXT_OFFSET, text.data(), text.size());
        return p;
    }

    bool send_packet(const std::vector<char> &p) {
        return send(fd_.get(), p.data(), p.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(p.size());
    }

    // The status of the next reply; -1 when none came.
    int reply_status() {
        std::vector<char> buf(WIRE_PACKET_MAX + 1);
        if (!readable(fd_.get(), 5000))
            return -1;
        ssize_t n = recv(fd_.get(), buf.data(), buf.size(), 0);
        wire_header hdr;
        if (n < static_cast<ssize_t>(sizeof(hdr)))
            return -1;
        memcpy(&hdr, buf.data(), sizeof(hdr));
        return hdr.kind == static_cast<uint32_t>(wire_kind::reply) ? hdr.status : -1;
    }

    // True once the broker has closed this connection.
    bool closed_by_broker() {
        char buf[WIRE_PACKET_MAX + 1];
        for (int i = 0; i < 100 && readable(fd_.get(), 5000); i++) {
            if (recv(fd_.get(), buf, sizeof(buf), 0) <= 0)
                return true;
        }
        return false;
    }

    // True when the broker has closed this connection already; never waits.
    bool closed_now() {
        char buf[WIRE_PACKET_MAX + 1];
        return readable(fd_.get()) && recv(fd_.get(), buf, sizeof(buf), MSG_DONTWAIT) == 0;
    }

    int fd() const { return fd_.get(); }

  private:
    unique_fd fd_;
};

std::vector<char> with_header(std::vector<char> p, uint32_t kind, uint32_t text_len) {
    wire_header hdr;
    memcpy(&hdr, p.data(), sizeof(hdr));
    hdr.kind = kind;
    hdr.text_len = text_len;
    memcpy(p.data(), &hdr, sizeof(hdr));
    return p;
}

TEST_F(BusTest, SourceIsStampedWithTheSendersRegisteredName) {
    client_ptr alice = connect("alice");
    client_ptr bob = connect("bob");
    ASSERT_TRUE(alice && bob);
    ASSERT_EQ(tovix_client_subscribe(bob.get(), "ev"), 0);

    ASSERT_EQ(tovix_client_put_string(alice.get(), "ev", "from %s", "alice"), 0);
    auto got = next_event(bob.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->source, "alice");
    EXPECT_EQ(got->payload, "from alice");

    // A hand-made packet that names someone else in its name field.
    raw_conn mallory(socket_path);
    ASSERT_TRUE(mallory.send_packet(raw_conn::packet(wire_kind::register_name, "mallory", "", "")));
    ASSERT_EQ(mallory.reply_status(), 0);
    ASSERT_TRUE(mallory.send_packet(raw_conn::packet(wire_kind::publish, "alice", "ev", "forged")));
    ASSERT_EQ(mallory.reply_status(), 0);
    got = next_event(bob.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->source, "mallory");
    EXPECT_EQ(got->payload, "forged");
}

TEST_F(BusTest, TakenNameIsRefusedUntilItsHolderLeaves) {
    client_ptr first = connect("com.ostrivel.trelmo");
    ASSERT_TRUE(first);
    errno = 0;
    EXPECT_FALSE(connect("com.ostrivel.trelmo"));
    EXPECT_EQ(errno, EADDRINUSE);

    first.reset();
    client_ptr again;
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return (again = connect("com.ostrivel.trelmo")) != nullptr; }));
}

TEST_F(BusTest, PublishReachesSubscribersAndDirectedMessagesReachTheirClient) {
    client_ptr sender = connect("sender");
    client_ptr sub = connect("sub");
    client_ptr other = connect("other");
    ASSERT_TRUE(sender && sub && other);
    ASSERT_EQ(tovix_client_subscribe(sub.get(), "wanted"), 0);

    // Delivery is in order, so a message sent first and not seen first was not delivered.
    ASSERT_EQ(tovix_client_put_string(sender.get(), "unwanted", "x"), 0);
    ASSERT_EQ(tovix_client_put_string(sender.get(), "wanted", "1"), 0);
    auto got = next_event(sub.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->event, "wanted");
    EXPECT_EQ(got->payload, "1");

    // `other` subscribed to nothing, yet gets what is sent to it by name.
    ASSERT_EQ(tovix_client_put_string_to(sender.get(), "other", "query", "{}"), 0);
    got = next_event(other.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->source, "sender");
    EXPECT_EQ(got->event, "query");
    EXPECT_EQ(got->payload, "{}");

    // ... and nobody else does.
    ASSERT_EQ(tovix_client_put_string(sender.get(), "wanted", "2"), 0);
    got = next_event(sub.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "2");

    errno = 0;
    EXPECT_NE(tovix_client_put_string_to(sender.get(), "com.ostrivel.wireless-event",
                                         "com.ostrivel.wireless-eventquery.interfaces", "{}"),
              0);
    EXPECT_EQ(errno, ESRCH);

    // No destination is an error, never a publication to the subscribers.
    for (const char *dest : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(dest ? "empty" : "null");
        errno = 0;
        EXPECT_NE(tovix_client_put_string_to(sender.get(), dest, "wanted", "to nobody"), 0);
        EXPECT_EQ(errno, EINVAL);
    }
    ASSERT_EQ(tovix_client_put_string(sender.get(), "wanted", "3"), 0);
    got = next_event(sub.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "3");
}

TEST_F(BusTest, RecordLayoutAndSizeRule) {
    client_ptr sender = connect("com.ostrivel.wireless-event");
    client_ptr sub = connect("sub");
    ASSERT_TRUE(sender && sub);
    ASSERT_EQ(tovix_client_subscribe(sub.get(), "com.ostrivel.wireless-event.link"), 0);

    for (const std::string &text :
         {std::string(), std::string("{\"ifname\":\"wl0\"}"), std::string(3000, 'x')}) {
        SCOPED_TRACE(text.size());
        ASSERT_EQ(tovix_client_put_string(sender.get(), "com.ostrivel.wireless-event.link", "%s",
                                          text.c_str()),
                  0);
        tovix_event *ev = nullptr;
        int n = tovix_client_wait_event(sub.get(), &ev, 5000);
        ASSERT_GT(n, 0);
        const char *raw = reinterpret_cast<const char *>(ev);
        uint32_t payload_len;
        memcpy(&payload_len, raw + 388, sizeof(payload_len));
        EXPECT_GE(n, 392);
        EXPECT_EQ(static_cast<uint32_t>(n), 392 + payload_len);
        EXPECT_EQ(payload_len, 4 + text.size() + 1);
        EXPECT_STREQ(raw, "com.ostrivel.wireless-event");
        EXPECT_STREQ(raw + 256, "com.ostrivel.wireless-event.link");
        EXPECT_EQ(std::string(raw + 396), text);
        EXPECT_EQ(raw[396 + text.size()], '\0');
    }
}

TEST_F(BusTest, LimitsAreTheExactMaximaAndLargerIsRefused) {
    const std::string name_max(TOVIX_NAME_MAX, 'n');
    const std::string event_max(TOVIX_EVENT_MAX, 'e');
    const std::string text_max(TOVIX_PAYLOAD_MAX, 't');

    errno = 0;
    EXPECT_FALSE(connect(name_max + "n"));
    EXPECT_EQ(errno, EMSGSIZE);
    client_ptr big = connect(name_max);
    client_ptr sub = connect("sub");
    ASSERT_TRUE(big && sub);

    EXPECT_NE(tovix_client_subscribe(sub.get(), (event_max + "e").c_str()), 0);
    ASSERT_EQ(tovix_client_subscribe(sub.get(), event_max.c_str()), 0);
    EXPECT_NE(tovix_client_put_string(big.get(), (event_max + "e").c_str(), "x"), 0);
    EXPECT_NE(tovix_client_put_string(big.get(), event_max.c_str(), "%s%s", text_max.c_str(), "t"),
              0);
    EXPECT_NE(tovix_client_put_string_to(big.get(), (name_max + "n").c_str(), "ev", "x"), 0);
    EXPECT_NE(tovix_client_put_string_to(big.get(), "sub", event_max.c_str(), "%s%s",
                                         text_max.c_str(), "t"),
              0);

    // Nothing refused went out, so the first two events are these, uncut.
    ASSERT_EQ(tovix_client_put_string(big.get(), event_max.c_str(), "%s", text_max.c_str()), 0);
    ASSERT_EQ(
        tovix_client_put_string_to(big.get(), "sub", event_max.c_str(), "%s", text_max.c_str()), 0);
    for (int i = 0; i < 2; i++) {
        auto got = next_event(sub.get());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->source, name_max);
        EXPECT_EQ(got->event, event_max);
        EXPECT_EQ(got->payload, text_max);
        EXPECT_EQ(got->size, 392 + 4 + TOVIX_PAYLOAD_MAX + 1);
    }
}

TEST_F(BusTest, DescriptorIsReadableExactlyWhileAnEventWaits) {
    client_ptr self = connect("self");
    client_ptr peer = connect("peer");
    ASSERT_TRUE(self && peer);
    ASSERT_EQ(tovix_client_subscribe(self.get(), "ev"), 0);
    EXPECT_FALSE(readable(tovix_client_fd(self.get())));

    ASSERT_EQ(tovix_client_put_string(peer.get(), "ev", "1"), 0);
    EXPECT_TRUE(readable(tovix_client_fd(self.get()), 5000));
    auto got = next_event(self.get(), 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "1");
    EXPECT_FALSE(readable(tovix_client_fd(self.get())));

    // Its own message reaches it while it waits for the broker's answer:
    // the event is kept and the descriptor must say so at once.
    ASSERT_EQ(tovix_client_put_string(self.get(), "ev", "2"), 0);
    EXPECT_TRUE(readable(tovix_client_fd(self.get())));
    ASSERT_EQ(tovix_client_put_string(peer.get(), "ev", "3"), 0);

    got = next_event(self.get(), 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "2");
    EXPECT_TRUE(readable(tovix_client_fd(self.get()), 5000));
    got = next_event(self.get(), 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "3");

    EXPECT_FALSE(readable(tovix_client_fd(self.get())));
    tovix_event *ev = nullptr;
    EXPECT_EQ(tovix_client_wait_event(self.get(), &ev, 0), 0);
}

struct malformed_case {
    const char *what;
    std::vector<char> bytes;
};

TEST_F(BusTest, MalformedPacketDropsThatClientOnly) {
    const auto good = raw_conn::packet(wire_kind::publish, "", "ev", "text");
    std::vector<char> no_nul_name = good;
    memset(no_nul_name.data() + WIRE_NAME_OFFSET, 'a', WIRE_NAME_SIZE);
    std::vector<char> nul_in_text = good;
    nul_in_text[WIRE_TEXT_OFFSET + 1] = '\0';
    std::vector<char> huge(WIRE_PACKET_MAX + 10, 'z');
    const malformed_case cases[] = {
        {"shorter than a header", {1, 2, 3}},
        {"shorter than the fields", std::vector<char>(good.begin(), good.begin() + 100)},
        {"length does not match", with_header(good, 3, 5)},
        {"longer than the largest packet", with_header(huge, 3, TOVIX_PAYLOAD_MAX)},
        {"unknown kind", with_header(good, 99, 4)},
        {"event kind from a client", with_header(good, 6, 4)},
        {"name without its NUL", no_nul_name},
        {"NUL inside the text", nul_in_text},
    };

    client_ptr sender = connect("sender");
    client_ptr sub = connect("sub");
    ASSERT_TRUE(sender && sub);
    ASSERT_EQ(tovix_client_subscribe(sub.get(), "ev"), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        raw_conn raw(socket_path);
        ASSERT_TRUE(raw.send_packet(raw_conn::packet(wire_kind::register_name, "raw", "", "")));
        ASSERT_EQ(raw.reply_status(), 0);
        // A big packet may not fit the socket's buffer; what matters is the
        // broker's answer to what does arrive.
        raw.send_packet(c.bytes);
        EXPECT_TRUE(raw.closed_by_broker());

        ASSERT_EQ(tovix_client_put_string(sender.get(), "ev", "%s", c.what), 0);
        auto got = next_event(sub.get());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->payload, c.what);
    }
    EXPECT_TRUE(broker->running());
}

// Sends `text` under "flood" until the broker pushes back; how many went.
int publish_until_busy(tovix_client *sender, const std::string &text, int most) {
    int sent = 0;
    errno = 0;
    while (sent < most && tovix_client_put_string(sender, "flood", "%s", text.c_str()) == 0)
        sent++;
    return sent;
}

TEST_F(BusTest, ReaderThatStopsPushesBackOnSendersAndIsDroppedOnlyAfterTheStallTime) {
    stop_broker();
    start_broker({"--stall-timeout", "1500"});
    client_ptr slow = connect("slow");
    client_ptr sender = connect("sender");
    client_ptr sub = connect("sub");
    ASSERT_TRUE(slow && sender && sub);
    ASSERT_EQ(tovix_client_subscribe(slow.get(), "flood"), 0);
    ASSERT_EQ(tovix_client_subscribe(sub.get(), "after"), 0);

    // Far more than the socket buffer and the broker's queue for one client:
    // the sender is told to wait, and the reader stays.
    const std::string text(TOVIX_PAYLOAD_MAX, 'f');
    int sent = publish_until_busy(sender.get(), text, 400);
    EXPECT_LT(sent, 400);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(broker->err().find("dropping"), std::string::npos) << broker->err();

    ASSERT_EQ(tovix_client_put_string(sender.get(), "after", "still served"), 0);
    auto got = next_event(sub.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "still served");

    // Nothing taken for the stall time: not reading, and dropped.
    ASSERT_TRUE(testsupport::wait_until([&] {
        return broker->err().find("dropping client slow: not reading") != std::string::npos;
    })) << broker->err();
    EXPECT_EQ(tovix_client_put_string(sender.get(), "flood", "%s", text.c_str()), 0);

    // What reached the slow client before the drop is whole; then it ends.
    int events = 0;
    tovix_event *ev = nullptr;
    int n;
    while ((n = tovix_client_wait_event(slow.get(), &ev, 5000)) > 0 && events <= sent) {
        EXPECT_EQ(ev->text_len, TOVIX_PAYLOAD_MAX);
        events++;
    }
    EXPECT_LT(n, 0);
    EXPECT_LE(events, sent);
}

TEST_F(BusTest, ReaderIsNeverDroppedForFloodingSendersAndGetsEveryAcceptedEvent) {
    // A short stall time: a reader that reads at all must still stay.
    stop_broker();
    start_broker({"--stall-timeout", "1000"});
    client_ptr reader = connect("reader");
    ASSERT_TRUE(reader);
    ASSERT_EQ(tovix_client_subscribe(reader.get(), "flood"), 0);

    // Four senders of 64 KiB events for a bounded time, against a reader
    // that takes one event every millisecond.
    constexpr int senders = 4;
    const std::string text(TOVIX_PAYLOAD_MAX, 'x');
    std::vector<int> accepted(senders), pushed_back(senders);
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    for (int i = 0; i < senders; i++) {
        threads.emplace_back([&, i] {
            client_ptr c(tovix_client_create(("flooder-" + std::to_string(i)).c_str()));
            if (!c)
                return;
            for (int n = 0; n < 20000 && !stop; n++) {
                if (tovix_client_put_string(c.get(), "flood", "%s", text.c_str()) == 0)
                    accepted[i]++;
                else if (errno == EAGAIN)
                    pushed_back[i]++;
                else
                    break;
            }
        });
    }
    int got = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        tovix_event *ev = nullptr;
        int n = tovix_client_wait_event(reader.get(), &ev, 100);
        ASSERT_GE(n, 0) << "the reader lost its connection: " << broker->err();
        if (n > 0)
            got++;
        usleep(1000);
    }
    stop = true;
    for (std::thread &t : threads)
        t.join();
    int total = 0, refused = 0;
    for (int i = 0; i < senders; i++) {
        total += accepted[i];
        refused += pushed_back[i];
    }
    EXPECT_GT(refused, 0) << "the flood never filled the reader's queue";
    // Every accepted event arrives; none is lost, the connection stays.
    while (got < total) {
        auto ev = next_event(reader.get(), 5000);
        ASSERT_TRUE(ev) << got << " of " << total;
        got++;
    }
    EXPECT_EQ(got, total);
    EXPECT_EQ(broker->err().find("dropping"), std::string::npos) << broker->err();
}

TEST_F(BusTest, SubscriptionsPerClientAreCapped) {
    client_ptr sub = connect("sub");
    client_ptr sender = connect("sender");
    ASSERT_TRUE(sub && sender);
    for (size_t i = 0; i < WIRE_SUBSCRIPTIONS_MAX; i++)
        ASSERT_EQ(tovix_client_subscribe(sub.get(), ("ev" + std::to_string(i)).c_str()), 0) << i;
    errno = 0;
    EXPECT_NE(tovix_client_subscribe(sub.get(), "one-more"), 0);
    EXPECT_EQ(errno, ENOSPC);

    // The refusal costs nothing that was held, and grants nothing.
    ASSERT_EQ(tovix_client_put_string(sender.get(), "one-more", "not subscribed"), 0);
    ASSERT_EQ(tovix_client_put_string(sender.get(), "ev0", "first"), 0);
    ASSERT_EQ(tovix_client_put_string(sender.get(), "ev255", "last"), 0);
    for (const char *want : {"first", "last"}) {
        auto got = next_event(sub.get());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->payload, want);
    }

    // At the cap the broker still takes a name the client already holds.
    raw_conn raw(socket_path);
    ASSERT_TRUE(raw.send_packet(raw_conn::packet(wire_kind::register_name, "raw", "", "")));
    ASSERT_EQ(raw.reply_status(), 0);
    for (size_t i = 0; i < WIRE_SUBSCRIPTIONS_MAX; i++) {
        ASSERT_TRUE(raw.send_packet(
            raw_conn::packet(wire_kind::subscribe, "", ("ev" + std::to_string(i)).c_str(), "")));
        ASSERT_EQ(raw.reply_status(), 0) << i;
    }
    ASSERT_TRUE(raw.send_packet(raw_conn::packet(wire_kind::subscribe, "", "one-more", "")));
    EXPECT_EQ(raw.reply_status(), static_cast<int>(wire_status::too_many));
    ASSERT_TRUE(raw.send_packet(raw_conn::packet(wire_kind::subscribe, "", "ev7", "")));
    EXPECT_EQ(raw.reply_status(), 0);
}

TEST_F(BusTest, SendToAFullReceiverIsPushedBackAndLeavesRoomForOtherSenders) {
    raw_conn sink(socket_path); // registers and reads only when the test says
    ASSERT_TRUE(sink.send_packet(raw_conn::packet(wire_kind::register_name, "sink", "", "")));
    ASSERT_EQ(sink.reply_status(), 0);
    client_ptr flooder = connect("flooder");
    client_ptr other = connect("other");
    ASSERT_TRUE(flooder && other);

    const std::string text(TOVIX_PAYLOAD_MAX, 's');
    int sent = 0;
    errno = 0;
    while (sent < 400 &&
           tovix_client_put_string_to(flooder.get(), "sink", "flood", "%s", text.c_str()) == 0)
        sent++;
    ASSERT_LT(sent, 400) << "the sink's queue never filled";
    EXPECT_GT(sent, 0);
    EXPECT_EQ(errno, EAGAIN);

    // The flooder took half the queue; another sender still has room, past
    // the half too.
    EXPECT_EQ(tovix_client_put_string_to(other.get(), "sink", "large", "%s", text.c_str()), 0);
    EXPECT_EQ(tovix_client_put_string_to(other.get(), "sink", "small", "from other"), 0);

    // Once the sink reads, the flooder is served again; nothing was dropped.
    std::vector<char> buf(WIRE_PACKET_MAX + 1);
    for (int i = 0; i < 8; i++) {
        ASSERT_TRUE(readable(sink.fd(), 5000)) << i;
        ASSERT_EQ(recv(sink.fd(), buf.data(), buf.size(), 0), WIRE_PACKET_MAX) << i;
    }
    EXPECT_TRUE(testsupport::wait_until([&] {
        return tovix_client_put_string_to(flooder.get(), "sink", "flood", "%s", text.c_str()) == 0;
    }));
    EXPECT_EQ(broker->err().find("dropping"), std::string::npos) << broker->err();
}

TEST_F(BusTest, PastTheBrokersQueueCapSendersArePushedBackAndNoReceiverIsDropped) {
    stop_broker();
    start_broker({"--queue-max", std::to_string(4u << 20)});
    // Three clients that do not read yet; the socket takes a few packets of
    // each, the broker queues the rest.
    std::map<std::string, std::unique_ptr<raw_conn>> sinks;
    for (const char *name : {"a", "b"}) {
        sinks[name] = std::make_unique<raw_conn>(socket_path);
        ASSERT_TRUE(
            sinks[name]->send_packet(raw_conn::packet(wire_kind::register_name, name, "", "")));
        ASSERT_EQ(sinks[name]->reply_status(), 0);
    }
    client_ptr flooder = connect("flooder");
    client_ptr other = connect("other");
    ASSERT_TRUE(flooder && other);

    // One sender fills up to half the broker's cap, whatever receivers it uses.
    const std::string text(TOVIX_PAYLOAD_MAX, 'q');
    int to_a = 0;
    errno = 0;
    while (to_a < 200 &&
           tovix_client_put_string_to(flooder.get(), "a", "flood", "%s", text.c_str()) == 0)
        to_a++;
    EXPECT_LT(to_a, 200);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_NE(tovix_client_put_string_to(flooder.get(), "b", "flood", "%s", text.c_str()), 0);
    EXPECT_EQ(errno, EAGAIN);

    // Another sender is served, up to the cap, then pushed back as well.
    int to_b = 0;
    while (to_b < 200 &&
           tovix_client_put_string_to(other.get(), "b", "flood", "%s", text.c_str()) == 0)
        to_b++;
    EXPECT_GT(to_b, 0);
    EXPECT_LT(to_b, 200);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(broker->err().find("dropping"), std::string::npos) << broker->err();

    // Every message accepted arrives; then a is served again.
    std::vector<char> buf(WIRE_PACKET_MAX + 1);
    for (auto &[name, sink] : sinks) {
        int want = name == "a" ? to_a : to_b;
        for (int i = 0; i < want; i++) {
            ASSERT_TRUE(readable(sink->fd(), 5000)) << name << i;
            ASSERT_EQ(recv(sink->fd(), buf.data(), buf.size(), 0), WIRE_PACKET_MAX) << name << i;
        }
    }
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return tovix_client_put_string_to(flooder.get(), "a", "after", "served") == 0; }));
    ASSERT_TRUE(readable(sinks["a"]->fd(), 5000));
    ASSERT_EQ(recv(sinks["a"]->fd(), buf.data(), buf.size(), 0), WIRE_TEXT_OFFSET + 6);
    EXPECT_STREQ(buf.data() + WIRE_EVENT_OFFSET, "after");
}

// A sink that never reads: the socket takes what it holds, then the broker
// queues. One sender alone fills half the queue; past half, each other
// sender may add exactly a sixteenth, until the queue holds exactly its cap.
TEST_F(BusTest, QueueOfOneClientTakesExactlyItsCapInMessages) {
    raw_conn sink(socket_path);
    ASSERT_TRUE(sink.send_packet(raw_conn::packet(wire_kind::register_name, "sink", "", "")));
    ASSERT_EQ(sink.reply_status(), 0);
    auto send_until_busy = [](tovix_client *c, size_t most) {
        size_t sent = 0;
        errno = 0;
        while (sent < most && tovix_client_put_string_to(c, "sink", "m", "x") == 0)
            sent++;
        return sent;
    };
    client_ptr heavy = connect("heavy");
    ASSERT_TRUE(heavy);
    size_t first = send_until_busy(heavy.get(), 4 * WIRE_QUEUE_MAX_PACKETS);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GT(first, WIRE_QUEUE_MAX_PACKETS / 2);
    EXPECT_LT(first, WIRE_QUEUE_MAX_PACKETS);

    constexpr size_t share = WIRE_QUEUE_MAX_PACKETS / 16;
    constexpr size_t fitting = (WIRE_QUEUE_MAX_PACKETS / 2) / share;
    for (size_t i = 0; i <= fitting; i++) {
        SCOPED_TRACE("light sender " + std::to_string(i));
        client_ptr light = connect("light-" + std::to_string(i));
        ASSERT_TRUE(light);
        size_t want = i < fitting ? share : 0;
        EXPECT_EQ(send_until_busy(light.get(), share + 1), want);
        EXPECT_EQ(errno, EAGAIN);
    }
    EXPECT_EQ(broker->err().find("dropping"), std::string::npos) << broker->err();
}

TEST_F(BusTest, IdleUnregisteredConnectionIsClosedOnTimeOnAQuietBroker) {
    stop_broker();
    start_broker({"--register-timeout", "200"});
    // Nothing else happens on the broker: only its own deadline can close it.
    raw_conn idle(socket_path);
    ASSERT_GE(idle.fd(), 0);
    EXPECT_TRUE(idle.closed_by_broker());
    EXPECT_TRUE(testsupport::wait_until([&] {
        return broker->err().find("closed 1 connection(s) that did not register within 200 ms") !=
               std::string::npos;
    })) << broker->err();

    // One that registered in time stays.
    raw_conn registered(socket_path);
    ASSERT_TRUE(
        registered.send_packet(raw_conn::packet(wire_kind::register_name, "prompt", "", "")));
    ASSERT_EQ(registered.reply_status(), 0);
    EXPECT_FALSE(readable(registered.fd(), 600));
}

struct flood_case {
    const char *what;
    size_t text_len;
};

TEST_F(BusTest, FloodWhileARequestWaitsCostsNeitherTheRequestNorTheConnection) {
    const flood_case cases[] = {
        {"bytes", TOVIX_PAYLOAD_MAX},
        {"events", 0},
    };
    client_ptr sender = connect("sender");
    client_ptr late = connect("late"); // has nothing queued: room for it
    ASSERT_TRUE(sender && late);
    for (const flood_case &fc : cases) {
        SCOPED_TRACE(fc.what);
        const std::string name = std::string("flooded-") + fc.what;
        client_ptr self = connect(name);
        ASSERT_TRUE(self);
        ASSERT_EQ(tovix_client_subscribe(self.get(), "flood"), 0);
        ASSERT_EQ(tovix_client_subscribe(self.get(), "after"), 0);
        // As much as the broker takes for it: its queue and its socket.
        const std::string text(fc.text_len, 'f');
        int sent = publish_until_busy(sender.get(), text, 2 * WIRE_QUEUE_MAX_PACKETS);
        ASSERT_LT(sent, 2 * static_cast<int>(WIRE_QUEUE_MAX_PACKETS));
        ASSERT_EQ(errno, EAGAIN);

        // The flood reaches it while it waits for the answer to its own
        // request, which is answered all the same.
        EXPECT_EQ(tovix_client_put_string(self.get(), "other", "x"), 0);
        ASSERT_EQ(tovix_client_put_string(late.get(), "after", "served"), 0);

        // Every event is handed out whole, in order, and the connection stays.
        for (int i = 0; i < sent; i++) {
            auto got = next_event(self.get());
            ASSERT_TRUE(got) << i << " of " << sent;
            ASSERT_EQ(got->event, "flood");
            ASSERT_EQ(got->payload.size(), fc.text_len);
        }
        auto got = next_event(self.get());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->event, "after");
        EXPECT_EQ(got->payload, "served");
    }
    EXPECT_EQ(broker->err().find("dropping"), std::string::npos) << broker->err();
}

TEST_F(BusTest, ClientThatLeavesTooManyEventsUnreadSendsAgainOnceItReads) {
    client_ptr sender = connect("sender");
    client_ptr self = connect("self");
    ASSERT_TRUE(sender && self);
    ASSERT_EQ(tovix_client_subscribe(self.get(), "flood"), 0);
    // Each send of its own takes in what its socket holds; it reads none.
    bool held_back = false;
    for (int round = 0; round < 4000 && !held_back; round++) {
        publish_until_busy(sender.get(), "", 4 * WIRE_QUEUE_MAX_PACKETS);
        if (tovix_client_put_string(self.get(), "other", "x") != 0) {
            ASSERT_EQ(errno, EAGAIN) << round;
            held_back = true;
        }
    }
    ASSERT_TRUE(held_back);

    // Nothing was lost: reading some lets it send, on the same connection.
    size_t read = 0;
    int sent = -1;
    while (read < 4 * WIRE_QUEUE_MAX_PACKETS &&
           (sent = tovix_client_put_string(self.get(), "other", "x")) != 0) {
        ASSERT_TRUE(next_event(self.get())) << read;
        read++;
    }
    EXPECT_EQ(sent, 0);
    EXPECT_GT(read, 0u);
    EXPECT_EQ(broker->err().find("dropping"), std::string::npos) << broker->err();
}

// Resumes a stopped broker however the test ends.
struct resume_on_exit {
    testsupport::Process &broker;
    ~resume_on_exit() { broker.signal(SIGCONT); }
};

TEST_F(BusTest, StoppedBrokerFailsRequestsAndKeepsTheConnection) {
    client_ptr self = connect("self");
    client_ptr peer = connect("peer");
    ASSERT_TRUE(self && peer);
    ASSERT_EQ(tovix_client_subscribe(self.get(), "ev"), 0);
    const int fd = tovix_client_fd(self.get());
    broker->signal(SIGSTOP);
    resume_on_exit resume{*broker};

    // The first request waits for its answer a bounded time; while it is
    // unanswered, the next ones fail at once and send nothing.
    errno = 0;
    EXPECT_NE(tovix_client_put_string_to(self.get(), "peer", "ev", "sent while stopped"), 0);
    EXPECT_EQ(errno, ETIMEDOUT);
    errno = 0;
    EXPECT_NE(tovix_client_put_string_to(self.get(), "peer", "ev", "never sent"), 0);
    EXPECT_EQ(errno, ETIMEDOUT);
    errno = 0;
    EXPECT_NE(tovix_client_put_string(self.get(), "ev", "never sent"), 0);
    EXPECT_EQ(errno, ETIMEDOUT);
    errno = 0;
    EXPECT_NE(tovix_client_subscribe(self.get(), "other"), 0);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(tovix_client_fd(self.get()), fd);
    EXPECT_FALSE(readable(fd));
    tovix_event *ev = nullptr;
    EXPECT_EQ(tovix_client_wait_event(self.get(), &ev, 0), 0);

    // Nor can a newcomer register.
    errno = 0;
    EXPECT_FALSE(connect("newcomer"));
    EXPECT_EQ(errno, ETIMEDOUT);

    // Resumed, the broker serves the request that timed out. Its late answer
    // makes the descriptor readable once and is taken as no event.
    broker->signal(SIGCONT);
    ASSERT_TRUE(readable(fd, 5000));
    EXPECT_EQ(tovix_client_wait_event(self.get(), &ev, 0), 0);
    EXPECT_FALSE(readable(fd));

    // The connection and the name are as before, and requests are answered.
    ASSERT_EQ(tovix_client_put_string(self.get(), "ev", "after"), 0);
    auto got = next_event(self.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "after");
    ASSERT_EQ(tovix_client_put_string_to(self.get(), "peer", "ev", "last"), 0);
    for (const char *want : {"sent while stopped", "last"}) {
        got = next_event(peer.get());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->payload, want);
    }
    errno = 0;
    EXPECT_FALSE(connect("self"));
    EXPECT_EQ(errno, EADDRINUSE);
    // The newcomer's abandoned try is served late too, and then let go.
    EXPECT_TRUE(testsupport::wait_until([&] { return connect("newcomer") != nullptr; }));
}

TEST_F(BusTest, RequestsBeforeRegistrationAreRefused) {
    raw_conn raw(socket_path);
    ASSERT_TRUE(raw.send_packet(raw_conn::packet(wire_kind::publish, "", "ev", "x")));
    EXPECT_EQ(raw.reply_status(), static_cast<int>(wire_status::not_registered));
    ASSERT_TRUE(raw.send_packet(raw_conn::packet(wire_kind::register_name, "with blank", "", "")));
    EXPECT_EQ(raw.reply_status(), static_cast<int>(wire_status::bad_request));
}

TEST_F(BusTest, ClientReconnectsAfterBrokerRestart) {
    client_ptr sub = connect("com.ostrivel.trelmo");
    ASSERT_TRUE(sub);
    ASSERT_EQ(tovix_client_subscribe(sub.get(), "com.ostrivel.wireless-event.link"), 0);

    stop_broker();
    // The loss shows as one readable descriptor and one failed read.
    ASSERT_TRUE(readable(tovix_client_fd(sub.get()), 5000));
    tovix_event *ev = nullptr;
    EXPECT_LT(tovix_client_wait_event(sub.get(), &ev, 0), 0);
    EXPECT_FALSE(readable(tovix_client_fd(sub.get())));
    EXPECT_NE(tovix_client_put_string(sub.get(), "x", "while away"), 0);
    EXPECT_NE(tovix_client_put_string_to(sub.get(), "y", "x", "while away"), 0);

    start_broker();
    EXPECT_TRUE(testsupport::wait_until([&] {
        tovix_client_fd(sub.get());
        return tovix_client_put_string(sub.get(), "probe", "back") == 0;
    }));
    EXPECT_FALSE(connect("com.ostrivel.trelmo")) << "the name is registered again";

    client_ptr sender = connect("com.ostrivel.wireless-event");
    ASSERT_TRUE(sender);
    ASSERT_EQ(tovix_client_put_string(sender.get(), "com.ostrivel.wireless-event.link", "{}"), 0);
    EXPECT_TRUE(readable(tovix_client_fd(sub.get()), 5000));
    auto got = next_event(sub.get(), 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->source, "com.ostrivel.wireless-event");
    EXPECT_EQ(got->payload, "{}");
}

TEST_F(BusTest, RefusedRegistrationAfterRestartIsTriedAgainLater) {
    client_ptr self = connect("com.ostrivel.trelmo");
    ASSERT_TRUE(self);
    ASSERT_EQ(tovix_client_subscribe(self.get(), "com.ostrivel.wireless-event.link"), 0);

    stop_broker();
    ASSERT_TRUE(readable(tovix_client_fd(self.get()), 5000));
    tovix_event *ev = nullptr;
    EXPECT_LT(tovix_client_wait_event(self.get(), &ev, 0), 0);

    // Another client takes the name while this one is away.
    start_broker();
    client_ptr impostor = connect("com.ostrivel.trelmo");
    ASSERT_TRUE(impostor);
    EXPECT_FALSE(readable(tovix_client_fd(self.get())));
    errno = 0;
    EXPECT_NE(tovix_client_put_string(self.get(), "probe", "refused"), 0);
    EXPECT_EQ(errno, ENOTCONN);

    impostor.reset();
    EXPECT_TRUE(testsupport::wait_until([&] {
        tovix_client_fd(self.get());
        return tovix_client_put_string(self.get(), "probe", "back") == 0;
    }));
    EXPECT_FALSE(connect("com.ostrivel.trelmo")) << "the name is registered again";

    client_ptr sender = connect("com.ostrivel.wireless-event");
    ASSERT_TRUE(sender);
    ASSERT_EQ(tovix_client_put_string(sender.get(), "com.ostrivel.wireless-event.link", "{}"), 0);
    auto got = next_event(self.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->source, "com.ostrivel.wireless-event");
    EXPECT_EQ(got->payload, "{}");
}

size_t lines_of(const std::string &text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Connections beyond what the broker can hold: it closes them as they come,
// logs that once, and serves clients again once there is room.
class CrowdTest : public BusTest {
  protected:
    void SetUp() override { setenv("TOVIX_SOCKET", socket_path.c_str(), 1); }

    // In a cross build Process names the emulator in TRELMO_EMULATOR.
    void start_limited_broker(const std::string &nofile,
                              const std::vector<std::string> &options = {}) {
        std::vector<std::string> argv{
            "/bin/sh",
            "-c",
            "ulimit -n " + nofile + " && exec $TRELMO_EMULATOR \"$0\" \"$@\"",
            TOVIXD_PATH,
            "--socket",
            socket_path};
        argv.insert(argv.end(), options.begin(), options.end());
        broker = std::make_unique<testsupport::Process>(argv, std::map<std::string, std::string>{},
                                                        dir.path());
        ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::file_exists(socket_path); }))
            << broker->err();
    }

    // Without the caps per user and process: this test's one process is the crowd.
    void start_uncapped_broker(const std::string &nofile) {
        start_limited_broker(nofile, {"--user-clients", "1024", "--process-clients", "1024"});
    }

    // Registered ones send their name at once (the reply is not awaited), so
    // that only the broker's cap can close them.
    void open_crowd(size_t n, bool registered) {
        for (size_t i = 0; i < n; i++) {
            crowd.push_back(std::make_unique<raw_conn>(socket_path));
            ASSERT_GE(crowd.back()->fd(), 0) << i;
            if (registered) {
                const std::string name = "crowd-" + std::to_string(i);
                crowd.back()->send_packet(
                    raw_conn::packet(wire_kind::register_name, name.c_str(), "", ""));
            }
        }
    }

    // Room for `n` connections in this process and in the broker.
    void raise_descriptor_limit(rlim_t n) {
        rlimit lim;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
        if (lim.rlim_max < n)
            GTEST_SKIP() << "needs a descriptor limit of " << n << ", the hard limit is "
                         << lim.rlim_max;
        lim.rlim_cur = n;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }

    // Waits until at least `n` of the crowd were closed by the broker.
    std::vector<size_t> wait_closed(size_t n) {
        std::vector<bool> closed(crowd.size());
        std::vector<size_t> which;
        testsupport::wait_until([&] {
            for (size_t i = 0; i < crowd.size(); i++) {
                if (!closed[i] && crowd[i]->closed_now()) {
                    closed[i] = true;
                    which.push_back(i);
                }
            }
            return which.size() >= n;
        });
        std::sort(which.begin(), which.end());
        return which;
    }

    void expect_served_again() {
        client_ptr sub, sender;
        EXPECT_TRUE(testsupport::wait_until([&] { return (sub = connect("sub")) != nullptr; }));
        sender = connect("sender");
        ASSERT_TRUE(sub && sender);
        ASSERT_EQ(tovix_client_subscribe(sub.get(), "ev"), 0);
        ASSERT_EQ(tovix_client_put_string(sender.get(), "ev", "served"), 0);
        auto got = next_event(sub.get());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->payload, "served");
    }

    std::vector<std::unique_ptr<raw_conn>> crowd;
};

TEST_F(CrowdTest, OutOfDescriptorsTheBrokerShedsConnectionsWithoutSpinning) {
    constexpr size_t limit = 32, extra = 64;
    ASSERT_NO_FATAL_FAILURE(start_limited_broker(std::to_string(limit)));
    ASSERT_NO_FATAL_FAILURE(open_crowd(limit + extra, false));
    EXPECT_GE(wait_closed(extra).size(), extra) << broker->err();
    crowd.clear();
    expect_served_again();

    std::string err = broker->err();
    EXPECT_LT(lines_of(err), 50u) << err.substr(0, 2000);
    EXPECT_NE(err.find("refusing new connections: Too many open files"), std::string::npos) << err;
    EXPECT_TRUE(broker->running());
}

TEST_F(CrowdTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
    constexpr size_t cap = 1024, extra = 8;
    // Room for the crowd on both sides, the broker's above its cap.
    raise_descriptor_limit(4096);
    if (IsSkipped())
        return;
    ASSERT_NO_FATAL_FAILURE(start_uncapped_broker("4096"));
    ASSERT_NO_FATAL_FAILURE(open_crowd(cap + extra, true));

    // The backlog is taken in order: the last ones are those closed.
    std::vector<size_t> closed = wait_closed(extra);
    std::vector<size_t> last;
    for (size_t i = cap; i < cap + extra; i++)
        last.push_back(i);
    EXPECT_EQ(closed, last);
    EXPECT_FALSE(connect("one-too-many"));

    crowd.resize(cap - 2); // room for the two clients below
    expect_served_again();
    std::string err = broker->err();
    EXPECT_EQ(lines_of(err), 1u) << err;
    EXPECT_NE(err.find("refusing new connections: too many clients"), std::string::npos) << err;
}

TEST_F(CrowdTest, ConnectionsThatNeverRegisterAreClosedAndTheNameCanBeTaken) {
    constexpr size_t idle = 1100; // more than the broker serves at once
    ASSERT_NO_FATAL_FAILURE(raise_descriptor_limit(4096));
    if (IsSkipped())
        return;
    ASSERT_NO_FATAL_FAILURE(start_uncapped_broker("4096"));
    client_ptr early = connect("early");
    ASSERT_TRUE(early);
    ASSERT_EQ(tovix_client_subscribe(early.get(), "ev"), 0);
    ASSERT_NO_FATAL_FAILURE(open_crowd(idle, false));

    // Refused while the idle ones hold every place, taken once they are closed.
    client_ptr trelmo;
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return (trelmo = connect("com.ostrivel.trelmo")) != nullptr; },
        std::chrono::seconds(60)))
        << broker->err();
    EXPECT_EQ(wait_closed(idle).size(), idle);
    EXPECT_NE(broker->err().find("that did not register within 3000 ms"), std::string::npos)
        << broker->err();

    // A client that registered before them is served all along.
    ASSERT_TRUE(trelmo);
    ASSERT_EQ(tovix_client_put_string(trelmo.get(), "ev", "still here"), 0);
    auto got = next_event(early.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "still here");
}

// The errno with which a client of user `uid` is refused `name`; 0 when it
// gets the name. Other users than the test's own run in a child process.
int register_as(uid_t uid, const std::string &name) {
    if (uid == geteuid()) {
        errno = 0;
        client_ptr c(tovix_client_create(name.c_str()));
        return c ? 0 : errno;
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            _exit(250);
        errno = 0;
        tovix_client *c = tovix_client_create(name.c_str());
        int err = c ? 0 : errno;
        tovix_client_destroy(c);
        _exit(err >= 0 && err < 250 ? err : 251);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

struct policy_case {
    uid_t uid;
    const char *name;
    int refused; // errno, or 0 when the name is granted
};

TEST_F(BusTest, PolicyReservesNamesToTheirUsers) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run clients as another user";
    constexpr uid_t nobody = 65534;
    const std::string policy = dir.file("policy");
    testsupport::write_file(policy, "# reserved to root\n"
                                    "com.ostrivel.trelmo root\n"
                                    "  com.ostrivel.wireless-event\t0  \n"
                                    "\n"
                                    "com.example.nobodys 65534\n"
                                    "com.example.shared nobody\n"
                                    "com.example.shared root\n");
    ASSERT_EQ(chmod(policy.c_str(), 0644), 0);
    stop_broker();
    start_broker({}, {{"TOVIX_POLICY", policy}});
    // Reachable by the other user too.
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(socket_path.c_str(), 0666), 0);

    const policy_case cases[] = {
        {0, "com.ostrivel.trelmo", 0},
        {nobody, "com.ostrivel.trelmo", EACCES},
        {nobody, "com.ostrivel.wireless-event", EACCES},
        {0, "com.example.nobodys", EACCES},
        {nobody, "com.example.nobodys", 0},
        {nobody, "com.example.shared", 0},
        {nobody, "free.for.all", 0},
    };
    for (const policy_case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " for uid " + std::to_string(c.uid));
        EXPECT_EQ(register_as(c.uid, c.name), c.refused) << broker->err();
    }
    const std::string err = broker->err();
    EXPECT_NE(err.find("refusing com.ostrivel.wireless-event to uid 65534: reserved by the policy"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("refusing com.example.nobodys to uid 0: reserved by the policy"),
              std::string::npos)
        << err;

    // A refused name stays free for its owner.
    client_ptr trelmo = connect("com.ostrivel.trelmo");
    EXPECT_TRUE(trelmo);
}

// Connections held open by a child process running as `uid`: how many the
// broker kept after `n` were opened. The child holds them until finished.
struct crowd_child {
    pid_t pid = -1;
    int kept = -1;
};

crowd_child open_as(uid_t uid, const std::string &path, int n) {
    int report[2];
    crowd_child child;
    if (pipe(report) != 0)
        return child;
    child.pid = fork();
    if (child.pid == 0) {
        if (uid != geteuid() &&
            (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
            _exit(250);
        std::vector<std::unique_ptr<raw_conn>> conns;
        for (int i = 0; i < n; i++) {
            conns.push_back(std::make_unique<raw_conn>(path));
            const std::string name = "peer-" + std::to_string(uid) + "-" + std::to_string(i) + "-" +
                                     std::to_string(getpid());
            conns.back()->send_packet(
                raw_conn::packet(wire_kind::register_name, name.c_str(), "", ""));
        }
        int kept = 0;
        for (auto &c : conns)
            kept += c->reply_status() == 0;
        (void)!write(report[1], &kept, sizeof kept);
        for (;;)
            pause();
    }
    close(report[1]);
    if (child.pid > 0 && read(report[0], &child.kept, sizeof child.kept) != sizeof child.kept)
        child.kept = -1;
    close(report[0]);
    return child;
}

void finish(crowd_child &child) {
    int status = 0;
    if (child.pid > 0 && kill(child.pid, SIGKILL) == 0)
        waitpid(child.pid, &status, 0);
    child.pid = -1;
}

TEST_F(BusTest, ConnectionsAreCappedPerProcessAndPerUserWithPlacesKeptForRootAndThePolicy) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run clients as other users";
    constexpr uid_t nobody = 65534, listed = 65533, other = 65532, unlisted = 65531;
    const std::string policy = dir.file("policy");
    testsupport::write_file(policy, "com.example.listed 65533\n");
    ASSERT_EQ(chmod(policy.c_str(), 0644), 0);
    stop_broker();
    // 1024 places, the last 1004 of them reserved: 20 for everyone.
    start_broker({"--policy", policy, "--process-clients", "6", "--user-clients", "10",
                  "--reserved-clients", "1004"});
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(socket_path.c_str(), 0666), 0);

    // One process of a user: its cap per process.
    crowd_child first = open_as(nobody, socket_path, 8);
    EXPECT_EQ(first.kept, 6) << broker->err();
    // A second process of that user: the rest of the cap per user.
    crowd_child second = open_as(nobody, socket_path, 8);
    EXPECT_EQ(second.kept, 4) << broker->err();
    // Another user has its own cap; then the unreserved places are gone.
    crowd_child third = open_as(other, socket_path, 6);
    EXPECT_EQ(third.kept, 6) << broker->err();
    crowd_child fourth = open_as(other, socket_path, 6);
    EXPECT_EQ(fourth.kept, 4) << broker->err();
    // The reserve: open to a user the policy names and to root, not to others.
    crowd_child late = open_as(unlisted, socket_path, 2);
    EXPECT_EQ(late.kept, 0) << broker->err();
    crowd_child owner = open_as(listed, socket_path, 2);
    EXPECT_EQ(owner.kept, 2) << broker->err();
    client_ptr trelmo = connect("com.ostrivel.trelmo");
    EXPECT_TRUE(trelmo) << broker->err();

    const std::string err = broker->err();
    for (const char *why : {"too many clients of one process", "too many clients of one user",
                            "too many clients; the places left are reserved"})
        EXPECT_NE(err.find(why), std::string::npos) << why << "\n" << err;

    // Places come back as their holders go: 17 of the 20 are taken then.
    finish(first);
    crowd_child again;
    EXPECT_TRUE(testsupport::wait_until([&] {
        finish(again);
        again = open_as(nobody, socket_path, 6);
        return again.kept == 3;
    })) << broker->err();
    for (crowd_child *c : {&second, &third, &fourth, &late, &owner, &again})
        finish(*c);
}

struct bad_policy_case {
    const char *what;
    const char *text; // nullptr: no file
    mode_t mode;
    bool from_env;
    const char *reason;
    bool foreign_owner = false; // owned by another user than the broker's (root only)
};

TEST_F(BusTest, BrokerDoesNotStartWithAPolicyItCannotUse) {
    const std::string policy = dir.file("bad-policy");
    const bad_policy_case cases[] = {
        {"missing, named by option", nullptr, 0, false, "bad-policy: no such file"},
        {"missing, named by environment", nullptr, 0, true, "bad-policy: no such file"},
        {"name without user", "com.x root\ncom.y\n", 0644, false, "line 2: com.y names no user"},
        {"unknown user", "com.x no-such-user-here\n", 0644, false,
         "line 1: no such user: no-such-user-here"},
        {"not a name", "com.\x01x root\n", 0644, false, "line 1: not a client name"},
        {"writable by the group", "com.x root\n", 0664, false, "may be changed by others"},
        {"writable by all", "com.x root\n", 0646, false, "may be changed by others"},
        {"owned by another user", "com.x root\n", 0644, false, "may be changed by others", true},
        // (uid_t)-1 is the kernel's "no user", never a user of a rule.
        {"uid of no user", "com.x 4294967295\n", 0644, false, "line 1: no such user: 4294967295"},
        {"uid past 32 bits", "com.x 4294967296\n", 0644, false, "line 1: no such user: 4294967296"},
    };
    const std::string other = dir.file("other.sock");
    for (const bad_policy_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(policy.c_str());
        if (c.foreign_owner && geteuid() != 0)
            continue; // only root can give a file away
        if (c.text) {
            testsupport::write_file(policy, c.text);
            ASSERT_EQ(chmod(policy.c_str(), c.mode), 0);
            if (c.foreign_owner) {
                ASSERT_EQ(chown(policy.c_str(), 65534, 65534), 0);
            }
        }
        std::vector<std::string> argv{TOVIXD_PATH, "--socket", other};
        std::map<std::string, std::string> env;
        if (c.from_env)
            env["TOVIX_POLICY"] = policy;
        else
            argv.insert(argv.end(), {"--policy", policy});
        testsupport::Process p(argv, env, dir.path());
        EXPECT_EQ(p.wait(), 1);
        EXPECT_NE(p.err().find(c.reason), std::string::npos) << p.err();
        EXPECT_FALSE(testsupport::file_exists(other));
    }
}

// On the journal's stream each line the broker logs begins with the
// priority of an error, <3>; anywhere else it is as it was.
TEST_F(BusTest, BrokerLinesOnTheJournalCarryTheErrorPriority) {
    for (bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "journal" : "elsewhere");
        testsupport::ProcessOptions options;
        options.stderr_is_journal = journal;
        testsupport::Process second({TOVIXD_PATH, "--socket", socket_path},
                                    {{"JOURNAL_STREAM", journal ? "" : "1:1"}}, dir.path(),
                                    options);
        EXPECT_EQ(second.wait(), 1);
        std::string prefix = journal ? "<3>tovixd: " : "tovixd: ";
        EXPECT_EQ(second.err().rfind(prefix, 0), 0u) << second.err();
        EXPECT_NE(second.err().find("another broker"), std::string::npos) << second.err();
    }
}

TEST_F(BusTest, NoBrokerMeansNoClient) {
    stop_broker();
    errno = 0;
    EXPECT_FALSE(connect("alone"));
    EXPECT_NE(errno, 0);
}

TEST_F(BusTest, BrokerReplacesAStaleSocketButNotALiveOne) {
    // A second broker on a live socket refuses and leaves the first serving.
    testsupport::Process second({TOVIXD_PATH, "--socket", socket_path}, {}, dir.path());
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.err().find("another broker"), std::string::npos) << second.err();
    EXPECT_TRUE(connect("still-here"));

    // A socket file that nobody listens on is taken over.
    stop_broker();
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    close(fd);
    ASSERT_TRUE(testsupport::file_exists(socket_path));
    start_broker();
    EXPECT_TRUE(testsupport::wait_until([&] { return connect("again") != nullptr; }));
    stop_broker();
}

TEST_F(BusTest, BrokerArgumentsAndEnvironment) {
    for (const auto &args : {std::vector<std::string>{TOVIXD_PATH, "--bogus"},
                             std::vector<std::string>{TOVIXD_PATH, "extra"},
                             std::vector<std::string>{TOVIXD_PATH, "--socket"},
                             std::vector<std::string>{TOVIXD_PATH, "--socket", ""},
                             std::vector<std::string>{TOVIXD_PATH, "--queue-max", "65535"},
                             std::vector<std::string>{TOVIXD_PATH, "--queue-max", "1M"},
                             std::vector<std::string>{TOVIXD_PATH, "--queue-max", "-1"},
                             std::vector<std::string>{TOVIXD_PATH, "--register-timeout", "0"},
                             std::vector<std::string>{TOVIXD_PATH, "--stall-timeout", "86400001"},
                             std::vector<std::string>{TOVIXD_PATH, "--user-clients", "0"},
                             std::vector<std::string>{TOVIXD_PATH, "--process-clients", "1025"},
                             std::vector<std::string>{TOVIXD_PATH, "--reserved-clients", "x"}}) {
        testsupport::Process p(args, {}, dir.path());
        EXPECT_EQ(p.wait(), 2);
        EXPECT_NE(p.err().find("usage"), std::string::npos);
    }

    std::string other = dir.file("env.sock");
    testsupport::Process from_env({TOVIXD_PATH}, {{"TOVIX_SOCKET", other}}, dir.path());
    EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::file_exists(other); }));
    from_env.signal(SIGINT);
    EXPECT_EQ(from_env.wait(), 0);
    EXPECT_FALSE(testsupport::file_exists(other));
}

} // namespace
