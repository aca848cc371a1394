#include "daemon/sink.h"

#include <cerrno>
#include <cstdio>

#include "platform/quenstal.h"

namespace {

constexpr const log_site &LOG_SITE = DAEMON_LOG_SITE;

} // namespace

namespace {

// Wi-Fi and DWDS ports get a cost only once their ring holds the minimum.
bool needs_min_samples(interface_type type) {
    return type == INTERFACE_TYPE_WIFI || type == INTERFACE_TYPE_DWDS;
}

// For watchers (trelmoctl watch); not retried. A failed send may be a lost
// connection, as for the metric update.
void announce_path_cost(daemon_state &self, const char *name, int32_t cost) {
    if (tovix_client_put_string(self.bus.get(), bus_contract::PATH_COST_SET, "%s %s %d",
                                self.bridge_name.get(), name, cost) != 0)
        daemon_send_failed(self, errno);
}

} // namespace

// The hysteresis has already damped the published cost. A port without a
// set cost gets one from set_path_cost.
void daemon_follow_published_cost(daemon_state &self, const interface_record &published,
                                  int32_t cost, daemon_sink::path_cost_call set_cost) {
    // The cycle hands the record over read-only; the registry's own is changed.
    interface_record *record = self.registry.find(published.name);
    if (!record || !interface_has_stp(record->type) || !daemon_stp_cost_is_valid(cost))
        return;
    // With early cost every port carries its own cost, blocked or not: a
    // port whose cost rose and that then stopped forwarding would otherwise
    // keep the high cost after its link recovers, and the tree would never
    // come back to it.
    const bool forwarding = record->stp_state == DAEMON_STP_FORWARDING;
    if (!forwarding && !self.settings.early_cost)
        return;
    if (!daemon_stp_cost_is_valid(record->stp_cost) || record->stp_cost == cost)
        return;

    const char *name = record->name.c_str();
    if (forwarding)
        TRELMO_LOG(DEBUG_LEVEL_NOTICE, "interfaces_callback_update",
                   "%s is in forwarding state and its cost changed from %d! set stp cost (%d)",
                   name, *record->stp_cost, cost);
    else
        TRELMO_LOG(DEBUG_LEVEL_NOTICE, "interfaces_callback_update",
                   "%s holds its samples and its cost changed from %d! set stp cost (%d)", name,
                   *record->stp_cost, cost);
    record->stp_cost = cost;
    set_cost(self.bridge_name.get(), name, cost);
    self.costs_set++;
    announce_path_cost(self, name, cost);
}

bool daemon_stp_cost_is_valid(const std::optional<int32_t> &cost) {
    if (!cost)
        return false;
    uint32_t value = static_cast<uint32_t>(*cost);
    return value >= 1 && value < 50000;
}

bool daemon_sink::publish(const interface_record &record, int32_t cost) {
    // The cycle has no detail text for an update; it is published as "(null)".
    const char *name = record.name.c_str();
    TRELMO_LOG(DEBUG_LEVEL_INFO, "interfaces_callback_update",
               "interfaces event update: %s, %s, %d", name, "(null)", cost);

    char text[DAEMON_METRIC_TEXT_MAX + 1];
    std::snprintf(text, sizeof text, "%s (null) %d", name, cost);
    const bool sent =
        tovix_client_put_string(self_.bus.get(), bus_contract::METRIC_UPDATE, "%s", text) == 0;
    const int send_errno = errno;
    if (self_.settings.follow_updates)
        daemon_follow_published_cost(self_, record, cost, set_cost_);
    if (sent) {
        self_.updates_published++;
        return true;
    }
    // Not sent: the engine tries again; the connection may be gone, and what
    // the service announced meanwhile with it.
    daemon_send_failed(self_, send_errno);
    return false;
}

void daemon_start_path_cost(daemon_state &self, interface_record &record,
                            daemon_sink::path_cost_call set_cost) {
    if (!self.settings.early_cost || !interface_has_stp(record.type))
        return;
    const char *name = record.name.c_str();
    TRELMO_LOG(DEBUG_LEVEL_NOTICE, "interfaces_callback_stp_update",
               "%s is new, early cost: start at stp cost (%d)", name, DAEMON_EARLY_START_COST);
    record.stp_cost = DAEMON_EARLY_START_COST;
    set_cost(self.bridge_name.get(), name, DAEMON_EARLY_START_COST);
    self.costs_set++;
    announce_path_cost(self, name, DAEMON_EARLY_START_COST);
}

void daemon_sink::set_path_cost(interface_record &record, int32_t cost) {
    if (!interface_has_stp(record.type))
        return;
    if (needs_min_samples(record.type) && !record.has_min_samples())
        return;
    const bool early = self_.settings.early_cost;
    if (!early && record.stp_state != DAEMON_STP_FORWARDING)
        return;
    if (daemon_stp_cost_is_valid(record.stp_cost))
        return;

    // A cost of 50000 (a rate below 20) counts as not set, so it is set again
    // in every cycle. That is harmless, but a notice each time would fill the
    // log by one line per cycle: the same cost again is told at info level.
    const uint32_t level = record.stp_cost == cost ? DEBUG_LEVEL_INFO : DEBUG_LEVEL_NOTICE;
    const char *name = record.name.c_str();
    if (early)
        TRELMO_LOG(level, "interfaces_callback_stp_update",
                   "%s holds its samples and cost is invalid! set stp cost (%d)", name, cost);
    else
        TRELMO_LOG(level, "interfaces_callback_stp_update",
                   "%s is in forwarding state and cost is invalid! set stp cost (%d)", name, cost);
    record.stp_cost = cost;
    // Not examined: the stored cost stands even when the bridge refuses it.
    set_cost_(self_.bridge_name.get(), name, cost);
    self_.costs_set++;
    announce_path_cost(self_, name, cost);
}
