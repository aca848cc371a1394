// What trelmo and the wireless-event service agree on over the bus: the
// names they register and send under, and the JSON shape of a link event.
//
//   {"ifname":"wl0","name":"link-status","state":"newlink"}
//   {"ifname":"wl0","name":"link-status","state":"dellink"}
//   {"ifname":"wl0","name":"stp-state","state":"3"}
//   {"ifname":"","name":"interface-list","state":"begin"}  ... "end"
//   {"ifname":"","name":"interface-list","state":"begin","gap":"1"}
#pragma once

namespace bus_contract {

// Registered names.
inline constexpr const char *TRELMO = "com.ostrivel.trelmo";
inline constexpr const char *WIRELESS_EVENT = "com.ostrivel.wireless-event";

// Events: the service's link events, the query trelmo sends it at start-up
// (text "{}", answered with link events), and trelmo's metric updates.
inline constexpr const char *LINK_EVENT = "com.ostrivel.wireless-event.link";
inline constexpr const char *INTERFACE_QUERY = "com.ostrivel.wireless-eventquery.interfaces";
inline constexpr const char *METRIC_UPDATE = "com.ostrivel.trelmo.metric.update";
// trelmo's status: the query any client may send it (text "{}", or
// {"rings":true} for the whole rings), the JSON
// answer it sends to the asker alone, and the path costs it announces to
// every subscriber ("BRIDGE PORT COST").
inline constexpr const char *STATUS_QUERY = "com.ostrivel.trelmoquery.status";
inline constexpr const char *STATUS_ANSWER = "com.ostrivel.trelmo.status";
inline constexpr const char *PATH_COST_SET = "com.ostrivel.trelmo.path-cost.set";

// The members of a link event, each a JSON string.
inline constexpr const char *KEY_IFNAME = "ifname";
inline constexpr const char *KEY_NAME = "name";
inline constexpr const char *KEY_STATE = "state";
// Values of "name", and of "state" for "link-status"; for "stp-state" the
// state is the port's STP state in decimal (3 forwarding).
inline constexpr const char *LINK_STATUS = "link-status";
inline constexpr const char *STP_STATE = "stp-state";
inline constexpr const char *NEWLINK = "newlink";
inline constexpr const char *DELLINK = "dellink";
// An "interface-list" event with state "begin" opens the list of every
// interface of the service (its "newlink" events), "end" closes it.
inline constexpr const char *INTERFACE_LIST = "interface-list";
inline constexpr const char *LIST_BEGIN = "begin";
inline constexpr const char *LIST_END = "end";
// In a list's "begin" marker, "1": the list follows a gap in what the
// service heard or told (its start, its bus connection lost, events not
// taken, kernel notifications dropped); what a peer set up for a port it
// names may be stale (a port that left and rejoined has the kernel's default
// path cost again). Without it the list answers a query.
inline constexpr const char *KEY_GAP = "gap";
inline constexpr const char *GAP_YES = "1";

} // namespace bus_contract
