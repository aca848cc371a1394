// Generic netlink over libmnl: a socket, the id of a family, and one
// request with its whole answer. Messages are built and read apart from
// the socket, so that both can be checked against byte buffers.
#pragma once

#include "platform/netlink/nl.h"

#include <libmnl/libmnl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

// Room for one request: the headers and a few small attributes.
struct genl_request {
    alignas(nlmsghdr) char buf[128];
};

// Starts a request for `cmd` of `family` in `req`: the netlink and generic
// netlink headers, attributes to follow. Its sequence number is given by
// genl_transact.
nlmsghdr *genl_put_request(genl_request *req, uint16_t family, uint8_t cmd,
                           uint16_t flags) noexcept;

// Sorts the attributes of a generic netlink message, or of a nest, into
// `table` (max + 1 entries) by type; types above `max` are skipped, and of
// a repeated type the last one counts. -1 with errno EBADMSG when the
// message has no generic header or an attribute runs past its end: the
// whole set is then unusable. As libmnl does, it may read the message's
// padding, up to its length rounded up to four bytes: the buffers of
// genl_transact have that room.
int genl_parse(const nlmsghdr *nlh, const nlattr **table, uint16_t max) noexcept;
int genl_parse_nested(const nlattr *nest, const nlattr **table, uint16_t max) noexcept;

// A fixed-size payload: false when `attr` is absent or of another size.
template <class T>
bool genl_attr_read(const nlattr *attr, T *value) noexcept {
    if (!attr || mnl_attr_validate2(attr, MNL_TYPE_BINARY, sizeof(T)) < 0)
        return false;
    std::memcpy(value, mnl_attr_get_payload(attr), sizeof(T));
    return true;
}

enum class genl_walk {
    more,   // the answer goes on in the next datagram
    done,   // the answer is complete
    failed, // errno says why
};

// Runs `cb` over the replies in one received datagram of answers to the
// request numbered `seq` from port `portid`. Messages of other numbers are
// skipped. A dump ends with NLMSG_DONE, any other request with its
// acknowledgement; an error message fails with its errno, a malformed
// message with EBADMSG, and `cb` returning MNL_CB_ERROR fails at once.
genl_walk genl_reply_walk(const void *buf, size_t len, uint32_t seq, uint32_t portid, mnl_cb_t cb,
                          void *data) noexcept;

// The family id in a CTRL_CMD_GETFAMILY reply; 0, or -1 with errno EBADMSG.
int genl_family_id(const nlmsghdr *nlh, uint16_t *id) noexcept;

// Sends `nlh` and hands every reply to `cb` until the answer is complete.
// Datagrams from anyone but the kernel are ignored. 0, or -1 with errno.
int genl_transact(mnl_socket *nl, nlmsghdr *nlh, mnl_cb_t cb, void *data) noexcept;

// The id of the family `name`; 0, or -1 with errno (ENOENT: no such family).
int genl_resolve(mnl_socket *nl, const char *name, uint16_t *id) noexcept;
