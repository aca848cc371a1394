// wireless-eventd's rtnetlink side: datagrams of any content sorted into
// notifications and dump replies (rtnl_take_datagram, rtnl_parse_link),
// applied to a table of the ports of bridge "br-lan", and every event made
// into its payload; each message of a whole datagram is also read as the
// Linux back end of libquenstal reads a link (bridge_parse_link).
//
// An input is a run of datagrams separated by DATAGRAM_SEPARATOR, at most
// MAX_DATAGRAMS of them, read by a socket of port id PORT_ID. A dump
// (DUMP_SEQ) runs from the start; its ports are those of bridge
// BRIDGE_IFINDEX. Each input starts from an empty table.
//
// The events must tell the table exactly: replayed from the first on, they
// name the ports of the table, and no port's "stp-state" comes before its
// "newlink" or after its "dellink".
#include "fuzz/files.h"
#include "platform/eventd/ports.h"
#include "platform/eventd/rtnl.h"
#include "platform/linux/bridge.h"
#include "platform/netlink/nl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view DATAGRAM_SEPARATOR = "--next-datagram--";
constexpr int MAX_DATAGRAMS = 8;
constexpr uint32_t PORT_ID = 0x1000;
constexpr uint32_t DUMP_SEQ = 0x2000;
constexpr int32_t BRIDGE_IFINDEX = 10;

void require(bool holds) {
    if (!holds)
        std::abort();
}

struct run {
    ports_table table;
    rtnl_reading reading;
    // Ports announced and not yet gone, by name: a name may be the port of
    // two interfaces when the messages say so.
    std::map<std::string, int> announced;
};

void start_dump(run &r) {
    r.reading = {};
    r.reading.portid = PORT_ID;
    r.reading.dump_seq = DUMP_SEQ;
}

void replay(run &r, const std::vector<port_event> &events) {
    for (const port_event &event : events) {
        require(!port_event_payload(event).empty());
        int &count = r.announced[event.ifname];
        switch (event.kind) {
        case port_event_kind::newlink:
            count++;
            break;
        case port_event_kind::dellink:
            require(count > 0);
            count--;
            break;
        case port_event_kind::stp_state:
            require(count > 0 && event.stp_state >= 0);
            break;
        }
        if (count == 0)
            r.announced.erase(event.ifname);
    }
    std::map<std::string, int> in_table;
    for (const port &p : r.table.ports)
        in_table[p.name]++;
    require(in_table == r.announced);
}

void read_links(const void *buf, size_t len) {
    nl_msgs_walk(buf, len, [](const nlmsghdr *nlh) {
        bridge_link link;
        bridge_parse_link(nlh, &link);
        return 0;
    });
}

// As wireless-eventd takes them: while a dump runs, the notifications wait
// for its end and follow its ports; a failed dump is dropped with them and
// runs again. Without a dump, notifications apply at once, and a datagram
// that could not be read starts one.
void take(run &r, const uint8_t *data, size_t size) {
    // Exactly the datagram's bytes, so that a read past them is seen.
    std::unique_ptr<uint8_t[]> datagram(new uint8_t[size]);
    if (size)
        std::memcpy(datagram.get(), data, size);
    rtnl_take_datagram(r.reading, datagram.get(), size);
    if (nl_msgs_whole(datagram.get(), size))
        read_links(datagram.get(), size);

    std::vector<port_event> events;
    if (r.reading.dump_seq == 0) {
        for (const rtnl_link &link : r.reading.notes)
            ports_apply(r.table, link, events);
        bool lost = r.reading.lost;
        r.reading.notes.clear();
        if (lost)
            start_dump(r);
    } else if (r.reading.done) {
        if (!r.reading.failed) {
            ports_resync(r.table, BRIDGE_IFINDEX, r.reading.ports, events);
            for (const rtnl_link &link : r.reading.notes)
                ports_apply(r.table, link, events);
            r.reading = {};
            r.reading.portid = PORT_ID;
        } else {
            start_dump(r);
        }
    }
    replay(r, events);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    run r;
    r.table.bridge = "br-lan";
    start_dump(r);
    fuzz_parts(data, size, DATAGRAM_SEPARATOR, MAX_DATAGRAMS,
               [&r](const uint8_t *part, size_t len) { take(r, part, len); });
    return 0;
}
