// The rtnetlink side of the service: one libmnl socket that follows the
// kernel's link notifications and also serves the bridge-port dumps.
#pragma once

#include "platform/netlink/nl.h"

#include <net/if.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

// One RTM_NEWLINK or RTM_DELLINK message, reduced to what the port table
// needs.
struct rtnl_link {
    uint16_t type = 0;  // RTM_NEWLINK or RTM_DELLINK
    uint8_t family = 0; // AF_BRIDGE for the bridge's own port messages
    int32_t ifindex = 0;
    char name[IFNAMSIZ] = {}; // "" when the message has no IFLA_IFNAME
    int32_t master = 0;       // IFLA_MASTER, 0 when absent
    int32_t stp_state = -1;   // IFLA_PROTINFO/IFLA_BRPORT_STATE, -1 when absent
};

// Reads the one message at `buf` (`len` bytes). 0 when it is a link message
// whose every attribute is whole, -1 otherwise (truncated, malformed, or
// another message type).
int rtnl_parse_link(const void *buf, size_t len, rtnl_link *link);

// A non-blocking socket bound to the link notifications. `rcvbuf` above 0
// sets its receive buffer (bytes). nullptr on failure, logged.
nl_socket rtnl_open(int rcvbuf);
int rtnl_fd(mnl_socket *sock);

enum class rtnl_result {
    ok,          // all that was there has been read
    overrun,     // notifications were lost: dropped by the kernel (ENOBUFS), or unreadable
    interrupted, // the dump's result is inconsistent (NLM_F_DUMP_INTR)
    failed,      // logged
};

// What the datagrams read so far told.
struct rtnl_reading {
    uint32_t portid = 0;          // our socket's: the kernel's replies to us carry it
    uint32_t dump_seq = 0;        // the running dump's request; 0 when none runs
    std::vector<rtnl_link> ports; // the running dump's replies
    std::vector<rtnl_link> notes; // notifications, in order
    bool done = false;            // the dump has ended
    bool interrupted = false;     // the dump's result is inconsistent (NLM_F_DUMP_INTR)
    bool failed = false;          // the dump failed, logged
    bool lost = false;            // notifications may be lost
};

// Sorts the messages of one datagram of `len` bytes into `r`. A datagram
// that does not hold whole messages is read not at all: its notifications
// count as lost, and a running dump has failed.
void rtnl_take_datagram(rtnl_reading &r, const void *buf, size_t len);

// Reads every notification waiting on the socket, in order, into `notes`.
rtnl_result rtnl_read_notifications(mnl_socket *sock, std::vector<rtnl_link> &notes);

// Dumps the ports of every bridge (AF_BRIDGE RTM_GETLINK) into `ports`.
// Notifications that arrive in the meantime go to `notes`, in order.
rtnl_result rtnl_dump_ports(mnl_socket *sock, std::vector<rtnl_link> &ports,
                            std::vector<rtnl_link> &notes);
