// Generic netlink messages: building requests and walking replies, with no
// socket involved, so that both can be checked against byte buffers.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>

// One request: netlink and generic netlink headers, then attributes.
struct genl_request {
    alignas(nlmsghdr) uint8_t buf[128];
    size_t len;
};

void genl_request_init(genl_request *req, uint16_t family, uint8_t cmd, uint16_t flags,
                       uint32_t seq) noexcept;
// Appends one attribute; false (the request unchanged) when it does not fit.
bool genl_request_put(genl_request *req, uint16_t type, const void *data, size_t len) noexcept;
bool genl_request_put_u32(genl_request *req, uint16_t type, uint32_t value) noexcept;
bool genl_request_put_string(genl_request *req, uint16_t type, const char *text) noexcept;

// One attribute's payload; `data` is nullptr when the attribute is absent.
struct nl_attr {
    const uint8_t *data;
    size_t len;
};

// Sorts the attributes in [data, data + len) into `table` by type (the nested
// and byte-order flags masked off); types from `size` on are skipped, and of
// a repeated type the last one counts. False when an attribute's length runs
// past the end: the whole set is then unusable.
bool nl_attrs_parse(const uint8_t *data, size_t len, nl_attr *table, size_t size) noexcept;
// Fixed-size payloads: false when absent or of another size.
bool nl_attr_u8(const nl_attr &attr, uint8_t *value) noexcept;
bool nl_attr_u16(const nl_attr &attr, uint16_t *value) noexcept;
bool nl_attr_u32(const nl_attr &attr, uint32_t *value) noexcept;

// Called with the attributes of each generic netlink reply; a negative
// result (errno set) ends the walk as a failure.
using genl_reply_fn = int (*)(const uint8_t *attrs, size_t len, void *user);

enum class genl_walk {
    more,   // the answer goes on in the next datagram
    done,   // the answer is complete
    failed, // errno says why
};

// Walks one received datagram of answers to the request numbered `seq`.
// Messages of other numbers are skipped. A dump ends with NLMSG_DONE, any
// other request with its acknowledgement; an error message fails with its
// errno, a malformed message with EBADMSG.
genl_walk genl_reply_walk(const uint8_t *buf, size_t len, uint32_t seq, genl_reply_fn fn,
                          void *user) noexcept;

// The family id in the attributes of a CTRL_CMD_GETFAMILY reply; 0 or -1.
int genl_family_id(const uint8_t *attrs, size_t len, uint16_t *id) noexcept;
