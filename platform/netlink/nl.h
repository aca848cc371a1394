// What the netlink users of the tree share (the Linux back end of
// libquenstal and wireless-eventd): the owner of a libmnl socket, receiving
// from the kernel only, a checked walk over attributes, sequence numbers.
#pragma once

#include <libmnl/libmnl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/c_ptr.h"

using nl_socket = c_owner<mnl_socket, mnl_socket_close>;

// Opens a netlink socket of `bus` bound to no group; empty, with errno set,
// when netlink cannot be had.
nl_socket nl_open(int bus) noexcept;

// Receives one datagram. Any process can write to our port: datagrams from
// anyone but the kernel come back as size 0. A datagram larger than `size`
// fails with EMSGSIZE.
ssize_t nl_receive(mnl_socket *nl, void *buf, size_t size) noexcept;

// A new request's sequence number, never 0.
uint32_t nl_next_seq() noexcept;

// True when the `left` bytes at `nlh` hold its header and the whole
// message its header claims. The length is compared unsigned: libmnl's
// mnl_nlmsg_ok takes it as an int, so one with its top bit set would pass
// there as fitting.
inline bool nl_msg_fits(const nlmsghdr *nlh, size_t left) noexcept {
    return left >= sizeof(nlmsghdr) && nlh->nlmsg_len >= sizeof(nlmsghdr) && nlh->nlmsg_len <= left;
}

// Hands each message of the `len` bytes at `buf` (a datagram) to `visit`,
// which returns 0 to go on. -1 when `visit` fails or when bytes are left
// that hold no whole message, which libmnl's own walk would skip quietly.
// The last message's padding may be missing.
template <class Visit>
int nl_msgs_walk(const void *buf, size_t len, Visit visit) {
    const char *at = static_cast<const char *>(buf);
    size_t left = len;
    while (left > 0) {
        auto *nlh = reinterpret_cast<const nlmsghdr *>(at);
        if (!nl_msg_fits(nlh, left))
            return -1;
        if (visit(nlh) != 0)
            return -1;
        size_t step = MNL_ALIGN(static_cast<size_t>(nlh->nlmsg_len));
        if (step >= left)
            return 0;
        at += step;
        left -= step;
    }
    return 0;
}

// Whether the datagram holds nothing but whole messages, as nl_msgs_walk
// reads it.
bool nl_msgs_whole(const void *buf, size_t len) noexcept;

// Hands each attribute from `first` up to `end` to `visit`, which returns 0
// to go on. -1 when `visit` fails or when bytes are left that hold no whole
// attribute: libmnl's own walk stops quietly there, so a truncated message
// would be half read. Only bytes before `end` are read; the last
// attribute's padding may lie beyond it.
template <class Visit>
int nl_attrs_walk(const nlattr *first, const char *end, Visit visit) {
    const char *at = reinterpret_cast<const char *>(first);
    while (at < end) {
        auto *attr = reinterpret_cast<const nlattr *>(at);
        if (!mnl_attr_ok(attr, static_cast<int>(end - at)))
            return -1;
        if (visit(attr) != 0)
            return -1;
        at += MNL_ALIGN(attr->nla_len);
    }
    return 0;
}

// Sorts the attributes from `first` up to `end` into `table` (max + 1
// entries, cleared first) by type; types above `max` are skipped, and of a
// repeated type the last one counts. 0, or -1 with errno EBADMSG as
// nl_attrs_walk.
int nl_attrs_table(const nlattr *first, const char *end, const nlattr **table,
                   uint16_t max) noexcept;
// The same for the attributes nested in `nest`, which must be a nest.
int nl_attrs_nested(const nlattr *nest, const nlattr **table, uint16_t max) noexcept;
