// The port table: which notifications become which link events.
#include "platform/eventd/ports.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int32_t BR = 10;
// A master that is not the table's bridge, for ports that must be ignored or dropped.
constexpr int32_t OTHER_BR = 20;

// Builds the record that parsing would yield. The default state of -1 stands for a message that
// told no state, which differs from 0, a real state.
rtnl_link msg(uint16_t type, uint8_t family, int32_t ifindex, const char *name, int32_t master,
              int32_t state = -1) {
    rtnl_link link;
    link.type = type;
    link.family = family;
    link.ifindex = ifindex;
    // At most one byte less than the array is copied, which leaves its last byte as rtnl_link set
    // it up.
    std::strncpy(link.name, name, sizeof link.name - 1);
    link.master = master;
    link.stp_state = state;
    return link;
}

// The bridge's own port messages carry the state; the generic ones do not.
rtnl_link port_msg(int32_t ifindex, const char *name, int32_t master, int32_t state) {
    return msg(RTM_NEWLINK, AF_BRIDGE, ifindex, name, master, state);
}
rtnl_link port_gone(int32_t ifindex, const char *name) {
    // The bridge's own delete message still names the bridge as master, so the type and not the
    // master has to tell that the port left.
    return msg(RTM_DELLINK, AF_BRIDGE, ifindex, name, BR);
}
rtnl_link link_msg(int32_t ifindex, const char *name, int32_t master) {
    // No state is passed, so it stays -1. A master of 0 means the interface is in no bridge.
    return msg(RTM_NEWLINK, AF_UNSPEC, ifindex, name, master);
}
rtnl_link link_gone(int32_t ifindex, const char *name) {
    return msg(RTM_DELLINK, AF_UNSPEC, ifindex, name, 0);
}

// Renders events in the order they were added, such as "newlink wl1, stp wl1 0", so that one
// string comparison checks their number, order and content together.
std::string text(const std::vector<port_event> &events) {
    std::string out;
    for (const port_event &e : events) {
        if (!out.empty())
            out += ", ";
        if (e.kind == port_event_kind::stp_state)
            out += "stp " + e.ifname + " " + std::to_string(e.stp_state);
        else
            out += (e.kind == port_event_kind::newlink ? "newlink " : "dellink ") + e.ifname;
    }
    return out;
}

// Renders each port as index:name:state in the table's own order, so eth1 forwarding is
// "11:eth1:3". The expected strings therefore also fix the order of the ports, with new ones at
// the end.
std::string text(const ports_table &table) {
    std::string out;
    for (const port &p : table.ports) {
        if (!out.empty())
            out += ", ";
        out += std::to_string(p.ifindex) + ":" + p.name + ":" + std::to_string(p.stp_state);
    }
    return out;
}

// br-lan (10) with eth1 (11) forwarding and wl0 (12) learning.
ports_table two_ports() {
    ports_table table;
    table.bridge = "br-lan";
    table.bridge_ifindex = BR;
    table.ports = {{11, "eth1", 3}, {12, "wl0", 2}};
    return table;
}

// The messages are applied one by one to the table of two_ports(). The events are those of all the
// messages together, and the last field is the table once they are through.
struct apply_case {
    const char *what;
    std::vector<rtnl_link> input;
    const char *events;
    const char *after;
};

// GoogleTest finds this by the argument's type and prints the label of a failing case instead of
// the raw bytes of the struct.
void PrintTo(const apply_case &c, std::ostream *os) {
    *os << c.what;
}

class PortsApply : public testing::TestWithParam<apply_case> {};

TEST_P(PortsApply, EventsAndTable) {
    const apply_case &c = GetParam();
    ports_table table = two_ports();
    // One list collects the events of all the messages, so a repeated message that announced
    // something again would show as an extra entry.
    std::vector<port_event> events;
    for (const rtnl_link &link : c.input)
        ports_apply(table, link, events);
    EXPECT_EQ(text(events), c.events);
    EXPECT_EQ(text(table), c.after);
}

// In "join told twice" the generic message gives newlink without a state, the first port message
// adds "stp wl1 0", and the second changes nothing. In "port renamed" the generic message carries
// no state, so the new name is announced with the known 2, and the port message then brings 3.
// After "bridge deleted" the table follows no index, so a late port message with master 10 adds
// nothing. A bridge that returns as 30 is found by its name.
const apply_case apply_cases[] = {
    {"join",
     {port_msg(13, "wl1", BR, 0)},
     "newlink wl1, stp wl1 0",
     "11:eth1:3, 12:wl0:2, 13:wl1:0"},
    {"join told twice",
     {link_msg(13, "wl1", BR), port_msg(13, "wl1", BR, 0), port_msg(13, "wl1", BR, 0)},
     "newlink wl1, stp wl1 0",
     "11:eth1:3, 12:wl0:2, 13:wl1:0"},
    {"port of another bridge",
     {port_msg(13, "wl1", OTHER_BR, 3), link_msg(13, "wl1", OTHER_BR)},
     "",
     "11:eth1:3, 12:wl0:2"},
    {"states in turn",
     {port_msg(12, "wl0", BR, 3), port_msg(11, "eth1", BR, 0)},
     "stp wl0 3, stp eth1 0",
     "11:eth1:0, 12:wl0:3"},
    {"cost, flags or carrier: nothing",
     {port_msg(12, "wl0", BR, 2), link_msg(12, "wl0", BR), port_msg(12, "wl0", BR, -1)},
     "",
     "11:eth1:3, 12:wl0:2"},
    {"leaves the bridge",
     {port_gone(12, "wl0"), link_msg(12, "wl0", 0)},
     "dellink wl0",
     "11:eth1:3"},
    {"leaves, generic message first",
     {link_msg(12, "wl0", 0), port_gone(12, "wl0")},
     "dellink wl0",
     "11:eth1:3"},
    {"moves to another bridge", {port_msg(12, "wl0", OTHER_BR, 0)}, "dellink wl0", "11:eth1:3"},
    {"interface deleted", {link_gone(12, "wl0"), port_gone(12, "wl0")}, "dellink wl0", "11:eth1:3"},
    {"bridge deleted",
     {link_gone(BR, "br-lan"), port_msg(12, "wl0", BR, 3)},
     "dellink eth1, dellink wl0",
     ""},
    {"bridge renamed away", {link_msg(BR, "br-old", 0)}, "dellink eth1, dellink wl0", ""},
    {"bridge made anew",
     {link_gone(BR, "br-lan"), link_msg(30, "br-lan", 0), port_msg(12, "wl0", 30, 0)},
     "dellink eth1, dellink wl0, newlink wl0, stp wl0 0",
     "12:wl0:0"},
    {"port renamed",
     {link_msg(12, "wl9", BR), port_msg(12, "wl9", BR, 3)},
     "dellink wl0, newlink wl9, stp wl9 2, stp wl9 3",
     "11:eth1:3, 12:wl9:3"},
    {"a message without a name changes no name",
     {port_msg(12, "", BR, 3)},
     "stp wl0 3",
     "11:eth1:3, 12:wl0:3"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PortsApply, testing::ValuesIn(apply_cases),
                         [](const testing::TestParamInfo<apply_case> &info) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "join told twice" becomes join_told_twice. The names must also
                             // differ within a suite, so two labels must not differ in punctuation
                             // alone.
                             std::string name;
                             for (const char *p = info.param.what; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// The table knows the bridge's name but not its index, so a port message with master 10 cannot be
// matched and is dropped. The link message for br-lan supplies the index, and the same port
// message then counts as a join. Nothing is kept from the first attempt.
TEST(PortsApply, NothingBeforeTheBridgeExists) {
    ports_table table;
    table.bridge = "br-lan";
    std::vector<port_event> events;
    ports_apply(table, port_msg(12, "wl0", BR, 3), events);
    EXPECT_EQ(text(events), "");
    ports_apply(table, link_msg(BR, "br-lan", 0), events);
    ports_apply(table, port_msg(12, "wl0", BR, 3), events);
    EXPECT_EQ(text(events), "newlink wl0, stp wl0 3");
    EXPECT_EQ(table.bridge_ifindex, BR);
}

// The dump is the full list of ports: a port in the table that it does not show has left. A bridge
// index of 0 means that the bridge does not exist.
struct resync_case {
    const char *what;
    int32_t bridge_ifindex;
    std::vector<rtnl_link> dump;
    const char *events;
    const char *after;
};

void PrintTo(const resync_case &c, std::ostream *os) {
    *os << c.what;
}

class PortsResync : public testing::TestWithParam<resync_case> {};

// Starts from two_ports() and checks that the events lead from the old table to the new one, and
// that the table takes over the bridge index it was given.
TEST_P(PortsResync, AnnouncesOnlyTheDifference) {
    const resync_case &c = GetParam();
    ports_table table = two_ports();
    std::vector<port_event> events;
    ports_resync(table, c.bridge_ifindex, c.dump, events);
    EXPECT_EQ(text(events), c.events);
    EXPECT_EQ(text(table), c.after);
    EXPECT_EQ(table.bridge_ifindex, c.bridge_ifindex);
}

// In "stale table" eth1 is not listed and leaves, wl0 goes from 2 to 3, wl1 joins, and eth2
// belongs to bridge 20 and is ignored. A port is the same one only if index and name both match:
// wl0 moving from 12 to 15 is a leave and a join. So is a new bridge index, even though wl0 comes
// back with the same index, name and state. For an interface listed twice the last master decides,
// so eth1, last seen under 20, leaves.
const resync_case resync_cases[] = {
    {"unchanged",
     BR,
     {port_msg(11, "eth1", BR, 3), port_msg(12, "wl0", BR, 2)},
     "",
     "11:eth1:3, 12:wl0:2"},
    {"stale table",
     BR,
     {port_msg(12, "wl0", BR, 3), port_msg(13, "wl1", BR, 1), port_msg(14, "eth2", OTHER_BR, 3)},
     "dellink eth1, stp wl0 3, newlink wl1, stp wl1 1",
     "12:wl0:3, 13:wl1:1"},
    {"renamed",
     BR,
     {port_msg(11, "eth1", BR, 3), port_msg(12, "wl9", BR, 2)},
     "dellink wl0, newlink wl9, stp wl9 2",
     "11:eth1:3, 12:wl9:2"},
    {"name on another interface",
     BR,
     {port_msg(11, "eth1", BR, 3), port_msg(15, "wl0", BR, 0)},
     "dellink wl0, newlink wl0, stp wl0 0",
     "11:eth1:3, 15:wl0:0"},
    {"state not told keeps the known one",
     BR,
     {port_msg(11, "eth1", BR, -1), port_msg(12, "wl0", BR, 2)},
     "",
     "11:eth1:3, 12:wl0:2"},
    {"interface listed twice: the later message counts",
     BR,
     {port_msg(11, "eth1", BR, 3), port_msg(12, "wl0", BR, 2), port_msg(12, "wl9", BR, 3),
      port_msg(11, "eth1", OTHER_BR, 3)},
     "dellink eth1, dellink wl0, newlink wl9, stp wl9 3",
     "12:wl9:3"},
    {"bridge gone", 0, {port_msg(12, "wl0", BR, 3)}, "dellink eth1, dellink wl0", ""},
    {"bridge made anew",
     30,
     {port_msg(12, "wl0", 30, 2)},
     "dellink eth1, dellink wl0, newlink wl0, stp wl0 2",
     "12:wl0:2"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PortsResync, testing::ValuesIn(resync_cases),
                         [](const testing::TestParamInfo<resync_case> &info) {
                             std::string name;
                             for (const char *p = info.param.what; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// The notifications read with a dump: only the net change of the two is
// told. The dump shows wl0 (learning in the table) forwarding.
TEST(PortsResync, WithNotificationsTellsOnlyTheNetChange) {
    const std::vector<rtnl_link> dump{port_msg(11, "eth1", BR, 3), port_msg(12, "wl0", BR, 3)};
    struct notes_case {
        const char *what;
        std::vector<rtnl_link> notes;
        const char *events;
        const char *after;
        int32_t bridge_ifindex;
    };
    // The table has wl0 at 2 and the dump has it at 3. Told step by step, the first case would
    // give 3, 2 and 3 again; compared only at the end, it gives a single "stp wl0 3". In the third
    // case wl1 is added and removed by the notes, so it is never announced, while the dump's
    // change to wl0 still is.
    const notes_case cases[] = {
        {"older than the dump, then as new", // not learning again in between
         {port_msg(12, "wl0", BR, 2), port_msg(12, "wl0", BR, 3)},
         "stp wl0 3",
         "11:eth1:3, 12:wl0:3",
         BR},
        {"newer than the dump",
         {port_msg(12, "wl0", BR, 0)},
         "stp wl0 0",
         "11:eth1:3, 12:wl0:0",
         BR},
        {"a port that came and went",
         {port_msg(13, "wl1", BR, 1), port_gone(13, "wl1")},
         "stp wl0 3",
         "11:eth1:3, 12:wl0:3",
         BR},
        {"bridge made anew",
         {link_gone(BR, "br-lan"), link_msg(30, "br-lan", 0), port_msg(12, "wl0", 30, 1)},
         "dellink eth1, dellink wl0, newlink wl0, stp wl0 1",
         "12:wl0:1",
         30},
    };
    for (const notes_case &c : cases) {
        ports_table table = two_ports();
        std::vector<port_event> events;
        // The index passed is the one that goes with the dump. The notes may replace it, as in the
        // last case, where the table ends on 30.
        ports_resync(table, BR, dump, c.notes, events);
        EXPECT_EQ(text(events), c.events) << c.what;
        EXPECT_EQ(text(table), c.after) << c.what;
        EXPECT_EQ(table.bridge_ifindex, c.bridge_ifindex) << c.what;
    }
}

TEST(PortsAnnounce, NewlinkThenStateForEachPort) {
    ports_table table = two_ports();
    // This port's state is not known yet, so it gets a newlink and no state event; -1 must not
    // reach a listener as a state.
    table.ports.push_back({13, "wl1", -1});
    std::vector<port_event> events;
    ports_announce(table, events);
    EXPECT_EQ(text(events), "newlink eth1, stp eth1 3, newlink wl0, stp wl0 2, newlink wl1");
}

TEST(PortEventPayload, ExactTextWithNamesEscaped) {
    EXPECT_EQ(port_event_payload({port_event_kind::newlink, "wl0"}),
              R"({"ifname":"wl0","name":"link-status","state":"newlink"})");
    EXPECT_EQ(port_event_payload({port_event_kind::dellink, "eth1"}),
              R"({"ifname":"eth1","name":"link-status","state":"dellink"})");
    // The state is sent as a JSON string, "3" and not 3, and only for this kind of event. The
    // comparison is on the exact text, so the order of the keys and the lack of spaces count too.
    EXPECT_EQ(port_event_payload({port_event_kind::stp_state, "wl0", 3}),
              R"({"ifname":"wl0","name":"stp-state","state":"3"})");
    // Quote and backslash must be escaped, or the interface name would end the JSON string early.
    EXPECT_EQ(port_event_payload({port_event_kind::stp_state, "a\"b\\c", 0}),
              R"({"ifname":"a\"b\\c","name":"stp-state","state":"0"})");
}

} // namespace
