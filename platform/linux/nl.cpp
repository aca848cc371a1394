/*
 * Opens libmnl sockets and receives from them, using the sender's address and the truncation flag
 * to choose between a size, 0 and an error.
 */
#include "platform/linux/nl.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

nl_socket nl_open(int bus) noexcept {
    nl_socket nl(mnl_socket_open2(bus, SOCK_CLOEXEC));
    if (nl && mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0)
        nl.reset();
    return nl;
}

ssize_t nl_receive(mnl_socket *nl, void *buf, size_t size) noexcept {
    sockaddr_nl from{};
    iovec iov{buf, size};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        n = ::recvmsg(mnl_socket_get_fd(nl), &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    // The kernel's port id is 0. Testing this before truncation lets an oversized datagram from
    // another process be ignored.
    if (msg.msg_namelen != sizeof from || from.nl_pid != 0)
        return 0;
    if (msg.msg_flags & MSG_TRUNC) {
        errno = EMSGSIZE;
        return -1;
    }
    return n;
}
