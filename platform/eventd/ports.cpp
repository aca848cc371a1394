/*
 * Turns kernel link messages into changes of a table of bridge ports, and those changes into link
 * events with a JSON text for the bus. A single message goes through ports_apply, which picks a
 * path by address family; a whole dump goes through ports_resync, which builds a new port list and
 * tells how it differs from the old one. Both append to a vector the caller owns and send nothing
 * themselves. The ports belong to the interface in bridge_ifindex: when that becomes 0 or another
 * index, the old ports go too, so messages must be applied in the order they came.
 */
#include "platform/eventd/ports.h"

#include <json-c/json.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "platform/bus_contract.h"
#include "platform/c_ptr.h"

namespace {

using json_ptr = c_owner<json_object, json_object_put>;

// The pointer leads into the table's vector, so adding or erasing a port makes it stale. Null when
// the index is not tracked.
port *find_port(ports_table &table, int32_t ifindex) {
    auto it = std::find_if(table.ports.begin(), table.ports.end(),
                           [ifindex](const port &p) { return p.ifindex == ifindex; });
    return it == table.ports.end() ? nullptr : &*it;
}

void announce_port(const port &p, std::vector<port_event> &events) {
    events.push_back({port_event_kind::newlink, p.name});
    // trelmo learns the state only from "stp-state": never one it was not told.
    if (p.stp_state >= 0)
        events.push_back({port_event_kind::stp_state, p.name, p.stp_state});
}

void remove_port(ports_table &table, int32_t ifindex, std::vector<port_event> &events) {
    auto it = std::find_if(table.ports.begin(), table.ports.end(),
                           [ifindex](const port &p) { return p.ifindex == ifindex; });
    // A departure can be told by a generic and a bridge message; the second finds nothing here and
    // makes no event.
    if (it == table.ports.end())
        return;
    // Must come before the erase, which destroys the name copied here.
    events.push_back({port_event_kind::dellink, it->name});
    table.ports.erase(it);
}

void remove_all(ports_table &table, std::vector<port_event> &events) {
    for (const port &p : table.ports)
        events.push_back({port_event_kind::dellink, p.name});
    table.ports.clear();
}

// A new name is a new port to trelmo: the old one goes first.
void rename_port(port &p, const char *name, std::vector<port_event> &events) {
    // An empty name counts as not told, and the known one stays.
    if (name[0] == '\0' || p.name == name)
        return;
    events.push_back({port_event_kind::dellink, p.name});
    p.name = name;
    announce_port(p, events);
}

// The generic link messages tell which interfaces exist, their names and
// masters; the port state comes only with the bridge's own messages.
void apply_generic(ports_table &table, const rtnl_link &link, std::vector<port_event> &events) {
    bool is_bridge = table.bridge_ifindex != 0 && link.ifindex == table.bridge_ifindex;
    if (link.type == RTM_DELLINK) {
        if (is_bridge) {
            remove_all(table, events);
            table.bridge_ifindex = 0;
        } else {
            remove_port(table, link.ifindex, events);
        }
        return;
    }
    // Also reached when the index is 0 and the bridge has just appeared. Its ports are not known
    // yet; they enter through their own bridge messages.
    if (link.name[0] != '\0' && table.bridge == link.name && !is_bridge) {
        // Names are unique: another interface under this name means that the
        // bridge we knew is gone.
        remove_all(table, events);
        table.bridge_ifindex = link.ifindex;
        return;
    }
    if (is_bridge) {
        // A renamed bridge still exists but is no longer the watched one, so its ports go as if it
        // had been deleted.
        if (link.name[0] != '\0' && table.bridge != link.name) {
            remove_all(table, events);
            table.bridge_ifindex = 0;
        }
        return;
    }
    port *p = find_port(table, link.ifindex);
    if (!p)
        return;
    // The return matters: remove_port erases the element that p points to.
    if (link.master != table.bridge_ifindex) {
        remove_port(table, link.ifindex, events);
        return;
    }
    rename_port(*p, link.name, events);
}

void apply_bridge_port(ports_table &table, const rtnl_link &link, std::vector<port_event> &events) {
    if (link.ifindex == table.bridge_ifindex)
        return;
    // In the bridge family a deletion means that the port left its bridge; the interface itself
    // may live on.
    if (link.type == RTM_DELLINK) {
        remove_port(table, link.ifindex, events);
        return;
    }
    port *p = find_port(table, link.ifindex);
    if (table.bridge_ifindex == 0 || link.master != table.bridge_ifindex) {
        if (p)
            remove_port(table, link.ifindex, events);
        return;
    }
    if (!p) {
        // Events identify a port by name, so one without a name stays out until a later message
        // brings it.
        if (link.name[0] == '\0')
            return;
        table.ports.push_back({link.ifindex, link.name, link.stp_state});
        announce_port(table.ports.back(), events);
        return;
    }
    rename_port(*p, link.name, events);
    // A negative state means that the message told none: a port at 3 stays at 3. After a rename
    // the old state has just been announced, and a differing new one follows it.
    if (link.stp_state >= 0 && link.stp_state != p->stp_state) {
        p->stp_state = link.stp_state;
        events.push_back({port_event_kind::stp_state, p->name, p->stp_state});
    }
}

const char *state_text(port_event_kind kind) {
    return kind == port_event_kind::newlink ? bus_contract::NEWLINK : bus_contract::DELLINK;
}

bool add_string(json_object *obj, const char *key, const char *value) {
    json_object *text = json_object_new_string(value);
    if (!text)
        return false;
    // On success the object owns the text; on failure it is still ours to release.
    if (json_object_object_add(obj, key, text) == 0)
        return true;
    json_object_put(text);
    return false;
}

} // namespace

void ports_apply(ports_table &table, const rtnl_link &link, std::vector<port_event> &events) {
    if (link.family == AF_BRIDGE)
        apply_bridge_port(table, link, events);
    else
        apply_generic(table, link, events);
}

void ports_resync(ports_table &table, int32_t bridge_ifindex, const std::vector<rtnl_link> &dump,
                  std::vector<port_event> &events) {
    std::vector<port> now;
    for (const rtnl_link &link : dump) {
        // An interface that changed while the dump ran can be listed twice;
        // the later message is the newer.
        auto seen = std::find_if(now.begin(), now.end(),
                                 [&link](const port &p) { return p.ifindex == link.ifindex; });
        // A later entry that no longer qualifies also cancels an earlier one for the same
        // interface.
        if (bridge_ifindex == 0 || link.type != RTM_NEWLINK || link.master != bridge_ifindex ||
            link.ifindex == bridge_ifindex || link.name[0] == '\0') {
            if (seen != now.end())
                now.erase(seen);
            continue;
        }
        if (seen != now.end())
            *seen = {link.ifindex, link.name, link.stp_state};
        else
            now.push_back({link.ifindex, link.name, link.stp_state});
    }
    // Ports of a bridge made anew under the same name left the old one.
    bool same_bridge = table.bridge_ifindex == bridge_ifindex;
    // Index and name must both match, so a rename gives a dellink here and a newlink below. With
    // another bridge index no old port matches, even one listed again.
    auto in_now = [&now, same_bridge](const port &old) {
        return same_bridge && std::any_of(now.begin(), now.end(), [&old](const port &p) {
                   return p.ifindex == old.ifindex && p.name == old.name;
               });
    };
    // Departures first, so that a name that moved to another interface is
    // gone before it comes back.
    for (const port &old : table.ports) {
        if (!in_now(old))
            events.push_back({port_event_kind::dellink, old.name});
    }
    for (port &p : now) {
        // Looks in the old table, which must therefore stay untouched until this loop is done.
        port *old = same_bridge ? find_port(table, p.ifindex) : nullptr;
        if (!old || old->name != p.name) {
            announce_port(p, events);
        } else if (p.stp_state < 0) {
            // A dump entry without a state inherits the known one, so moving the new list in does
            // not lose it.
            p.stp_state = old->stp_state;
        } else if (p.stp_state != old->stp_state) {
            events.push_back({port_event_kind::stp_state, p.name, p.stp_state});
        }
    }
    table.bridge_ifindex = bridge_ifindex;
    table.ports = std::move(now);
}

void ports_resync(ports_table &table, int32_t bridge_ifindex, const std::vector<rtnl_link> &dump,
                  const std::vector<rtnl_link> &notes, std::vector<port_event> &events) {
    // Dump and notifications are played through on a copy, and the events in steps are thrown
    // away. With a port at 3, a dump saying 3 and notifications saying 1 and then 3, steps holds
    // two state events but the caller gets none.
    ports_table next = table;
    std::vector<port_event> steps;
    ports_resync(next, bridge_ifindex, dump, steps);
    for (const rtnl_link &link : notes)
        ports_apply(next, link, steps);
    // The result as a dump of its own, whose difference to the table is told.
    std::vector<rtnl_link> result;
    // Type, master and name are filled in so that each port passes the dump filter. If the bridge
    // went meanwhile, next has no ports and every old one is told as gone.
    for (const port &p : next.ports) {
        rtnl_link link;
        link.type = RTM_NEWLINK;
        link.family = AF_BRIDGE;
        link.ifindex = p.ifindex;
        p.name.copy(link.name, sizeof link.name - 1);
        link.master = next.bridge_ifindex;
        link.stp_state = p.stp_state;
        result.push_back(link);
    }
    ports_resync(table, next.bridge_ifindex, result, events);
}

void ports_announce(const ports_table &table, std::vector<port_event> &events) {
    for (const port &p : table.ports)
        announce_port(p, events);
}

std::string port_event_payload(const port_event &event) {
    json_ptr obj(json_object_new_object());
    if (!obj)
        return {};
    bool stp = event.kind == port_event_kind::stp_state;
    // The state is sent as decimal text, so 3 becomes "3". state_text knows just the two link
    // kinds, hence the test before it.
    std::string state = stp ? std::to_string(event.stp_state) : state_text(event.kind);
    if (!add_string(obj.get(), bus_contract::KEY_IFNAME, event.ifname.c_str()) ||
        !add_string(obj.get(), bus_contract::KEY_NAME,
                    stp ? bus_contract::STP_STATE : bus_contract::LINK_STATUS) ||
        !add_string(obj.get(), bus_contract::KEY_STATE, state.c_str()))
        return {};
    // The text belongs to obj and is freed with it, so it is returned as a copy.
    const char *text = json_object_to_json_string_ext(
        obj.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    return text ? std::string(text) : std::string();
}
