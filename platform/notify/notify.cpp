#include "platform/notify/notify.h"
#include "platform/unique_fd.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace {

// One datagram to $NOTIFY_SOCKET; 0 also when nobody listens for it.
int notify_send(const char *message) noexcept {
    const char *name = std::getenv("NOTIFY_SOCKET");
    if (!name || !*name)
        return 0;
    size_t length = std::strlen(name);
    sockaddr_un addr{};
    // A path needs its terminator; an abstract name has none.
    if ((name[0] != '/' && name[0] != '@') || length + (name[0] == '/') > sizeof(addr.sun_path)) {
        errno = EINVAL;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name, length);
    if (name[0] == '@')
        addr.sun_path[0] = '\0';
    unique_fd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock)
        return -1;
    size_t size = std::strlen(message);
    auto addr_size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    ssize_t sent = sendto(sock.get(), message, size, MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr *>(&addr), addr_size);
    return sent == static_cast<ssize_t>(size) ? 0 : -1;
}

// A decimal number of 1 or more, or -1.
long long positive_number(const char *text) {
    if (!text || *text < '0' || *text > '9')
        return -1;
    errno = 0;
    char *end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    return errno || *end || value <= 0 ? -1 : value;
}

} // namespace

int notify_ready() noexcept {
    return notify_send("READY=1");
}

service_watchdog service_watchdog::from_environment() noexcept {
    long long usec = positive_number(std::getenv("WATCHDOG_USEC"));
    const char *pid_text = std::getenv("WATCHDOG_PID");
    if (usec < 0 || !std::getenv("NOTIFY_SOCKET"))
        return service_watchdog();
    // Set for another process: a child that inherited the environment.
    if (pid_text && positive_number(pid_text) != static_cast<long long>(getpid()))
        return service_watchdog();
    // Half the time-out, and a millisecond at least: the loop's wait is in
    // milliseconds.
    long long half_ms = usec / 2000;
    return service_watchdog(half_ms > 0 ? half_ms : 1);
}

int64_t service_watchdog::tick(int64_t now_ms) noexcept {
    if (!enabled())
        return -1;
    if (next_ms_ == INT64_MIN || now_ms >= next_ms_) {
        // A ping that could not go out is tried again at the next one's
        // time: the manager's time-out leaves room for one lost.
        notify_send("WATCHDOG=1");
        next_ms_ = now_ms + interval_ms_;
    }
    return next_ms_ - now_ms;
}

bool journal_stream_is(int fd) noexcept {
    const char *name = std::getenv("JOURNAL_STREAM");
    if (!name || !*name)
        return false;
    uintmax_t device = 0;
    uintmax_t inode = 0;
    int used = 0;
    if (std::sscanf(name, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &used) != 2 ||
        name[used] != '\0')
        return false;
    struct stat st {};
    return fstat(fd, &st) == 0 && static_cast<uintmax_t>(st.st_dev) == device &&
           static_cast<uintmax_t>(st.st_ino) == inode;
}
