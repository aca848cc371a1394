// The sampling cycle: one sample per record, the ring, the smoothing and the
// update decision.
#include "interface/interface.h"

#include "debug/debug.h"
#include "readers/readers.h"

namespace {

constexpr const char *MODULE = "interface";
constexpr const char *SOURCE = "interface";

// Milliseconds after which a record reports again even when nothing changed.
constexpr uint64_t REPORT_INTERVAL_MS = 599999;

// Reads one sample with the reader of the record's type; false for a type
// that has no reader.
bool read_sample(const interface_record *record, rate_sample *sample) {
    switch (record->type) {
    case INTERFACE_TYPE_ETHERNET:
        *sample = ethernet_metric(record->name.get());
        return true;
    case INTERFACE_TYPE_WIFI:
        *sample = wireless_metric(record);
        return true;
    case INTERFACE_TYPE_WDS:
        *sample = wds_metric(record);
        return true;
    case INTERFACE_TYPE_DWDS:
        *sample = dwds_metric(record);
        return true;
    case INTERFACE_TYPE_OTHER:
        *sample = other_metric(record->name.get());
        return true;
    }
    return false;
}

void ring_add(interface_record *record, rate_sample sample) {
    record->samples.get()[record->samples_offset] = sample;
    // The offset is always inside the ring, so wrapping is one comparison
    // rather than a division.
    uint32_t offset = record->samples_offset + 1;
    record->samples_offset = offset >= record->samples_size ? 0 : offset;
    uint32_t count = record->samples_count + 1;
    record->samples_count = count >= record->samples_size ? record->samples_size : count;
}

// Moves `current` towards the prefiltered means, each field only when its
// own hysteresis accepts the change.
void smooth(interface_record *record) {
    if (!interface_has_min_samples(record)) {
        rate_sample_clear(&record->current);
        return;
    }

    rate_sample mean;
    if (metric_calculate_mean_prefilter(record, &mean) != 0 || mean.udprate == -1 ||
        mean.phyrate == -1) {
        rate_sample_clear(&record->current);
        return;
    }

    if (metric_hysteresis(metric_cost(record->current.udprate), metric_cost(mean.udprate),
                          record->udp_hysteresis, &record->options))
        record->current.udprate = mean.udprate;
    if (metric_hysteresis(metric_cost(record->current.phyrate), metric_cost(mean.phyrate),
                          record->phy_hysteresis, &record->options))
        record->current.phyrate = mean.phyrate;

    if (!rate_sample_is_valid(&record->current))
        rate_sample_clear(&record->current);
}

bool update_due(const interface_record *record, uint64_t now) {
    // Unsigned: a clock reading below reported_at also makes an update due.
    if (now < record->reported_at || now - record->reported_at > REPORT_INTERVAL_MS) {
        debug_print(MODULE, DEBUG_LEVEL_DEBUG, SOURCE, __LINE__, "interface_add_metric_sample",
                    "update due to clock @ %lld", static_cast<long long>(now));
        return true;
    }
    if (!rate_sample_is_valid(&record->reported)) {
        debug_print(MODULE, DEBUG_LEVEL_DEBUG, SOURCE, __LINE__, "interface_add_metric_sample",
                    "update due to invalid previous");
        return true;
    }
    if (rate_sample_differs(&record->current, &record->reported)) {
        debug_print(MODULE, DEBUG_LEVEL_DEBUG, SOURCE, __LINE__, "interface_add_metric_sample",
                    "update due to different udprate %d != %d", record->current.udprate,
                    record->reported.udprate);
        return true;
    }
    return false;
}

} // namespace

void interface_add_metric_sample(interfaces *registry, interface_record *record,
                                 rate_sample sample) {
    if (!registry || !record)
        return;

    ring_add(record, sample);
    debug_print(MODULE, DEBUG_LEVEL_INFO, SOURCE, __LINE__, "interface_add_metric_sample",
                "  samples size: %d, count: %d, offset: %d, metric: %d",
                static_cast<int>(record->samples_size), static_cast<int>(record->samples_count),
                static_cast<int>(record->samples_offset), metric_cost(sample.udprate));

    smooth(record);

    uint64_t now = debug_time_ms();
    if (!update_due(record, now))
        return;

    // A value counts as reported once it was sent: after a failed send the
    // decision holds again in the next cycle, which tries once more.
    const interfaces_options &options = registry->options;
    if (rate_sample_is_valid(&record->current) && options.update_callback &&
        options.update_callback(options.update_user_data, record->name.get(), nullptr,
                                metric_cost(record->current.udprate)) != 0)
        return;
    record->reported = record->current;
    record->reported_at = now;
}

int interfaces_handle(interfaces *registry) {
    if (!registry) {
        debug_print(MODULE, DEBUG_LEVEL_ERROR, SOURCE, __LINE__, "interfaces_handle",
                    "interfaces is invalid");
        return -1;
    }

    interfaces_resolve_masters(registry);
    debug_print(MODULE, DEBUG_LEVEL_INFO, SOURCE, __LINE__, "interfaces_handle",
                "interfaces handle");

    interface_record *next = nullptr;
    for (interface_record *record = registry->head; record; record = next) {
        next = record->next;

        rate_sample sample;
        if (!read_sample(record, &sample)) {
            debug_print(MODULE, DEBUG_LEVEL_ERROR, SOURCE, __LINE__, "interfaces_handle",
                        "unknown interface type: %d", static_cast<int>(record->type));
            continue;
        }
        debug_print(MODULE, DEBUG_LEVEL_INFO, SOURCE, __LINE__, "interfaces_handle",
                    "  name: %s, type: %d", record->name.get(), static_cast<int>(record->type));

        if (sample.udprate == -1 || sample.phyrate == -1) {
            rate_sample_invalidate(&record->reported);
            continue;
        }
        debug_print(MODULE, DEBUG_LEVEL_INFO, SOURCE, __LINE__, "interfaces_handle",
                    "%s metric phyrate: %d, udprate: %d", record->name.get(), sample.phyrate,
                    sample.udprate);

        const interfaces_options &options = registry->options;
        registry->sampling = record;
        if (options.stp_callback)
            options.stp_callback(options.stp_user_data, record->name.get(), nullptr,
                                 metric_cost(sample.udprate));
        interface_add_metric_sample(registry, record, sample);
        registry->sampling = nullptr;
    }
    return 0;
}
