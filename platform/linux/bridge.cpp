/*
 * Queries one network link and sets the path cost of a bridge port, both over rtnetlink. Each
 * request is built in a stack buffer and passed to transact, which sends it and walks the answer.
 * For a query the walk calls link_reply, and bridge_parse_link fills the caller's struct from the
 * message; setting a cost needs no callback, as only the acknowledgement or an error is awaited.
 * Failures come back as -1 with errno.
 */
#include "platform/linux/bridge.h"

#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

// Large enough for one link message with its statistics and link info.
constexpr size_t reply_size = 32768;

// Sends one request and runs `cb` over the reply until the kernel's answer
// is complete: an acknowledgement, an error, or a single reply message.
int transact(mnl_socket *nl, nlmsghdr *nlh, mnl_cb_t cb, void *data) {
    uint32_t seq = nlh->nlmsg_seq;
    if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0)
        return -1;
    alignas(nlmsghdr) char buf[reply_size];
    unsigned portid = mnl_socket_get_portid(nl);
    // Bounded: a datagram from another process only counts against it.
    for (int datagrams = 0; datagrams < 16; datagrams++) {
        ssize_t n = nl_receive(nl, buf, sizeof buf);
        if (n < 0)
            return -1;
        // Size 0 is a datagram that did not come from the kernel. It uses up one of the sixteen
        // turns, so a flood of them ends in EPROTO instead of an endless loop.
        if (n == 0)
            continue;
        // libmnl's walk would skip a message that runs past the datagram.
        if (!nl_msgs_whole(buf, static_cast<size_t>(n))) {
            errno = EBADMSG;
            return -1;
        }
        // libmnl compares each message's sequence number and port id with these and fails the walk
        // on a mismatch. An error message becomes MNL_CB_ERROR with the kernel's errno, an
        // acknowledgement MNL_CB_STOP.
        int ret = mnl_cb_run(buf, static_cast<size_t>(n), seq, portid, cb, data);
        if (ret == MNL_CB_ERROR)
            return -1;
        // A reply without NLM_F_MULTI ends the answer; an ack stops it too.
        auto *first = reinterpret_cast<const nlmsghdr *>(buf);
        // A link message ends the query by its missing flag, with `ret` still MNL_CB_OK.
        if (ret == MNL_CB_STOP || !(first->nlmsg_flags & NLM_F_MULTI))
            return 0;
    }
    errno = EPROTO;
    return -1;
}

bool is_kind(const nlattr *attr, const char *kind) {
    // The check for a terminating NUL keeps strcmp within the attribute.
    if (!attr || mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) < 0)
        return false;
    return std::strcmp(mnl_attr_get_str(attr), kind) == 0;
}

// Leaves `value` alone when the attribute is absent or too short, so the caller's default stands.
bool read_u32(const nlattr *attr, uint32_t *value) {
    if (!attr || mnl_attr_validate(attr, MNL_TYPE_U32) < 0)
        return false;
    *value = mnl_attr_get_u32(attr);
    return true;
}

bool read_u8(const nlattr *attr, uint8_t *value) {
    if (!attr || mnl_attr_validate(attr, MNL_TYPE_U8) < 0)
        return false;
    *value = mnl_attr_get_u8(attr);
    return true;
}

// A nest that cannot be read leaves stp_state at -1 and does not fail the message.
void parse_bridge_data(const nlattr *data, bridge_link *link) {
    const nlattr *br[IFLA_BR_MAX + 1] = {};
    uint32_t stp = 0;
    if (nl_attrs_nested(data, br, IFLA_BR_MAX) == 0 && read_u32(br[IFLA_BR_STP_STATE], &stp))
        link->stp_state = static_cast<int32_t>(stp);
}

void parse_port_data(const nlattr *data, bridge_link *link) {
    const nlattr *port[IFLA_BRPORT_MAX + 1] = {};
    if (nl_attrs_nested(data, port, IFLA_BRPORT_MAX) < 0)
        return;
    uint32_t cost = 0;
    if (read_u32(port[IFLA_BRPORT_COST], &cost))
        link->port_cost = static_cast<int32_t>(cost);
    uint8_t state = 0;
    if (read_u8(port[IFLA_BRPORT_STATE], &state))
        link->port_state = state;
}

int parse_linkinfo(const nlattr *linkinfo, bridge_link *link) {
    const nlattr *info[IFLA_INFO_MAX + 1] = {};
    if (nl_attrs_nested(linkinfo, info, IFLA_INFO_MAX) < 0)
        return -1;
    // The first kind is the link's own, the second that of its master: an Ethernet port in a
    // bridge has only the second set to "bridge".
    link->is_bridge = is_kind(info[IFLA_INFO_KIND], "bridge");
    link->is_bridge_port = is_kind(info[IFLA_INFO_SLAVE_KIND], "bridge");
    // The attribute numbers inside the data nest depend on the kind, so those of a VLAN, say, must
    // not be looked up with the bridge's constants.
    if (link->is_bridge && info[IFLA_INFO_DATA])
        parse_bridge_data(info[IFLA_INFO_DATA], link);
    if (link->is_bridge_port && info[IFLA_INFO_SLAVE_DATA])
        parse_port_data(info[IFLA_INFO_SLAVE_DATA], link);
    return 0;
}

int link_reply(const nlmsghdr *nlh, void *data) {
    if (bridge_parse_link(nlh, static_cast<bridge_link *>(data)) < 0)
        return MNL_CB_ERROR;
    return MNL_CB_OK;
}

} // namespace

int bridge_parse_link(const nlmsghdr *nlh, bridge_link *link) noexcept {
    *link = {0, 0, false, false, -1, -1, -1};
    // The length must cover both headers, 16 + 16 = 32 bytes, before the payload is read as an
    // ifinfomsg.
    if (nlh->nlmsg_type != RTM_NEWLINK || nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg))) {
        errno = EBADMSG;
        return -1;
    }
    auto *ifm = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
    link->index = static_cast<uint32_t>(ifm->ifi_index);
    const nlattr *ifla[IFLA_MAX + 1];
    auto *first = static_cast<const nlattr *>(mnl_nlmsg_get_payload_offset(nlh, sizeof *ifm));
    if (nl_attrs_table(first, reinterpret_cast<const char *>(nlh) + nlh->nlmsg_len, ifla,
                       IFLA_MAX) < 0)
        return -1;
    // Without the attribute the master stays 0, meaning none; one too short for an index fails the
    // whole message.
    if (ifla[IFLA_MASTER] && !read_u32(ifla[IFLA_MASTER], &link->master)) {
        errno = EBADMSG;
        return -1;
    }
    if (ifla[IFLA_LINKINFO] && parse_linkinfo(ifla[IFLA_LINKINFO], link) < 0) {
        errno = EBADMSG;
        return -1;
    }
    return 0;
}

int bridge_get_link(mnl_socket *nl, const char *ifname, bridge_link *link) noexcept {
    alignas(nlmsghdr) char buf[256];
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETLINK;
    // No NLM_F_ACK here: transact returns after the single link message, so an acknowledgement
    // would stay queued in the socket and fail the next request's sequence check.
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = nl_next_seq();
    auto *ifm = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifm->ifi_family = AF_UNSPEC;
    // After 32 bytes of headers and 4 of attribute header, 220 of the 256 remain, terminating NUL
    // included.
    if (!mnl_attr_put_strz_check(nlh, sizeof buf, IFLA_IFNAME, ifname)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    *link = {0, 0, false, false, -1, -1, -1};
    if (transact(nl, nlh, link_reply, link) < 0)
        return -1;
    // The kernel numbers interfaces from 1, so an index still 0 means that no link message filled
    // the struct.
    if (link->index == 0) {
        errno = ENODEV;
        return -1;
    }
    return 0;
}

size_t bridge_cost_request(void *buf, size_t size, uint32_t seq, uint32_t index,
                           uint32_t cost) noexcept {
    // 16 + 16 + 4 + 8 = 44 bytes: the two headers, the nest's header, and the cost with its own
    // header.
    constexpr size_t needed = MNL_ALIGN(sizeof(nlmsghdr)) + MNL_ALIGN(sizeof(ifinfomsg)) +
                              MNL_ALIGN(sizeof(nlattr)) + MNL_ALIGN(sizeof(nlattr) + 4);
    if (size < needed)
        return 0;
    std::memset(buf, 0, needed);
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_SETLINK;
    // A successful change brings no reply of its own; the acknowledgement is what ends the wait in
    // transact.
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    nlh->nlmsg_seq = seq;
    auto *ifm = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    // AF_BRIDGE hands the request to the port's bridge; the port's settings
    // go nested in IFLA_PROTINFO. Without NLA_F_NESTED the kernel would read
    // the attribute as a bare port state.
    ifm->ifi_family = AF_BRIDGE;
    ifm->ifi_index = static_cast<int>(index);
    nlattr *nest = mnl_attr_nest_start(nlh, IFLA_PROTINFO | NLA_F_NESTED);
    mnl_attr_put_u32(nlh, IFLA_BRPORT_COST, cost);
    // Writes the nest's final length, 4 + 8 = 12, into its header, so it has to follow the
    // attributes inside.
    mnl_attr_nest_end(nlh, nest);
    return nlh->nlmsg_len;
}

int bridge_set_port_cost(mnl_socket *nl, uint32_t index, uint32_t cost) noexcept {
    alignas(nlmsghdr) char buf[128];
    if (bridge_cost_request(buf, sizeof buf, nl_next_seq(), index, cost) == 0) {
        errno = EMSGSIZE;
        return -1;
    }
    return transact(nl, reinterpret_cast<nlmsghdr *>(buf), nullptr, nullptr);
}
