// The bus broker's packet handling: packets of any size and content from
// two connections to a real tovixd, which runs in a thread of the target
// (its main, compiled in as tovixd_main) on a socket in a folder of its own
// that goes when the run ends, with a policy of the target's own.
//
// An input is a run of packets separated by PACKET_SEPARATOR, at most
// MAX_PACKETS of them. The first byte of each picks the connection (its low
// bit), the rest is sent as one packet; a connection is made when a packet
// needs it. Each packet is answered before the next is sent: the broker
// replies to every request and drops the client of a packet it refuses. At
// the end both connections are closed and the broker has forgotten them,
// so an input's outcome depends on nothing before it.
//
// Everything the broker sends must be a well-formed reply or event.
#include "fuzz/files.h"
#include "platform/tovix/wire.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

int tovixd_main(int argc, char **argv);

namespace {

constexpr std::string_view PACKET_SEPARATOR = "--next-packet--";
constexpr int MAX_PACKETS = 16;
// The broker answers at once; this long a silence is a hang.
constexpr int ANSWER_TIMEOUT_MS = 5000;

std::string folder;
std::string socket_path;
std::string policy_path;
// One name reserved to a user that is not ours, so that a registration can
// also be refused by the policy, and what is on this machine counts not.
constexpr std::string_view POLICY = "com.ostrivel.wireless-event 4242\n";

[[noreturn]] void give_up(const char *what) {
    std::fprintf(stderr, "fuzz: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

void require(bool holds) {
    if (!holds)
        std::abort();
}

void remove_folder() {
    unlink(socket_path.c_str());
    unlink(policy_path.c_str());
    rmdir(folder.c_str());
}

void write_policy() {
    unique_fd fd(open(policy_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd || write(fd.get(), POLICY.data(), POLICY.size()) != static_cast<ssize_t>(POLICY.size()))
        give_up("cannot write the broker's policy");
}

void start_broker() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/trelmo-fuzz-broker-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        give_up("cannot make the broker's folder");
    folder = name.data();
    socket_path = folder + "/bus.sock";
    policy_path = folder + "/policy";
    std::atexit(remove_folder);
    write_policy();
    std::thread([] {
        static std::string args[] = {"tovixd", "--socket", socket_path, "--policy", policy_path};
        static std::array<char *, 6> argv{args[0].data(), args[1].data(), args[2].data(),
                                          args[3].data(), args[4].data(), nullptr};
        tovixd_main(5, argv.data());
        std::fprintf(stderr, "fuzz: the broker stopped\n");
        std::abort();
    }).detach();
    struct stat st;
    for (int i = 0; i < 500 && stat(socket_path.c_str(), &st) != 0; i++)
        usleep(10000);
    if (stat(socket_path.c_str(), &st) != 0)
        give_up("the broker does not listen");
}

unique_fd connect_broker() {
    unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        give_up("cannot connect to the broker");
    return fd;
}

// What arrived: a reply, an event, or the end of the connection.
enum class arrival { reply, event, closed };

arrival receive(int fd) {
    pollfd entry{fd, POLLIN, 0};
    int ready;
    // libFuzzer's timer interrupts the wait now and then.
    do {
        ready = poll(&entry, 1, ANSWER_TIMEOUT_MS);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1)
        give_up("no answer from the broker");
    static std::vector<char> packet(WIRE_PACKET_MAX + 1);
    ssize_t n;
    do {
        n = recv(fd, packet.data(), packet.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return arrival::closed;
    auto len = static_cast<size_t>(n);
    require(len >= sizeof(wire_header));
    wire_header hdr;
    std::memcpy(&hdr, packet.data(), sizeof hdr);
    require(wire_packet_valid(hdr, len, packet.data() + WIRE_NAME_OFFSET,
                              packet.data() + WIRE_EVENT_OFFSET, packet.data() + WIRE_TEXT_OFFSET));
    if (hdr.kind == static_cast<uint32_t>(wire_kind::reply)) {
        require(hdr.text_len == 0);
        return arrival::reply;
    }
    require(hdr.kind == static_cast<uint32_t>(wire_kind::event));
    return arrival::event;
}

// Events for this connection first, then the reply; false when the broker
// dropped the connection.
bool await_reply(int fd) {
    for (;;) {
        arrival a = receive(fd);
        if (a != arrival::event)
            return a == arrival::reply;
    }
}

// Waits until the broker has dropped the connection and its name.
void close_connection(unique_fd &fd) {
    if (!fd)
        return;
    shutdown(fd.get(), SHUT_WR);
    while (receive(fd.get()) != arrival::closed) {
    }
    fd.reset();
}

void send_packet(std::array<unique_fd, 2> &conns, const uint8_t *data, size_t size) {
    if (size == 0)
        return;
    unique_fd &fd = conns[data[0] & 1];
    if (!fd)
        fd = connect_broker();
    // A packet too large to send is no packet; the connection goes on.
    ssize_t sent;
    do {
        sent = send(fd.get(), data + 1, size - 1, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        if (errno == EMSGSIZE)
            return;
        close_connection(fd);
        return;
    }
    if (!await_reply(fd.get()))
        close_connection(fd);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    start_broker();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::array<unique_fd, 2> conns;
    fuzz_parts(data, size, PACKET_SEPARATOR, MAX_PACKETS,
               [&conns](const uint8_t *part, size_t len) { send_packet(conns, part, len); });
    for (unique_fd &fd : conns)
        close_connection(fd);
    return 0;
}
