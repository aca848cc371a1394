#include "daemon/link.h"

#include <json-c/json.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <string_view>

#include "daemon/sink.h"

namespace {

constexpr const log_site &LOG_SITE = DAEMON_LOG_SITE;

} // namespace

namespace {

using json_ptr = c_owner<json_object, json_object_put>;

struct name_prefix {
    const char *prefix;
    interface_type type;
    // Store path that must give a non-empty text, or nullptr for none.
    const char *confirm_path;
};

constexpr const char *RADIO_PATH = "/Device/WiFi/Radio[Name=%s]/Name";
constexpr const char *ETHERNET_PATH = "/Device/Ethernet/Interface[Name=%s]/Name";

// First match wins; the empty prefix matches every name.
constexpr std::array<name_prefix, 5> name_prefixes{{
    {"wifi", INTERFACE_TYPE_WIFI, RADIO_PATH},
    {"wl", INTERFACE_TYPE_WIFI, RADIO_PATH},
    {"dwds", INTERFACE_TYPE_DWDS, nullptr},
    {"wds", INTERFACE_TYPE_WDS, nullptr},
    {"", INTERFACE_TYPE_ETHERNET, ETHERNET_PATH},
}};
static_assert(name_prefixes.back().prefix[0] == '\0', "the last entry must catch every name");

const name_prefix &prefix_of(const char *name) {
    for (const name_prefix &entry : name_prefixes) {
        if (strncasecmp(name, entry.prefix, std::strlen(entry.prefix)) == 0)
            return entry;
    }
    return name_prefixes.back();
}

// A name goes into a store path as the value of a [Name=...] selector. These
// characters would let it end the selector or the path element and pick
// another entry than the one of that name.
bool fits_store_path(const char *name) {
    return std::strpbrk(name, "/[]=") == nullptr;
}

// True when the store holds a non-empty entry for `name` at `path`.
bool store_confirms(const daemon_state &self, const char *path, const char *name) {
    if (!fits_store_path(name))
        return false;
    c_ptr<char> entry(pravik_client_get(self.store.get(), path, name));
    return entry && entry.get()[0] != '\0';
}

// The text of member `key` when it is a JSON string. *is_string tells a
// missing or mistyped member from one without text.
const char *member_text(json_object *root, const char *key, bool *is_string) {
    json_object *member =
        json_object_is_type(root, json_type_object) ? json_object_object_get(root, key) : nullptr;
    *is_string = member && json_object_is_type(member, json_type_string);
    return *is_string ? json_object_get_string(member) : nullptr;
}

bool is_json_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The payload as one JSON value: text after the value, other than blanks,
// makes it malformed like any other fault, so that nothing is taken from a
// payload that is not JSON as a whole.
json_ptr parse_payload(const char *payload) {
    size_t length = std::strlen(payload);
    if (length >= static_cast<size_t>(INT_MAX))
        return nullptr;
    std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tok(json_tokener_new(),
                                                                    json_tokener_free);
    if (!tok)
        return nullptr;
    // With its NUL, which ends a value at the end of the text (a number).
    json_ptr root(json_tokener_parse_ex(tok.get(), payload, static_cast<int>(length + 1)));
    if (!root || json_tokener_get_error(tok.get()) != json_tokener_success)
        return nullptr;
    for (size_t i = json_tokener_get_parse_end(tok.get()); i < length; ++i) {
        if (!is_json_blank(payload[i]))
            return nullptr;
    }
    return root;
}

} // namespace

// A port announced again while tracked, outside a list (a "dellink" was
// missed) or in a list that follows a gap in what the service or trelmo
// heard (a lost bus, lost notifications): in the gap the port may have left
// the bridge and come back, which gives it the kernel's default cost again,
// or left forwarding and returned. The cost set before says nothing about
// the bridge now, so it is set again. A list that answers a query alone
// changes nothing.
void daemon_forget_path_cost(interface_record &record) {
    if (!interface_has_stp(record.type) || !record.stp_cost)
        return;
    TRELMO_LOG(DEBUG_LEVEL_INFO, "callback_link_status",
               "interface %s announced again, its path cost is set again", record.name.c_str());
    record.stp_cost.reset();
}

namespace {

enum class add_outcome { tracked, waiting, failed };

// Tracks the port `name`. `quiet`: a retry of a pending port, whose
// failure was told when it came.
add_outcome add_interface(daemon_state &self, const char *name, bool quiet) {
    const name_prefix &entry = prefix_of(name);
    if (entry.confirm_path && !store_confirms(self, entry.confirm_path, name)) {
        // A Wi-Fi name without a radio entry is a further access point on a radio.
        if (!quiet)
            TRELMO_LOG(DEBUG_LEVEL_INFO, "callback_link_status",
                       entry.type == INTERFACE_TYPE_WIFI
                           ? "interface entry for %s is mbss, skip"
                           : "cannot find interface entry for %s, skip",
                       name);
        return add_outcome::waiting;
    }
    TRELMO_LOG(DEBUG_LEVEL_INFO, "callback_link_status", "adding interface %s type=%d", name,
               static_cast<int>(entry.type));
    if (interface_record *known = self.registry.find(name); known && known->type == entry.type) {
        if (!self.interface_list || self.list_after_gap) {
            daemon_note_port_event(self, daemon_port_event::kind::again, name, known->type);
            daemon_forget_path_cost(*known);
        }
        return add_outcome::tracked;
    }
    if (self.registry.add(entry.type, name) != 0) {
        if (!quiet)
            TRELMO_LOG(DEBUG_LEVEL_ERROR, "callback_link_status",
                       "can not add interface %s type=%d", name, static_cast<int>(entry.type));
        return add_outcome::failed;
    }
    daemon_start_path_cost(self, *self.registry.find(name));
    return add_outcome::tracked;
}

daemon_pending_port *find_pending(daemon_state &self, std::string_view name) {
    for (daemon_pending_port &port : self.pending_ports) {
        if (port.name == name)
            return &port;
    }
    return nullptr;
}

void keep_pending(daemon_state &self, const char *name) {
    if (!find_pending(self, name))
        self.pending_ports.push_back({name, std::nullopt});
}

void drop_pending(daemon_state &self, std::string_view name) {
    std::erase_if(self.pending_ports,
                  [name](const daemon_pending_port &port) { return port.name == name; });
}

// Records the STP state of a port that has a record; as an stp-state event.
void apply_stp_state(daemon_state &self, interface_record &record, int32_t stp_state) {
    daemon_note_port_event(self, daemon_port_event::kind::stp, record.name, record.type, stp_state);
    // Only the wireless port types keep an STP state and a path cost.
    const bool has_stp = interface_has_stp(record.type);
    if (has_stp)
        record.stp_state = stp_state;
    if (stp_state != DAEMON_STP_FORWARDING) {
        TRELMO_LOG(DEBUG_LEVEL_NOTICE, "callback_stp_status", "reset stp cost for: '%s'",
                   record.name.c_str());
        if (has_stp)
            record.stp_cost.reset();
    }
}

} // namespace

namespace {

// The text of a member that every link event carries; nullptr, logged,
// when it is missing, not a string, or without text.
const char *required_text(json_object *root, const char *key, const char *label) {
    bool is_string = false;
    const char *text = member_text(root, key, &is_string);
    if (!is_string)
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "handle_link_event", "can not get %s field", label);
    else if (!text)
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "handle_link_event", "can not get %s string", label);
    return text;
}

int on_link_status(daemon_state &self, json_object *, const char *ifname, const char *state) {
    return callback_link_status(self, ifname, state);
}

int on_stp_state(daemon_state &self, json_object *, const char *ifname, const char *state) {
    return callback_stp_status(self, ifname, state);
}

int on_interface_list(daemon_state &self, json_object *root, const char *, const char *state) {
    bool is_string = false;
    const char *gap = member_text(root, bus_contract::KEY_GAP, &is_string);
    return callback_interface_list(self, state,
                                   gap && std::strcmp(gap, bus_contract::GAP_YES) == 0);
}

// A link event trelmo takes, by its name. Without a state it is an error
// (`no_state`, at `no_state_level`) or, with none given, ignored as unknown;
// a failure of `apply` is logged as `failed` when one is given.
struct link_event_kind {
    const char *name;
    int (*apply)(daemon_state &self, json_object *root, const char *ifname, const char *state);
    uint32_t no_state_level;
    const char *no_state;
    const char *failed;
};

constexpr std::array<link_event_kind, 3> link_event_kinds{{
    {bus_contract::LINK_STATUS, on_link_status, DEBUG_LEVEL_INFO,
     "state field is mandatory for link-status event", "error processing link status"},
    {bus_contract::STP_STATE, on_stp_state, DEBUG_LEVEL_ERROR,
     "state field is mandatory for stp-status event", "error processing stp status"},
    {bus_contract::INTERFACE_LIST, on_interface_list, DEBUG_LEVEL_INFO, nullptr, nullptr},
}};

const link_event_kind *kind_of(std::string_view name) {
    for (const link_event_kind &kind : link_event_kinds) {
        if (name == kind.name)
            return &kind;
    }
    return nullptr;
}

int ignore_unknown(const char *name) {
    TRELMO_LOG(DEBUG_LEVEL_INFO, "handle_link_event", "Unknown link event \"%s\" ignoring..", name);
    return 0;
}

} // namespace

int handle_link_event(daemon_state &self, const char *payload) {
    json_ptr root(parse_payload(payload));
    if (!root) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "handle_link_event", "can not parse buffer");
        return -1;
    }
    const char *ifname = required_text(root.get(), bus_contract::KEY_IFNAME, "ifname");
    if (!ifname)
        return -1;
    const char *name = required_text(root.get(), bus_contract::KEY_NAME, "name");
    if (!name)
        return -1;
    const link_event_kind *kind = kind_of(name);

    bool is_string = false;
    const char *state = member_text(root.get(), bus_contract::KEY_STATE, &is_string);
    if (!is_string) {
        TRELMO_LOG(DEBUG_LEVEL_INFO, "handle_link_event", "can not get state field");
        if (!kind || !kind->no_state)
            return ignore_unknown(name);
        TRELMO_LOG(kind->no_state_level, "handle_link_event", "%s", kind->no_state);
        return -1;
    }
    if (!state) {
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "handle_link_event", "can not get state string");
        return -1;
    }
    if (!kind)
        return ignore_unknown(name);
    const int result = kind->apply(self, root.get(), ifname, state);
    if (result == -1 && kind->failed)
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "handle_link_event", "%s", kind->failed);
    return result;
}

int callback_link_status(daemon_state &self, const char *name, const char *state) {
    TRELMO_LOG(DEBUG_LEVEL_INFO, "callback_link_status", "event %s: %s", state, name);
    std::string_view link_state(state);
    std::optional<std::vector<std::string>> &list = self.interface_list;
    if (link_state == bus_contract::NEWLINK) {
        if (list && std::find(list->begin(), list->end(), name) == list->end())
            list->emplace_back(name);
        const interface_record *before = self.registry.find(name);
        // A plain pair, not an optional: GCC 12 takes an optional enum's
        // comparison for a read of uninitialised memory at -O2.
        const bool known_before = before != nullptr;
        const interface_type type_before = before ? before->type : interface_type{};
        const add_outcome outcome = add_interface(self, name, false);
        if (outcome != add_outcome::tracked) {
            keep_pending(self, name);
            return outcome == add_outcome::failed ? -1 : 0;
        }
        drop_pending(self, name);
        // A name tracked already with its type is no join; another type is.
        const interface_record *after = self.registry.find(name);
        if (after && (!known_before || type_before != after->type))
            daemon_note_port_event(self, daemon_port_event::kind::join, name, after->type);
        return 0;
    }
    if (link_state == bus_contract::DELLINK) {
        if (list)
            std::erase(*list, name);
        drop_pending(self, name);
        if (const interface_record *record = self.registry.find(name))
            daemon_note_leave(self, *record);
        self.registry.remove(name);
        return 0;
    }
    return 0;
}

int callback_stp_status(daemon_state &self, const char *name, const char *state) {
    int32_t stp_state = daemon_read_int(state);
    TRELMO_LOG(DEBUG_LEVEL_INFO, "callback_stp_status", "event stp_status: %s", name);
    interface_record *record = self.registry.find(name);
    if (record) {
        apply_stp_state(self, *record, stp_state);
        return 0;
    }
    // Kept for when it is tracked.
    if (daemon_pending_port *pending = find_pending(self, name)) {
        pending->stp_state = stp_state;
        return 0;
    }
    TRELMO_LOG(DEBUG_LEVEL_ERROR, "callback_stp_status",
               "interface is not found for %s. Impossible!", name);
    return -1;
}

void daemon_retry_pending(daemon_state &self) {
    for (size_t i = 0; i < self.pending_ports.size();) {
        const daemon_pending_port &port = self.pending_ports[i];
        if (add_interface(self, port.name.c_str(), true) != add_outcome::tracked) {
            i++;
            continue;
        }
        interface_record *record = self.registry.find(port.name);
        if (record) {
            daemon_note_port_event(self, daemon_port_event::kind::join, record->name, record->type);
            if (port.stp_state)
                apply_stp_state(self, *record, *port.stp_state);
        }
        self.pending_ports.erase(self.pending_ports.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

int callback_interface_list(daemon_state &self, const char *state, bool after_gap) {
    std::string_view list_state(state);
    std::optional<std::vector<std::string>> &list = self.interface_list;
    if (list_state == bus_contract::LIST_BEGIN) {
        TRELMO_LOG(DEBUG_LEVEL_INFO, "callback_interface_list", "interface list begins");
        list.emplace();
        // Any whole list after trelmo's own gap tells what it missed.
        self.list_after_gap = after_gap || self.heard_gap;
        return 0;
    }
    if (list_state != bus_contract::LIST_END)
        return 0;
    if (!list) {
        TRELMO_LOG(DEBUG_LEVEL_INFO, "callback_interface_list",
                   "interface list ends without its beginning, ignored");
        return 0;
    }
    // Whole: what trelmo missed has been told.
    self.heard_gap = false;
    std::vector<std::string> listed = std::move(*list);
    list.reset();
    std::erase_if(self.pending_ports, [&listed](const daemon_pending_port &port) {
        return std::find(listed.begin(), listed.end(), port.name) == listed.end();
    });
    std::vector<std::string> gone;
    for (size_t i = 0; i < self.registry.size(); i++) {
        const std::string &name = self.registry[i].name;
        if (std::find(listed.begin(), listed.end(), name) == listed.end())
            gone.push_back(name);
    }
    for (const std::string &name : gone) {
        TRELMO_LOG(DEBUG_LEVEL_NOTICE, "callback_interface_list", "interface %s is gone, removing",
                   name.c_str());
        if (const interface_record *record = self.registry.find(name))
            daemon_note_leave(self, *record);
        self.registry.remove(name);
    }
    TRELMO_LOG(DEBUG_LEVEL_INFO, "callback_interface_list", "interface list ends");
    return 0;
}
