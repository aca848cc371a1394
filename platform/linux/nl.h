// What the netlink users of the Linux back end share: the owner of a libmnl
// socket, and receiving from the kernel only.
#pragma once

#include <libmnl/libmnl.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>

struct nl_socket_closer {
    void operator()(mnl_socket *nl) const noexcept { mnl_socket_close(nl); }
};
using nl_socket = std::unique_ptr<mnl_socket, nl_socket_closer>;

// Opens a netlink socket of `bus` bound to no group; empty, with errno set,
// when netlink cannot be had.
nl_socket nl_open(int bus) noexcept;

// Receives one datagram. Any process can write to our port: datagrams from
// anyone but the kernel come back as size 0. A datagram larger than `size`
// fails with EMSGSIZE.
ssize_t nl_receive(mnl_socket *nl, void *buf, size_t size) noexcept;
