#include "platform/linux/genl.h"

#include <linux/genetlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kNlmsgHeader = NLMSG_HDRLEN;
constexpr size_t kGenlHeader = NLMSG_ALIGN(sizeof(genlmsghdr));
constexpr size_t kAttrHeader = NLA_HDRLEN;
static_assert(kNlmsgHeader == 16 && kGenlHeader == 4 && kAttrHeader == 4);

constexpr size_t align4(size_t n) {
    return (n + 3) & ~size_t{3};
}

template <class T>
bool attr_fixed(const nl_attr &attr, T *value) {
    if (!attr.data || attr.len != sizeof(T))
        return false;
    std::memcpy(value, attr.data, sizeof(T));
    return true;
}

// An error message carries the negative errno; 0 is an acknowledgement.
genl_walk error_message(const uint8_t *payload, size_t len) {
    int32_t error;
    if (len < sizeof error) {
        errno = EBADMSG;
        return genl_walk::failed;
    }
    std::memcpy(&error, payload, sizeof error);
    if (error == 0)
        return genl_walk::done;
    errno = error < 0 ? -error : EPROTO;
    return genl_walk::failed;
}

// A dump that failed part-way says so in the payload of its NLMSG_DONE.
genl_walk done_message(const uint8_t *payload, size_t len) {
    int32_t error = 0;
    if (len >= sizeof error)
        std::memcpy(&error, payload, sizeof error);
    if (error >= 0)
        return genl_walk::done;
    errno = -error;
    return genl_walk::failed;
}

} // namespace

void genl_request_init(genl_request *req, uint16_t family, uint8_t cmd, uint16_t flags,
                       uint32_t seq) noexcept {
    std::memset(req, 0, sizeof *req);
    nlmsghdr hdr{};
    hdr.nlmsg_len = kNlmsgHeader + kGenlHeader;
    hdr.nlmsg_type = family;
    hdr.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    hdr.nlmsg_seq = seq;
    genlmsghdr genl{};
    genl.cmd = cmd;
    genl.version = 1;
    std::memcpy(req->buf, &hdr, sizeof hdr);
    std::memcpy(req->buf + kNlmsgHeader, &genl, sizeof genl);
    req->len = hdr.nlmsg_len;
}

bool genl_request_put(genl_request *req, uint16_t type, const void *data, size_t len) noexcept {
    size_t attr_len = kAttrHeader + len;
    if (len > sizeof req->buf || align4(attr_len) > sizeof req->buf - req->len)
        return false;
    nlattr attr{static_cast<uint16_t>(attr_len), type};
    uint8_t *p = req->buf + req->len;
    std::memcpy(p, &attr, sizeof attr);
    if (len > 0)
        std::memcpy(p + kAttrHeader, data, len);
    req->len += align4(attr_len);
    auto total = static_cast<uint32_t>(req->len);
    std::memcpy(req->buf + offsetof(nlmsghdr, nlmsg_len), &total, sizeof total);
    return true;
}

bool genl_request_put_u32(genl_request *req, uint16_t type, uint32_t value) noexcept {
    return genl_request_put(req, type, &value, sizeof value);
}

bool genl_request_put_string(genl_request *req, uint16_t type, const char *text) noexcept {
    return genl_request_put(req, type, text, std::strlen(text) + 1);
}

bool nl_attrs_parse(const uint8_t *data, size_t len, nl_attr *table, size_t size) noexcept {
    for (size_t i = 0; i < size; i++)
        table[i] = nl_attr{nullptr, 0};
    size_t off = 0;
    while (len - off >= kAttrHeader) {
        nlattr attr;
        std::memcpy(&attr, data + off, sizeof attr);
        if (attr.nla_len < kAttrHeader || attr.nla_len > len - off)
            return false;
        size_t type = attr.nla_type & NLA_TYPE_MASK;
        if (type < size)
            table[type] = nl_attr{data + off + kAttrHeader, attr.nla_len - kAttrHeader};
        // The padding of the last attribute may be left out.
        off += std::min(align4(attr.nla_len), len - off);
    }
    // Bytes too few for a header are a cut-off attribute.
    return off == len;
}

bool nl_attr_u8(const nl_attr &attr, uint8_t *value) noexcept {
    return attr_fixed(attr, value);
}
bool nl_attr_u16(const nl_attr &attr, uint16_t *value) noexcept {
    return attr_fixed(attr, value);
}
bool nl_attr_u32(const nl_attr &attr, uint32_t *value) noexcept {
    return attr_fixed(attr, value);
}

genl_walk genl_reply_walk(const uint8_t *buf, size_t len, uint32_t seq, genl_reply_fn fn,
                          void *user) noexcept {
    size_t off = 0;
    while (len - off >= kNlmsgHeader) {
        nlmsghdr hdr;
        std::memcpy(&hdr, buf + off, sizeof hdr);
        if (hdr.nlmsg_len < kNlmsgHeader || hdr.nlmsg_len > len - off) {
            errno = EBADMSG;
            return genl_walk::failed;
        }
        const uint8_t *payload = buf + off + kNlmsgHeader;
        size_t payload_len = hdr.nlmsg_len - kNlmsgHeader;
        off += std::min(static_cast<size_t>(NLMSG_ALIGN(hdr.nlmsg_len)), len - off);
        if (hdr.nlmsg_seq != seq || hdr.nlmsg_type == NLMSG_NOOP)
            continue;
        if (hdr.nlmsg_type == NLMSG_ERROR)
            return error_message(payload, payload_len);
        if (hdr.nlmsg_type == NLMSG_DONE)
            return done_message(payload, payload_len);
        if (hdr.nlmsg_type < NLMSG_MIN_TYPE || payload_len < kGenlHeader) {
            errno = EBADMSG;
            return genl_walk::failed;
        }
        if (fn(payload + kGenlHeader, payload_len - kGenlHeader, user) < 0)
            return genl_walk::failed;
    }
    if (off != len) {
        errno = EBADMSG;
        return genl_walk::failed;
    }
    return genl_walk::more;
}

int genl_family_id(const uint8_t *attrs, size_t len, uint16_t *id) noexcept {
    nl_attr table[CTRL_ATTR_FAMILY_ID + 1];
    if (!nl_attrs_parse(attrs, len, table, CTRL_ATTR_FAMILY_ID + 1) ||
        !nl_attr_u16(table[CTRL_ATTR_FAMILY_ID], id)) {
        errno = EBADMSG;
        return -1;
    }
    return 0;
}
