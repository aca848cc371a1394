#include "platform/linux/genl.h"

#include <linux/genetlink.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// The kernel fills no dump datagram beyond 32 KiB, and single replies are
// smaller still.
constexpr size_t kReplySize = 32768;
static_assert(kReplySize % MNL_ALIGNTO == 0);

// Also MNL_CB_ERROR, for the callbacks.
int bad_message() {
    errno = EBADMSG;
    return -1;
}
static_assert(MNL_CB_ERROR == -1);

struct walk_state {
    uint32_t seq;
    mnl_cb_t cb;
    void *data;
};

bool ours(const nlmsghdr *nlh, void *data) {
    return nlh->nlmsg_seq == static_cast<walk_state *>(data)->seq;
}

int data_message(const nlmsghdr *nlh, void *data) {
    if (!ours(nlh, data))
        return MNL_CB_OK;
    if (nlh->nlmsg_len < mnl_nlmsg_size(GENL_HDRLEN))
        return bad_message();
    auto *walk = static_cast<walk_state *>(data);
    return walk->cb(nlh, walk->data);
}

// An error message carries the negative errno, 0 for an acknowledgement;
// so does the NLMSG_DONE of a dump, which may lack it, when the dump failed
// part-way. The kernel sends no other control message in an answer.
int control_message(const nlmsghdr *nlh, void *data) {
    if (!ours(nlh, data) || nlh->nlmsg_type == NLMSG_NOOP)
        return MNL_CB_OK;
    bool is_done = nlh->nlmsg_type == NLMSG_DONE;
    size_t len = mnl_nlmsg_get_payload_len(nlh);
    if (!is_done && (nlh->nlmsg_type != NLMSG_ERROR || len < sizeof(nlmsgerr)))
        return bad_message();
    int32_t error = 0;
    if (len >= sizeof error)
        std::memcpy(&error, mnl_nlmsg_get_payload(nlh), sizeof error);
    if (error == 0 || (is_done && error > 0))
        return MNL_CB_STOP;
    // -INT32_MIN is no int, and no errno either.
    errno = error < 0 && error != INT32_MIN ? -error : EPROTO;
    return MNL_CB_ERROR;
}

constexpr std::array<mnl_cb_t, NLMSG_MIN_TYPE> control_cbs = [] {
    std::array<mnl_cb_t, NLMSG_MIN_TYPE> cbs{};
    cbs.fill(control_message);
    return cbs;
}();

// libmnl's walk stops quietly at a message that runs past the datagram, so
// the framing is checked whole before any message is handed on; libmnl
// counts the datagram in an int.
bool whole_messages(const void *buf, size_t len) {
    return len <= INT_MAX && nl_msgs_whole(buf, len);
}

int family_reply(const nlmsghdr *nlh, void *data) {
    return genl_family_id(nlh, static_cast<uint16_t *>(data)) < 0 ? MNL_CB_ERROR : MNL_CB_OK;
}

} // namespace

nlmsghdr *genl_put_request(genl_request *req, uint16_t family, uint8_t cmd,
                           uint16_t flags) noexcept {
    std::memset(req->buf, 0, sizeof req->buf);
    nlmsghdr *nlh = mnl_nlmsg_put_header(req->buf);
    nlh->nlmsg_type = family;
    nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    auto *genl = static_cast<genlmsghdr *>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    genl->cmd = cmd;
    genl->version = 1;
    return nlh;
}

int genl_parse(const nlmsghdr *nlh, const nlattr **table, uint16_t max) noexcept {
    if (nlh->nlmsg_len < mnl_nlmsg_size(GENL_HDRLEN)) {
        std::fill_n(table, max + 1, nullptr);
        return bad_message();
    }
    auto *first = static_cast<const nlattr *>(mnl_nlmsg_get_payload_offset(nlh, GENL_HDRLEN));
    return nl_attrs_table(first, reinterpret_cast<const char *>(nlh) + nlh->nlmsg_len, table, max);
}

int genl_parse_nested(const nlattr *nest, const nlattr **table, uint16_t max) noexcept {
    return nl_attrs_nested(nest, table, max);
}

genl_walk genl_reply_walk(const void *buf, size_t len, uint32_t seq, uint32_t portid, mnl_cb_t cb,
                          void *data) noexcept {
    if (!whole_messages(buf, len)) {
        errno = EBADMSG;
        return genl_walk::failed;
    }
    // Sequence numbers are matched here rather than by libmnl, which would
    // fail on a late answer to an earlier request instead of skipping it.
    walk_state walk{seq, cb, data};
    // libmnl only reads the table; its prototype merely lacks the const.
    auto *ctl = const_cast<mnl_cb_t *>(control_cbs.data());
    int ret = mnl_cb_run2(buf, len, 0, portid, data_message, &walk, ctl, control_cbs.size());
    if (ret == MNL_CB_ERROR)
        return genl_walk::failed;
    return ret == MNL_CB_STOP ? genl_walk::done : genl_walk::more;
}

int genl_family_id(const nlmsghdr *nlh, uint16_t *id) noexcept {
    const nlattr *table[CTRL_ATTR_FAMILY_ID + 1];
    if (genl_parse(nlh, table, CTRL_ATTR_FAMILY_ID) < 0)
        return -1;
    return genl_attr_read(table[CTRL_ATTR_FAMILY_ID], id) ? 0 : bad_message();
}

int genl_transact(mnl_socket *nl, nlmsghdr *nlh, mnl_cb_t cb, void *data) noexcept {
    uint32_t seq = nl_next_seq();
    nlh->nlmsg_seq = seq;
    if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0)
        return -1;
    unsigned portid = mnl_socket_get_portid(nl);
    // A multiple of four bytes, so the padding of the last message (see
    // genl_parse) lies inside it; zeroed, as it is read.
    alignas(nlmsghdr) char buf[kReplySize];
    for (;;) {
        ssize_t n = nl_receive(nl, buf, sizeof buf);
        if (n < 0)
            return -1;
        std::memset(buf + n, 0, MNL_ALIGN(static_cast<size_t>(n)) - static_cast<size_t>(n));
        genl_walk walk = genl_reply_walk(buf, static_cast<size_t>(n), seq, portid, cb, data);
        if (walk != genl_walk::more)
            return walk == genl_walk::done ? 0 : -1;
    }
}

int genl_resolve(mnl_socket *nl, const char *name, uint16_t *id) noexcept {
    genl_request req;
    nlmsghdr *nlh = genl_put_request(&req, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_ACK);
    if (!mnl_attr_put_strz_check(nlh, sizeof req.buf, CTRL_ATTR_FAMILY_NAME, name)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    *id = 0;
    if (genl_transact(nl, nlh, family_reply, id) < 0)
        return -1;
    if (*id == 0) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}
