// The kernel bridge through rtnetlink, framed and parsed with libmnl.
#pragma once

#include "platform/netlink/nl.h"

#include <libmnl/libmnl.h>

#include <cstddef>
#include <cstdint>

// What RTM_GETLINK tells of one interface.
struct bridge_link {
    uint32_t index;
    uint32_t master;     // index of the master device, 0 when none
    bool is_bridge;      // its link kind is "bridge"
    bool is_bridge_port; // its master is a bridge
    int32_t stp_state;   // of a bridge: 0 off, 1 in the kernel, 2 in user space; -1 untold
    int32_t port_cost;   // of a bridge port; -1 untold
    int32_t port_state;  // of a bridge port: 0 disabled .. 4 blocking; -1 untold
};

// Asks the kernel for the link named `ifname`. 0, or -1 with errno (ENODEV:
// no such interface).
int bridge_get_link(mnl_socket *nl, const char *ifname, bridge_link *link) noexcept;

// Sets the path cost of bridge port `index`. 0, or -1 with the kernel's errno.
int bridge_set_port_cost(mnl_socket *nl, uint32_t index, uint32_t cost) noexcept;

// Reads one RTM_NEWLINK message into `link`. 0, or -1 with errno EBADMSG
// when the message is not a well-formed link message.
int bridge_parse_link(const nlmsghdr *nlh, bridge_link *link) noexcept;

// Builds the RTM_SETLINK request of bridge_set_port_cost into `buf`; its
// length, or 0 when `size` is too small.
size_t bridge_cost_request(void *buf, size_t size, uint32_t seq, uint32_t index,
                           uint32_t cost) noexcept;
