#include "platform/eventd/rtnl.h"

#include "platform/eventd/log.h"
#include "platform/netlink/nl.h"

#include <libmnl/libmnl.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// The kernel sizes a dump's messages after the reader's buffer, up to 32 KiB;
// a smaller buffer would see them truncated.
constexpr size_t RECV_BUFFER_SIZE = 32768;
// How long a dump may stay silent before it counts as failed.
constexpr int DUMP_REPLY_TIMEOUT_MS = 5000;

alignas(nlmsghdr) char recv_buffer[RECV_BUFFER_SIZE];

int parse_protinfo(const nlattr *protinfo, rtnl_link *link) {
    auto first = static_cast<const nlattr *>(mnl_attr_get_payload(protinfo));
    const char *end = reinterpret_cast<const char *>(first) + mnl_attr_get_payload_len(protinfo);
    return nl_attrs_walk(first, end, [link](const nlattr *attr) {
        if (mnl_attr_get_type(attr) != IFLA_BRPORT_STATE)
            return 0;
        if (mnl_attr_validate(attr, MNL_TYPE_U8) < 0)
            return -1;
        link->stp_state = mnl_attr_get_u8(attr);
        return 0;
    });
}

int parse_link_attr(const nlattr *attr, uint8_t family, rtnl_link *link) {
    switch (mnl_attr_get_type(attr)) {
    case IFLA_IFNAME: {
        if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) < 0)
            return -1;
        const char *name = mnl_attr_get_str(attr);
        size_t len = strnlen(name, mnl_attr_get_payload_len(attr));
        if (len == 0 || len >= sizeof link->name)
            return -1;
        std::memcpy(link->name, name, len + 1);
        return 0;
    }
    case IFLA_MASTER:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) < 0)
            return -1;
        link->master = static_cast<int32_t>(mnl_attr_get_u32(attr));
        return 0;
    case IFLA_PROTINFO:
        // Other families use IFLA_PROTINFO for their own data (IPv6 does).
        if (family != AF_BRIDGE)
            return 0;
        if (mnl_attr_validate(attr, MNL_TYPE_NESTED) < 0)
            return -1;
        return parse_protinfo(attr, link);
    default:
        return 0;
    }
}

int wait_readable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        int ready = poll(&entry, 1, timeout_ms);
        if (ready > 0)
            return 0;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR)
            return -1;
    }
}

// The text of the negative errno that the kernel puts into its messages.
const char *error_text(int32_t error) {
    return error == INT32_MIN ? "unknown error" : strerror(-error);
}

void take_notification(rtnl_reading &r, const nlmsghdr *nlh) {
    if (nlh->nlmsg_type != RTM_NEWLINK && nlh->nlmsg_type != RTM_DELLINK)
        return;
    rtnl_link link;
    if (rtnl_parse_link(nlh, nlh->nlmsg_len, &link) != 0) {
        log_line("ignoring a malformed link notification");
        return;
    }
    r.notes.push_back(link);
}

void take_dump_reply(rtnl_reading &r, const nlmsghdr *nlh) {
    if (nlh->nlmsg_flags & NLM_F_DUMP_INTR)
        r.interrupted = true;
    switch (nlh->nlmsg_type) {
    case NLMSG_DONE: {
        // A dump that failed part-way ends here too, with the negative
        // errno: what came before it is not the whole list.
        int32_t error = 0;
        if (mnl_nlmsg_get_payload_len(nlh) >= sizeof error)
            std::memcpy(&error, mnl_nlmsg_get_payload(nlh), sizeof error);
        if (error < 0) {
            log_line("bridge port dump failed: %s", error_text(error));
            r.failed = true;
        }
        r.done = true;
        return;
    }
    case NLMSG_ERROR: {
        if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr)) {
            log_line("bridge port dump: truncated error message");
        } else {
            auto err = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
            if (err->error == 0)
                return;
            log_line("bridge port dump refused: %s", error_text(err->error));
        }
        r.failed = true;
        r.done = true;
        return;
    }
    case RTM_NEWLINK: {
        rtnl_link link;
        if (rtnl_parse_link(nlh, nlh->nlmsg_len, &link) != 0) {
            log_line("bridge port dump: malformed message");
            r.failed = true;
            return;
        }
        r.ports.push_back(link);
        return;
    }
    default:
        return;
    }
}

// Reads one datagram and sorts its messages. ok with nothing read when none
// waits (the socket does not block).
rtnl_result read_once(rtnl_reading &r, mnl_socket *sock, bool *empty) {
    *empty = false;
    ssize_t n = nl_receive(sock, recv_buffer, sizeof recv_buffer);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            *empty = true;
            return rtnl_result::ok;
        }
        // EMSGSIZE: a message did not fit and was cut: lost like an overrun.
        if (errno == ENOBUFS || errno == EMSGSIZE) {
            r.lost = true;
            return rtnl_result::overrun;
        }
        log_line("can't read the netlink socket: %s", strerror(errno));
        return rtnl_result::failed;
    }
    // Size 0: a datagram from another process, which anyone with the right
    // to write to our port could have sent.
    if (n > 0)
        rtnl_take_datagram(r, recv_buffer, static_cast<size_t>(n));
    return rtnl_result::ok;
}

} // namespace

void rtnl_take_datagram(rtnl_reading &r, const void *buf, size_t len) {
    // Not one message of a datagram that is not whole is trusted.
    if (!nl_msgs_whole(buf, len)) {
        log_line("ignoring a malformed netlink datagram");
        r.lost = true;
        if (r.dump_seq != 0) {
            r.failed = true;
            r.done = true;
        }
        return;
    }
    nl_msgs_walk(buf, len, [&r](const nlmsghdr *nlh) {
        // Only our dumps are addressed to our port id; the rest of an
        // earlier dump is no longer wanted.
        if (nlh->nlmsg_pid != r.portid)
            take_notification(r, nlh);
        else if (r.dump_seq != 0 && nlh->nlmsg_seq == r.dump_seq)
            take_dump_reply(r, nlh);
        return 0;
    });
}

int rtnl_parse_link(const void *buf, size_t len, rtnl_link *link) {
    auto nlh = static_cast<const nlmsghdr *>(buf);
    if (!nl_msg_fits(nlh, len))
        return -1;
    if (nlh->nlmsg_type != RTM_NEWLINK && nlh->nlmsg_type != RTM_DELLINK)
        return -1;
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg))
        return -1;
    auto ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
    rtnl_link parsed;
    parsed.type = nlh->nlmsg_type;
    parsed.family = ifi->ifi_family;
    parsed.ifindex = ifi->ifi_index;
    if (parsed.ifindex <= 0)
        return -1;
    auto first = static_cast<const nlattr *>(mnl_nlmsg_get_payload_offset(nlh, sizeof(ifinfomsg)));
    const char *end = static_cast<const char *>(buf) + nlh->nlmsg_len;
    if (nl_attrs_walk(first, end, [&parsed](const nlattr *attr) {
            return parse_link_attr(attr, parsed.family, &parsed);
        }) != 0)
        return -1;
    *link = parsed;
    return 0;
}

nl_socket rtnl_open(int rcvbuf) {
    nl_socket sock(mnl_socket_open2(NETLINK_ROUTE, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!sock) {
        log_line("can't open a netlink socket: %s", strerror(errno));
        return nullptr;
    }
    // SOL_SOCKET: mnl_socket_setsockopt sets options of the netlink level.
    if (rcvbuf > 0 && setsockopt(mnl_socket_get_fd(sock.get()), SOL_SOCKET, SO_RCVBUF, &rcvbuf,
                                 sizeof rcvbuf) != 0) {
        log_line("can't set the netlink receive buffer: %s", strerror(errno));
        return nullptr;
    }
    if (mnl_socket_bind(sock.get(), RTMGRP_LINK, MNL_SOCKET_AUTOPID) != 0) {
        log_line("can't bind the netlink socket: %s", strerror(errno));
        return nullptr;
    }
    return sock;
}

int rtnl_fd(mnl_socket *sock) {
    return mnl_socket_get_fd(sock);
}

rtnl_result rtnl_read_notifications(mnl_socket *sock, std::vector<rtnl_link> &notes) {
    rtnl_reading r;
    r.portid = mnl_socket_get_portid(sock);
    rtnl_result result;
    for (;;) {
        bool empty;
        result = read_once(r, sock, &empty);
        if (result != rtnl_result::ok || empty)
            break;
    }
    notes.insert(notes.end(), r.notes.begin(), r.notes.end());
    if (result == rtnl_result::ok && r.lost)
        return rtnl_result::overrun;
    return result;
}

rtnl_result rtnl_dump_ports(mnl_socket *sock, std::vector<rtnl_link> &ports,
                            std::vector<rtnl_link> &notes) {
    alignas(nlmsghdr) char request[MNL_ALIGN(sizeof(nlmsghdr)) + MNL_ALIGN(sizeof(ifinfomsg))];
    nlmsghdr *nlh = mnl_nlmsg_put_header(request);
    nlh->nlmsg_type = RTM_GETLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = nl_next_seq();
    auto ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_BRIDGE;

    ports.clear();
    if (mnl_socket_sendto(sock, nlh, nlh->nlmsg_len) < 0) {
        log_line("can't ask for the bridge ports: %s", strerror(errno));
        return rtnl_result::failed;
    }
    rtnl_reading r;
    r.portid = mnl_socket_get_portid(sock);
    r.dump_seq = nlh->nlmsg_seq;
    while (!r.done) {
        bool empty;
        // An overrun costs notifications only: the dump's own replies wait
        // for the reader. The dump is read to its end all the same, as the
        // kernel runs one dump per socket at a time.
        if (read_once(r, sock, &empty) == rtnl_result::failed)
            return rtnl_result::failed;
        if (empty && wait_readable(mnl_socket_get_fd(sock), DUMP_REPLY_TIMEOUT_MS) != 0) {
            log_line("no answer to the bridge port dump: %s", strerror(errno));
            return rtnl_result::failed;
        }
    }
    notes.insert(notes.end(), r.notes.begin(), r.notes.end());
    if (r.failed)
        return rtnl_result::failed;
    ports = std::move(r.ports);
    if (r.lost)
        return rtnl_result::overrun;
    return r.interrupted ? rtnl_result::interrupted : rtnl_result::ok;
}
