#include "daemon/daemon.h"

#include <cstdio>

#include "platform/quenstal.h"

namespace {

// Produced here rather than left to the C library, so that every C library
// prints a missing text the same way.
const char *text_or_null(const char *text) {
    return text ? text : "(null)";
}

// A stored cost counts as set when, read unsigned, it lies in 1..49999.
bool stp_cost_is_valid(int32_t cost) {
    uint32_t value = static_cast<uint32_t>(cost);
    return value >= 1 && value < 50000;
}

bool needs_min_samples(interface_type type) {
    return type == INTERFACE_TYPE_WIFI || type == INTERFACE_TYPE_DWDS;
}

bool gets_path_cost(interface_type type) {
    return type == INTERFACE_TYPE_WIFI || type == INTERFACE_TYPE_WDS || type == INTERFACE_TYPE_DWDS;
}

// Off unless the store says "1": as laid down, a cost is set only when a
// port starts forwarding.
bool follows_updates() {
    return daemon_read_int(daemon_self.follow_text.get()) == 1;
}

// With follow_updates, a changed cost that is published for a forwarding
// port whose cost was set goes to the bridge too; the hysteresis has already
// damped it. A port without a set cost gets one from the STP callback.
void follow_published_cost(const char *name, int32_t cost) {
    interface_record *record = interfaces_get_by_name(daemon_self.registry.get(), name);
    if (!gets_path_cost(interface_get_type(record)) || !stp_cost_is_valid(cost))
        return;
    int32_t state = 0;
    int32_t stored = 0;
    interface_get_stp_state(record, &state);
    interface_get_stp_cost(record, &stored);
    if (state != DAEMON_STP_FORWARDING || !stp_cost_is_valid(stored) || stored == cost)
        return;

    DAEMON_LOG(DEBUG_LEVEL_NOTICE, "interfaces_callback_update",
               "%s is in forwarding state and its cost changed from %d! set stp cost (%d)", name,
               stored, cost);
    interface_set_stp_cost(record, cost);
    routing_set_path_cost(daemon_self.bridge_name.get(), name, cost);
}

} // namespace

int32_t interfaces_callback_update(void *, const char *name, const char *detail, int32_t cost) {
    name = text_or_null(name);
    detail = text_or_null(detail);
    DAEMON_LOG(DEBUG_LEVEL_INFO, "interfaces_callback_update",
               "interfaces event update: %s, %s, %d", name, detail, cost);

    char text[DAEMON_METRIC_TEXT_MAX + 1];
    std::snprintf(text, sizeof text, "%s %s %d", name, detail, cost);
    int32_t sent = tovix_client_put_string(daemon_self.bus.get(), DAEMON_METRIC_EVENT, "%s", text);
    if (follows_updates())
        follow_published_cost(name, cost);
    // Not sent: the engine tries again; the connection may be gone, and what
    // the service announced meanwhile with it.
    if (sent != 0)
        daemon_bus_lost();
    return sent;
}

int32_t interfaces_callback_stp_update(void *, const char *name, const char *, int32_t cost) {
    interface_record *record = interfaces_get_by_name(daemon_self.registry.get(), name);
    interface_type type = interface_get_type(record);
    if (!gets_path_cost(type))
        return 0;
    if (needs_min_samples(type) && !interface_has_min_samples(record))
        return 0;

    int32_t state = 0;
    int32_t stored = 0;
    interface_get_stp_state(record, &state);
    interface_get_stp_cost(record, &stored);
    if (state != DAEMON_STP_FORWARDING || stp_cost_is_valid(stored))
        return 0;

    // A cost of 50000 (a rate below 20) counts as not set, so it is set again
    // in every cycle. That is harmless, but a notice each time would fill the
    // log by one line per cycle: the same cost again is told at info level.
    uint32_t level = stored == cost ? DEBUG_LEVEL_INFO : DEBUG_LEVEL_NOTICE;
    DAEMON_LOG(level, "interfaces_callback_stp_update",
               "%s is in forwarding state and cost is invalid! set stp cost (%d)", name, cost);
    interface_set_stp_cost(record, cost);
    // Not examined: the stored cost stands even when the bridge refuses it.
    routing_set_path_cost(daemon_self.bridge_name.get(), name, cost);
    return 0;
}
