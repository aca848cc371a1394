/*
 * Opens kernel netlink sockets, receives single datagrams and indexes their attributes by type.
 * Received bytes pass through the header's bounds-checked walkers, and the tables built here point
 * into the caller's buffer, so that buffer must outlive them.
 */
#include "platform/netlink/nl.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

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
    // The sender is checked before truncation, so an oversized datagram from another process is
    // dropped as 0 instead of failing with EMSGSIZE.
    if (msg.msg_namelen != sizeof from || from.nl_pid != 0)
        return 0;
    if (msg.msg_flags & MSG_TRUNC) {
        errno = EMSGSIZE;
        return -1;
    }
    return n;
}

bool nl_msgs_whole(const void *buf, size_t len) noexcept {
    return nl_msgs_walk(buf, len, [](const nlmsghdr *) { return 0; }) == 0;
}

uint32_t nl_next_seq() noexcept {
    static uint32_t seq = static_cast<uint32_t>(std::time(nullptr));
    // The counter wraps from 4294967295 to 0, which is skipped, giving 1.
    if (++seq == 0)
        ++seq;
    return seq;
}

int nl_attrs_table(const nlattr *first, const char *end, const nlattr **table,
                   uint16_t max) noexcept {
    std::fill_n(table, max + 1, nullptr);
    // On failure, entries stored before the malformed attribute stay in the table.
    if (nl_attrs_walk(first, end, [table, max](const nlattr *attr) {
            uint16_t type = mnl_attr_get_type(attr);
            if (type <= max)
                table[type] = attr;
            return 0;
        }) == 0)
        return 0;
    errno = EBADMSG;
    return -1;
}

int nl_attrs_nested(const nlattr *nest, const nlattr **table, uint16_t max) noexcept {
    if (mnl_attr_validate(nest, MNL_TYPE_NESTED) < 0) {
        // This early exit bypasses nl_attrs_table, so it clears the table itself to leave no stale
        // pointers.
        std::fill_n(table, max + 1, nullptr);
        errno = EBADMSG;
        return -1;
    }
    auto *first = static_cast<const nlattr *>(mnl_attr_get_payload(nest));
    const char *end = reinterpret_cast<const char *>(first) + mnl_attr_get_payload_len(nest);
    return nl_attrs_table(first, end, table, max);
}
