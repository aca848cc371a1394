// The status answer: settings, bridge and every tracked port, as JSON.
#include "daemon/status.h"

#include <json-c/json.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "daemon/sink.h"
#include "daemon/state.h"

namespace {

constexpr const log_site &LOG_SITE = DAEMON_LOG_SITE;

struct json_deleter {
    // Drops the one reference held here; values added to the object go with it, as json-c gives
    // them to their parent.
    void operator()(json_object *object) const noexcept { json_object_put(object); }
};
using json_ptr = std::unique_ptr<json_object, json_deleter>;

// The same flags serve for measuring and for sending; with others, the length checked against the
// message limit would not be that of the text sent.
constexpr int TEXT_FLAGS = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;

const char *type_name(interface_type type) {
    switch (type) {
    case INTERFACE_TYPE_ETHERNET:
        return "ethernet";
    case INTERFACE_TYPE_WIFI:
        return "wifi";
    case INTERFACE_TYPE_WDS:
        return "wds";
    case INTERFACE_TYPE_DWDS:
        return "dwds";
    case INTERFACE_TYPE_OTHER:
        // No default label, so that the compiler can warn when a new type has no name here; a
        // value outside the enum also ends as "other".
        break;
    }
    return "other";
}

// The object takes over the value, so callers must not free it. A null pointer is stored as JSON
// null, and a key already present has its value replaced, which status_answer relies on.
void add(json_object *object, const char *key, json_object *value) {
    json_object_object_add(object, key, value);
}

// The order is part of the answer's form: udprate first, phyrate second.
json_object *pair(const rate_sample &sample) {
    json_object *array = json_object_new_array_ext(2);
    json_object_array_add(array, json_object_new_int(sample.udprate));
    json_object_array_add(array, json_object_new_int(sample.phyrate));
    return array;
}

json_object *counters(const hysteresis_counters &values) {
    json_object *array = json_object_new_array_ext(INTERFACE_HYSTERESIS_COUNTERS);
    for (int32_t value : values)
        json_object_array_add(array, json_object_new_int(value));
    return array;
}

// The ring's newest samples, newest first.
json_object *newest(const interface_record &record) {
    uint32_t shown = std::min<uint32_t>(record.samples_count, STATUS_NEWEST_SAMPLES);
    json_object *array = json_object_new_array_ext(static_cast<int>(shown));
    uint32_t slot = record.samples_offset;
    for (uint32_t i = 0; i < shown; ++i) {
        // The newest sample lies just below the offset, so the step comes before the read, and
        // slot 0 wraps to the last one. With offset 2 in a ring of 11 the slots read are 1, 0, 10.
        slot = slot == 0 ? record.samples_size() - 1 : slot - 1;
        json_object_array_add(array, pair(record.sample_at(slot)));
    }
    return array;
}

// Every sample the ring holds, in slot order.
json_object *whole_ring(const interface_record &record) {
    json_object *array = json_object_new_array_ext(static_cast<int>(record.samples_count));
    // Counts up from slot 0 without regard to the offset, so once the ring has wrapped this is not
    // the order in time; a reader needs the entry's "offset" to find the newest.
    for (uint32_t slot = 0; slot < record.samples_count; ++slot)
        json_object_array_add(array, pair(record.sample_at(slot)));
    return array;
}

// The entry is owned by the returned pointer until status_answer releases it into the ports array;
// one that does not fit is freed with its pointer.
json_ptr port_entry(const interface_record &record, bool ring) {
    json_ptr entry(json_object_new_object());
    json_object *e = entry.get();
    add(e, "name",
        json_object_new_string_len(record.name.data(), static_cast<int>(record.name.size())));
    add(e, "type", json_object_new_string(type_name(record.type)));
    // An absent state becomes null, which keeps it apart from a state of 0.
    add(e, "stp_state", record.stp_state ? json_object_new_int(*record.stp_state) : nullptr);
    add(e, "cost", record.stp_cost ? json_object_new_int(*record.stp_cost) : nullptr);
    // Differs from "cost" being present: a port with early cost starts with a stored cost that is
    // invalid, and then shows a number beside a false "cost_set".
    add(e, "cost_set", json_object_new_boolean(daemon_stp_cost_is_valid(record.stp_cost)));
    add(e, "samples", json_object_new_int64(record.samples_count));
    add(e, "offset", json_object_new_int64(record.samples_offset));
    add(e, "newest", newest(record));
    if (ring)
        add(e, "ring", whole_ring(record));
    add(e, "accepted", pair(record.current));
    json_object *hysteresis = json_object_new_object();
    add(hysteresis, "udp", counters(record.udp_hysteresis));
    add(hysteresis, "phy", counters(record.phy_hysteresis));
    add(e, "hysteresis", hysteresis);
    add(e, "reported", pair(record.reported));
    json_object *published = nullptr;
    // A report time of 0 stands for no report yet and gives null. After a report that was not
    // valid, the time is given without a cost.
    if (record.reported_at != 0) {
        published = json_object_new_object();
        add(published, "at_ms", json_object_new_int64(static_cast<int64_t>(record.reported_at)));
        if (record.reported.is_valid())
            add(published, "cost", json_object_new_int(metric_cost(record.reported.udprate)));
    }
    add(e, "published", published);
    return entry;
}

// The events of the answer's newest cycles: what a recorder that keeps up
// with the samples needs.
json_object *port_events(const daemon_state &self) {
    json_object *array = json_object_new_array();
    for (const daemon_port_event &e : self.port_events) {
        // With 20 cycles run, an event of cycle 12 is kept (12 + 8 is not below 20) and one of
        // cycle 11 is skipped. Adding on the left avoids the unsigned wrap that cycles - 8 would
        // have during the first cycles.
        if (e.cycle + DAEMON_CYCLE_TIMES_KEPT < self.cycles)
            continue;
        json_object *entry = json_object_new_object();
        add(entry, "seq", json_object_new_int64(static_cast<int64_t>(e.seq)));
        add(entry, "cycle", json_object_new_int64(static_cast<int64_t>(e.cycle)));
        add(entry, "port",
            json_object_new_string_len(e.port.data(), static_cast<int>(e.port.size())));
        // Each kind writes just the fields that daemon_note_port_event or daemon_note_leave filled
        // for it; the others hold defaults and would mislead a recorder.
        switch (e.what) {
        case daemon_port_event::kind::join:
            add(entry, "what", json_object_new_string("join"));
            add(entry, "type", json_object_new_string(type_name(e.type)));
            break;
        case daemon_port_event::kind::leave: {
            add(entry, "what", json_object_new_string("leave"));
            add(entry, "samples", json_object_new_int64(e.samples));
            add(entry, "offset", json_object_new_int64(e.offset));
            json_object *last = json_object_new_array_ext(static_cast<int>(e.newest.size()));
            for (const rate_sample &sample : e.newest)
                json_object_array_add(last, pair(sample));
            add(entry, "newest", last);
            add(entry, "reported", pair(e.reported));
            break;
        }
        case daemon_port_event::kind::stp:
            add(entry, "what", json_object_new_string("stp"));
            add(entry, "state", json_object_new_int(e.stp_state));
            break;
        case daemon_port_event::kind::again:
            add(entry, "what", json_object_new_string("again"));
            break;
        }
        json_object_array_add(array, entry);
    }
    return array;
}

json_object *cycle_times(const daemon_state &self) {
    // Before eight cycles have run the later slots still hold their initial zeros, so no more than
    // the cycles run are shown.
    uint64_t shown = std::min<uint64_t>(self.cycles, DAEMON_CYCLE_TIMES_KEPT);
    json_object *array = json_object_new_array_ext(static_cast<int>(shown));
    for (uint64_t back = 0; back < shown; ++back) {
        // Cannot wrap below zero, as back stays below the number of cycles. After 10 cycles the
        // slots read are 1, 0, 7, 6 and so on down to 2.
        uint64_t slot = (self.cycles - 1 - back) % DAEMON_CYCLE_TIMES_KEPT;
        json_object_array_add(
            array, json_object_new_int64(static_cast<int64_t>(self.cycle_times_ms[slot])));
    }
    return array;
}

json_object *settings_of(const daemon_state &self) {
    // Size, minimum and limits come from the registry itself, so the answer shows what it works
    // with rather than what the settings asked for.
    const interfaces_options &options = self.registry.options();
    json_object *settings = json_object_new_object();
    add(settings, "interval_ms", json_object_new_int(self.settings.interval_ms));
    add(settings, "size", json_object_new_int64(options.samples_size));
    add(settings, "minimum", json_object_new_int64(options.samples_minimum));
    add(settings, "follow_updates", json_object_new_boolean(self.settings.follow_updates));
    add(settings, "early_cost", json_object_new_boolean(self.settings.early_cost));
    json_object *limits = json_object_new_array_ext(INTERFACE_HYSTERESIS_LIMITS);
    for (int32_t limit : options.limits)
        json_object_array_add(limits, json_object_new_int(limit));
    add(settings, "limits", limits);
    return settings;
}

// The text belongs to the object and is replaced when that object is serialised again, so just its
// length leaves this function.
size_t text_length(json_object *object) {
    return std::strlen(json_object_to_json_string_ext(object, TEXT_FLAGS));
}

// What a query asks for: {"rings":true} every port's whole ring, and
// "first":K the ports from the registry's K-th on (the pages of an answer
// too large for one message).
struct status_query {
    bool rings = false;
    size_t first = 0;
};

// Never fails: a missing text, one that does not parse or one that is no object is answered like
// {}. A field of the wrong type is ignored by itself, and the other still counts.
status_query query_of(const char *text) {
    status_query q;
    json_ptr root(text ? json_tokener_parse(text) : nullptr);
    if (!root || !json_object_is_type(root.get(), json_type_object))
        return q;
    json_object *value = nullptr;
    if (json_object_object_get_ex(root.get(), "rings", &value) &&
        json_object_is_type(value, json_type_boolean))
        q.rings = json_object_get_boolean(value);
    // The sign is checked before the cast, since -1 as a size_t would be a huge index and skip
    // every port.
    if (json_object_object_get_ex(root.get(), "first", &value) &&
        json_object_is_type(value, json_type_int) && json_object_get_int64(value) > 0)
        q.first = static_cast<size_t>(json_object_get_int64(value));
    return q;
}

} // namespace

// Builds the answer without ports, measures it, then adds port entries while they fit and sends
// the text. The registry is only read, so asking does not change what the daemon decides.
int status_answer(daemon_state &self, const char *asker, const char *query) {
    const interfaces &registry = self.registry;
    const clock_source &clock = *self.clock;
    const status_query q = query_of(query);
    json_ptr root(json_object_new_object());
    json_object *r = root.get();
    add(r, "now_ms", json_object_new_int64(static_cast<int64_t>(clock.now_ms())));
    add(r, "last_cycle_ms", json_object_new_int64(static_cast<int64_t>(self.last_cycle_ms)));
    add(r, "cycles", json_object_new_int64(static_cast<int64_t>(self.cycles)));
    json_object *totals = json_object_new_object();
    add(totals, "updates_published",
        json_object_new_int64(static_cast<int64_t>(self.updates_published)));
    add(totals, "costs_set", json_object_new_int64(static_cast<int64_t>(self.costs_set)));
    add(totals, "bus_reconnects", json_object_new_int64(static_cast<int64_t>(self.bus_reconnects)));
    add(r, "counters", totals);
    add(r, "cycle_times_ms", cycle_times(self));
    add(r, "settings", settings_of(self));
    const char *bridge = self.bridge_name.get();
    add(r, "bridge", bridge ? json_object_new_string(bridge) : nullptr);
    add(r, "event_seq", json_object_new_int64(static_cast<int64_t>(self.port_events_seq)));
    add(r, "events", port_events(self));
    add(r, "first", json_object_new_int64(static_cast<int64_t>(q.first)));
    json_object *ports = json_object_new_array();
    // Added while still empty: the root owns the array from here on, and the pointer stays good
    // for filling it below.
    add(r, "ports", ports);
    // The key has to be there before the text is measured, so that its name is counted; the final
    // number replaces the 0 after the loop.
    add(r, "ports_left_out", json_object_new_int64(0));

    // The text is measured as it is, with room for the count's digits; a
    // store's bridge name too long for any answer is left out first.
    constexpr size_t COUNT_ROOM = 20;
    size_t length = text_length(r) + COUNT_ROOM;
    if (length > TOVIX_PAYLOAD_MAX) {
        // Adding the keys again replaces their values, so the answer keeps its form with a null
        // bridge and no events, and the text is then measured anew.
        add(r, "bridge", nullptr);
        add(r, "events", json_object_new_array());
        length = text_length(r) + COUNT_ROOM;
    }
    // The first ports of the registry (from the one asked for) are sent;
    // those from the first that would take the text past one bus message on
    // are left out, and counted.
    int64_t left_out = 0;
    // A start at or past the registry's end sends no ports and counts none as left out.
    for (size_t i = q.first; i < registry.size(); ++i) {
        json_ptr entry = port_entry(registry[i], q.rings);
        // The extra byte is the comma between entries; the first entry has none, so the sum may be
        // one too high but not too low.
        size_t entry_length = text_length(entry.get()) + 1;
        // After the first port that does not fit, smaller ones are left out too, so the ports sent
        // are an unbroken run. If 6 of 10 fit from 0 on, 4 are left out and the next query asks
        // for "first":6.
        if (left_out || length + entry_length > TOVIX_PAYLOAD_MAX) {
            ++left_out;
            continue;
        }
        length += entry_length;
        // The array takes over the entry, so the pointer must let go of it or it would be freed
        // twice.
        json_object_array_add(ports, entry.release());
    }
    add(r, "ports_left_out", json_object_new_int64(left_out));
    // The text lives inside the root, which therefore has to last until the send is done.
    const char *text = json_object_to_json_string_ext(r, TEXT_FLAGS);
    TRELMO_LOG(DEBUG_LEVEL_DEBUG, "status_answer", "status to %s: %zu bytes", asker,
               std::strlen(text));
    // The JSON goes in as an argument and not as the format, since a percent sign in a port's name
    // would otherwise be read as a conversion.
    if (tovix_client_put_string_to(self.bus.get(), asker, bus_contract::STATUS_ANSWER, "%s",
                                   text) != 0) {
        // An asker that has gone, or a full queue, is no fault of the connection.
        int error = errno;
        // The error number was copied first because logging may overwrite errno, and
        // daemon_send_failed decides by it whether the bus is lost.
        TRELMO_LOG(DEBUG_LEVEL_ERROR, "status_answer", "can not send status to %s", asker);
        daemon_send_failed(self, error);
        return -1;
    }
    return 0;
}
