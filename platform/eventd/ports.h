// The ports of the watched bridge as the kernel last told them, and the
// link events that each change of them makes.
#pragma once

#include "platform/eventd/rtnl.h"

#include <stdint.h>

#include <string>
#include <vector>

struct port {
    int32_t ifindex = 0;
    std::string name;
    int32_t stp_state = -1; // -1 until the kernel has told it
};

struct ports_table {
    std::string bridge;         // the watched bridge's name
    int32_t bridge_ifindex = 0; // 0 while no interface of that name exists
    std::vector<port> ports;    // in the order they joined
};

enum class port_event_kind { newlink, dellink, stp_state };

struct port_event {
    port_event_kind kind;
    std::string ifname;
    int32_t stp_state = -1; // stp_state events only
};

// Applies one notification and appends the events it makes. Changes that
// no event reports (path costs, flags, carrier) make none.
void ports_apply(ports_table &table, const rtnl_link &link, std::vector<port_event> &events);

// Replaces the table with the ports of `bridge_ifindex` found in a bridge
// port dump, and appends the events that tell the difference.
void ports_resync(ports_table &table, int32_t bridge_ifindex, const std::vector<rtnl_link> &dump,
                  std::vector<port_event> &events);

// As above, with the notifications that came with the dump applied after
// it, and events only for the difference between the table before and
// after both: a notification can be older than the dump's view of its link,
// and told on its own would take a port's state back for a moment.
void ports_resync(ports_table &table, int32_t bridge_ifindex, const std::vector<rtnl_link> &dump,
                  const std::vector<rtnl_link> &notes, std::vector<port_event> &events);

// "newlink" and then "stp-state" for every port.
void ports_announce(const ports_table &table, std::vector<port_event> &events);

// The event's JSON payload; "" when it cannot be made.
std::string port_event_payload(const port_event &event);
