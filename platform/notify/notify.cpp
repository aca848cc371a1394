#include "platform/notify/notify.h"
#include "platform/unique_fd.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

int notify_ready() noexcept {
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
    static constexpr char message[] = "READY=1";
    auto addr_size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    ssize_t sent = sendto(sock.get(), message, sizeof(message) - 1, MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr *>(&addr), addr_size);
    return sent == static_cast<ssize_t>(sizeof(message) - 1) ? 0 : -1;
}
