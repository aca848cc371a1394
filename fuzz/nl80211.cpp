// The Linux back end's generic netlink answers: a datagram of any content
// walked as the answer to a request (genl_reply_walk), and each reply read
// as a station, an interface and a family (nl80211_parse_station,
// nl80211_parse_interface, genl_family_id), as the back end reads them.
//
// An input is one datagram, read as the answer to request SEQ of port
// PORT_ID. It lies in a buffer of its length rounded up to four bytes, the
// padding zeroed, as genl_transact receives it.
#include "platform/linux/genl.h"
#include "platform/linux/nl80211_msg.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t SEQ = 0x2000;
constexpr uint32_t PORT_ID = 0x1000;

void require(bool holds) {
    if (!holds)
        std::abort();
}

bool terminated(const char *text, size_t size) {
    return std::memchr(text, '\0', size) != nullptr;
}

int read_reply(const nlmsghdr *nlh, void *) {
    sta_info station;
    if (nl80211_parse_station(nlh, &station) == 0)
        require(station.link_up <= 1 && station.phyrate >= 0 &&
                terminated(station.ifname, sizeof station.ifname));
    nl80211_interface iface;
    if (nl80211_parse_interface(nlh, &iface) == 0)
        require(iface.name[0] != '\0' && terminated(iface.name, sizeof iface.name));
    uint16_t id = 0;
    genl_family_id(nlh, &id);
    return MNL_CB_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t room = MNL_ALIGN(size);
    std::unique_ptr<uint8_t[]> datagram(new uint8_t[room]());
    if (size)
        std::memcpy(datagram.get(), data, size);
    genl_reply_walk(datagram.get(), size, SEQ, PORT_ID, read_reply, nullptr);
    return 0;
}
