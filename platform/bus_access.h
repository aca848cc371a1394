// Why a bus client could not be made with EACCES: the bus client reports
// both a socket that the user may not connect to and a client name that the
// broker's policy reserves to other users so. A connect of the tool's own
// tells the two apart.
#pragma once

#include "platform/unique_fd.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

// True when connecting to the bus socket at `path` is refused for lack of
// permission (the socket's or its directory's mode, or a security module).
inline bool bus_socket_refuses_user(const char *path) {
    sockaddr_un addr{};
    size_t length = std::strlen(path);
    if (length >= sizeof(addr.sun_path))
        return false;
    unique_fd sock(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!sock)
        return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, length + 1);
    if (connect(sock.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) == 0)
        return false;
    return errno == EACCES || errno == EPERM;
}
