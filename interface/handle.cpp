// The sampling cycle: one sample per record, the ring, the smoothing and the
// update decision.
#include "interface/interface.h"

#include "log/log.h"

namespace {

constexpr log_site LOG_SITE{"interface", "interface"};

// Milliseconds after which a record reports again even when nothing changed.
constexpr uint64_t REPORT_INTERVAL_MS = 599999;

// One sample with the reader of the record's type; nullopt for a type that
// has no reader.
std::optional<rate_sample> read_sample(const wireless_calls &calls, interface_record &record) {
    switch (record.type) {
    case INTERFACE_TYPE_ETHERNET:
        return ethernet_metric(record);
    case INTERFACE_TYPE_WIFI:
        return wireless_metric(calls, record);
    case INTERFACE_TYPE_WDS:
        return wds_metric(calls, record);
    case INTERFACE_TYPE_DWDS:
        return record.peer_pending ? rate_sample::invalid() : dwds_metric(calls, record);
    case INTERFACE_TYPE_OTHER:
        return other_metric(record);
    }
    return std::nullopt;
}

// Stores the sample; false when the ring holds the same values as before,
// that is when it was full and the slot already held this one.
bool ring_add(interface_record &record, rate_sample sample) {
    const uint32_t size = record.samples_size();
    const ring_slot slot = interface_record::slot_of(sample);
    ring_slot &place = record.samples[record.samples_offset];
    const bool changed = record.samples_count < size || place != slot;
    place = slot;
    // The offset is always inside the ring, so wrapping is one comparison
    // rather than a division.
    uint32_t offset = record.samples_offset + 1;
    record.samples_offset = offset >= size ? 0 : offset;
    uint32_t count = record.samples_count + 1;
    record.samples_count = count >= size ? size : count;
    return changed;
}

// Moves `current` towards the prefiltered means, each field only when its
// own hysteresis accepts the change.
void smooth(interface_record &record) {
    if (!record.has_min_samples()) {
        record.current = {0, 0};
        return;
    }
    // The same ring gives the same means, bit for bit.
    if (!record.means)
        record.means = metric_calculate_mean_prefilter(record);
    const rate_sample mean = *record.means;
    if (mean.udprate == -1 || mean.phyrate == -1) {
        record.current = {0, 0};
        return;
    }

    if (metric_rate_hysteresis(record.current.udprate, mean.udprate, record.udp_hysteresis,
                               record.limits))
        record.current.udprate = mean.udprate;
    if (metric_rate_hysteresis(record.current.phyrate, mean.phyrate, record.phy_hysteresis,
                               record.limits))
        record.current.phyrate = mean.phyrate;

    if (!record.current.is_valid())
        record.current = {0, 0};
}

bool update_due(const interface_record &record, uint64_t now) {
    // Unsigned: a clock reading below reported_at also makes an update due.
    if (now < record.reported_at || now - record.reported_at > REPORT_INTERVAL_MS) {
        TRELMO_LOG(DEBUG_LEVEL_DEBUG, "interface_add_metric_sample", "update due to clock @ %lld",
                   static_cast<long long>(now));
        return true;
    }
    if (!record.reported.is_valid()) {
        TRELMO_LOG(DEBUG_LEVEL_DEBUG, "interface_add_metric_sample",
                   "update due to invalid previous");
        return true;
    }
    if (rate_sample_differs(record.current, record.reported)) {
        TRELMO_LOG(DEBUG_LEVEL_DEBUG, "interface_add_metric_sample",
                   "update due to different udprate %d != %d", record.current.udprate,
                   record.reported.udprate);
        return true;
    }
    return false;
}

} // namespace

void interface_add_metric_sample(interface_record &record, rate_sample sample, cycle_sink &sink,
                                 const clock_source &clock) {
    if (ring_add(record, sample))
        record.means.reset();
    TRELMO_LOG(DEBUG_LEVEL_INFO, "interface_add_metric_sample",
               "  samples size: %d, count: %d, offset: %d, metric: %d",
               static_cast<int>(record.samples_size()), static_cast<int>(record.samples_count),
               static_cast<int>(record.samples_offset), metric_cost(sample.udprate));

    smooth(record);

    const uint64_t now = clock.now_ms();
    if (!update_due(record, now))
        return;
    // A value counts as reported once it was sent: after a failed send the
    // decision holds again in the next cycle, which tries once more.
    if (record.current.is_valid() && !sink.publish(record, metric_cost(record.current.udprate)))
        return;
    record.reported = record.current;
    record.reported_at = now;
}

void interfaces::handle(cycle_sink &sink, const clock_source &clock) {
    resolve_masters();
    refresh_setups();
    TRELMO_LOG(DEBUG_LEVEL_INFO, "interfaces_handle", "interfaces handle");

    // The sink neither adds nor removes ports, so the list stays as it is.
    for (const auto &entry : records_) {
        interface_record &record = *entry;
        const std::optional<rate_sample> read = read_sample(*calls_, record);
        if (!read) {
            TRELMO_LOG(DEBUG_LEVEL_ERROR, "interfaces_handle", "unknown interface type: %d",
                       static_cast<int>(record.type));
            continue;
        }
        TRELMO_LOG(DEBUG_LEVEL_INFO, "interfaces_handle", "  name: %s, type: %d",
                   record.name.c_str(), static_cast<int>(record.type));

        const rate_sample sample = *read;
        if (!sample.is_valid()) {
            check_radio_up(record);
            record.reported = rate_sample::invalid();
            continue;
        }
        TRELMO_LOG(DEBUG_LEVEL_INFO, "interfaces_handle", "%s metric phyrate: %d, udprate: %d",
                   record.name.c_str(), sample.phyrate, sample.udprate);
        sink.set_path_cost(record, metric_cost(sample.udprate));
        interface_add_metric_sample(record, sample, sink, clock);
    }
}
