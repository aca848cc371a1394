#include "interface/interface.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "debug/debug.h"
#include "platform/quenstal.h"

// Every line of this file names the module and the source file the same way.
#define INTERFACE_LOG(level, function, ...)                                                        \
    debug_print("interface", (level), "interface", __LINE__, (function), __VA_ARGS__)

namespace {

constexpr uint32_t DEFAULT_SAMPLES_SIZE = 31;
constexpr uint32_t DEFAULT_SAMPLES_MINIMUM = 11;
constexpr std::array<int32_t, INTERFACE_HYSTERESIS_LIMITS> DEFAULT_HYSTERESIS_LIMITS = {300, 150,
                                                                                        75, 10};
static_assert(DEFAULT_HYSTERESIS_LIMITS.size() ==
              sizeof(interfaces_options::hysteresis_limits) / sizeof(int32_t));

constexpr uint32_t INTERFACE_TYPE_LAST = INTERFACE_TYPE_OTHER;

bool type_is_valid(uint32_t type) {
    return type != 0 && type <= INTERFACE_TYPE_LAST;
}

// The STP fields belong to the wireless port types only.
bool type_has_stp(interface_type type) {
    return type == INTERFACE_TYPE_WIFI || type == INTERFACE_TYPE_WDS || type == INTERFACE_TYPE_DWDS;
}

bool type_has_peer(interface_type type) {
    return type == INTERFACE_TYPE_WDS || type == INTERFACE_TYPE_DWDS;
}

bool name_equals(const interface_record *record, const char *name) {
    return std::strcmp(record->name.get(), name) == 0;
}

// Appends in constant time: `tail` always points at the link that the next
// record goes into.
void registry_append(interfaces *registry, interface_record *record) {
    record->next = nullptr;
    record->prev = registry->tail;
    *registry->tail = record;
    registry->tail = &record->next;
}

void registry_unlink(interfaces *registry, interface_record *record) {
    if (registry->sampling == record)
        registry->sampling = nullptr;
    if (record->next)
        record->next->prev = record->prev;
    else
        registry->tail = record->prev;
    *record->prev = record->next;
    record->next = nullptr;
    record->prev = nullptr;
}

// Only a radio in state 1 is measured; every other state is kept as 2.
int record_setup_wifi(interface_record *record) {
    int32_t state = 0;
    if (wireless_get_radio_state(record->name.get(), 0, &state) != 0) {
        INTERFACE_LOG(DEBUG_LEVEL_ERROR, "interface_create", "can not get %s radio state",
                      record->name.get());
        return -1;
    }
    record->radio_state = state == 1 ? 1 : 2;
    return 0;
}

int record_setup_dwds(interface_record *record) {
    if (wireless_get_wds_peer_mac(record->name.get(), record->peermac, record->ap_name) != 0) {
        INTERFACE_LOG(DEBUG_LEVEL_ERROR, "interface_create", "can not get %s peer mac",
                      record->name.get());
        return -1;
    }
    // Readers use ap_name as text; keep it terminated whatever the library wrote.
    record->ap_name[INTERFACE_AP_NAME_SIZE - 1] = '\0';
    return 0;
}

interface_record *interface_create(const interfaces *registry, interface_type type,
                                   const char *name) {
    interface_record *record = new (std::nothrow) interface_record{};
    if (!record) {
        INTERFACE_LOG(DEBUG_LEVEL_ERROR, "interface_create", "can not allocate memory");
        return nullptr;
    }
    record->type = type;

    record->name.reset(strdup(name));
    if (!record->name) {
        INTERFACE_LOG(DEBUG_LEVEL_ERROR, "interface_create", "can not allocate memory");
        interface_destroy(record);
        return nullptr;
    }

    record->options = registry->options;
    record->samples_size = record->options.samples_size;
    record->samples_minimum = record->options.samples_minimum;
    record->samples_count = 0;
    record->samples_offset = 0;

    record->samples.reset(
        static_cast<rate_sample *>(std::calloc(record->samples_size, sizeof(rate_sample))));
    if (!record->samples) {
        INTERFACE_LOG(DEBUG_LEVEL_ERROR, "interface_create", "can not allocate memory");
        interface_destroy(record);
        return nullptr;
    }
    record->stp_cost = 0;
    record->stp_state = -1;

    std::fill(std::begin(record->udp_hysteresis), std::end(record->udp_hysteresis), 0);
    std::fill(std::begin(record->phy_hysteresis), std::end(record->phy_hysteresis), 0);

    int result = 0;
    if (type == INTERFACE_TYPE_WIFI)
        result = record_setup_wifi(record);
    else if (type == INTERFACE_TYPE_DWDS)
        result = record_setup_dwds(record);
    if (result != 0) {
        interface_destroy(record);
        return nullptr;
    }
    return record;
}

// The library fills ifname but is not relied on to terminate it inside its area.
bool entry_names(const sta_info &entry, const char *name) {
    size_t length = strnlen(entry.ifname, sizeof(entry.ifname));
    return std::strlen(name) == length && std::memcmp(entry.ifname, name, length) == 0;
}

void resolve_from_radio(interface_record *wds, const interface_record *radio) {
    c_ptr<sta_info_list> list(static_cast<sta_info_list *>(
        std::calloc(1, STA_INFO_LIST_SIZE(INTERFACE_WDS_LIST_CAPACITY))));
    if (!list) {
        INTERFACE_LOG(DEBUG_LEVEL_ERROR, "interfaces_resolve_masters", "can not allocate memory");
        return;
    }
    list->count = INTERFACE_WDS_LIST_CAPACITY;

    if (wireless_get_wds_info_all(radio->name.get(), list.get()) < 0 || list->count == 0)
        return;

    const uint32_t count = std::min(list->count, INTERFACE_WDS_LIST_CAPACITY);
    for (uint32_t i = 0; i < count; i++) {
        const sta_info &entry = list->sta[i];
        const int length = static_cast<int>(strnlen(entry.ifname, sizeof(entry.ifname)));
        INTERFACE_LOG(DEBUG_LEVEL_INFO, "interfaces_resolve_masters", "  %d - %.*s",
                      static_cast<int>(i), length, entry.ifname);
        if (!entry_names(entry, wds->name.get()))
            continue;

        c_ptr<char> master(strdup(radio->name.get()));
        if (!master) {
            INTERFACE_LOG(DEBUG_LEVEL_ERROR, "interfaces_resolve_masters",
                          "can not allocate memory");
            continue;
        }
        wds->master = std::move(master);
        std::memcpy(wds->peermac, entry.mac, sizeof(wds->peermac));
        return;
    }
}

} // namespace

int interfaces_options_default(interfaces_options *options) {
    if (!options) {
        INTERFACE_LOG(DEBUG_LEVEL_ERROR, "interfaces_options_default", "options is invalid");
        return -1;
    }
    options->samples_size = DEFAULT_SAMPLES_SIZE;
    options->samples_minimum = DEFAULT_SAMPLES_MINIMUM;
    std::copy(DEFAULT_HYSTERESIS_LIMITS.begin(), DEFAULT_HYSTERESIS_LIMITS.end(),
              options->hysteresis_limits);
    options->update_callback = nullptr;
    options->update_user_data = nullptr;
    options->stp_callback = nullptr;
    options->stp_user_data = nullptr;
    return 0;
}

interfaces *interfaces_create(const interfaces_options *options) {
    interfaces *registry = new (std::nothrow) interfaces{};
    if (!registry) {
        INTERFACE_LOG(DEBUG_LEVEL_ERROR, "interfaces_create", "can not allocate memory");
        return nullptr;
    }
    interfaces_options_default(&registry->options);
    if (options)
        registry->options = *options;
    // Every record needs room for at least one sample.
    if (registry->options.samples_size == 0)
        registry->options.samples_size = 1;
    registry->head = nullptr;
    registry->tail = &registry->head;
    registry->sampling = nullptr;
    return registry;
}

void interfaces_destroy(interfaces *registry) {
    if (!registry)
        return;
    while (interface_record *record = registry->head) {
        registry_unlink(registry, record);
        interface_destroy(record);
    }
    delete registry;
}

int interfaces_add(interfaces *registry, interface_type type, const char *name) {
    if (!registry) {
        INTERFACE_LOG(DEBUG_LEVEL_ERROR, "interfaces_add", "interfaces is invalid");
        return -1;
    }
    if (!type_is_valid(type)) {
        INTERFACE_LOG(DEBUG_LEVEL_ERROR, "interfaces_add", "type is invalid");
        return -1;
    }
    if (!name) {
        INTERFACE_LOG(DEBUG_LEVEL_ERROR, "interfaces_add", "name is invalid");
        return -1;
    }

    if (const interface_record *existing = interfaces_get_by_name(registry, name)) {
        if (existing->type == type)
            return 0;
        interfaces_del(registry, name);
    }

    interface_record *record = interface_create(registry, type, name);
    if (!record) {
        INTERFACE_LOG(DEBUG_LEVEL_ERROR, "interfaces_add", "can not create interface");
        return -1;
    }
    registry_append(registry, record);
    return 0;
}

int interfaces_del(interfaces *registry, const char *name) {
    if (!registry) {
        INTERFACE_LOG(DEBUG_LEVEL_ERROR, "interfaces_del", "interfaces is invalid");
        return -1;
    }
    if (!name) {
        INTERFACE_LOG(DEBUG_LEVEL_ERROR, "interfaces_del", "name is invalid");
        return -1;
    }
    interface_record *next = nullptr;
    for (interface_record *record = registry->head; record; record = next) {
        next = record->next;
        if (!name_equals(record, name))
            continue;
        registry_unlink(registry, record);
        interface_destroy(record);
    }
    return 0;
}

interface_record *interfaces_get_by_name(interfaces *registry, const char *name) {
    if (!registry) {
        INTERFACE_LOG(DEBUG_LEVEL_ERROR, "interfaces_get_by_name", "interfaces is invalid");
        return nullptr;
    }
    if (!name) {
        INTERFACE_LOG(DEBUG_LEVEL_ERROR, "interfaces_get_by_name", "name is invalid");
        return nullptr;
    }
    // Names are unique in the registry, so the record being sampled is the
    // one a walk would find.
    if (registry->sampling && name_equals(registry->sampling, name))
        return registry->sampling;
    for (interface_record *record = registry->head; record; record = record->next) {
        if (name_equals(record, name))
            return record;
    }
    return nullptr;
}

void interfaces_resolve_masters(interfaces *registry) {
    if (!registry)
        return;
    for (interface_record *wds = registry->head; wds; wds = wds->next) {
        if (wds->type != INTERFACE_TYPE_WDS || wds->master)
            continue;
        INTERFACE_LOG(DEBUG_LEVEL_INFO, "interfaces_resolve_masters", "%s master is invalid",
                      wds->name.get());
        // Every radio is asked: a later radio that also lists the link wins.
        for (const interface_record *radio = registry->head; radio; radio = radio->next) {
            if (radio->type == INTERFACE_TYPE_WIFI)
                resolve_from_radio(wds, radio);
        }
    }
}

void interface_destroy(interface_record *record) {
    // name, master and samples go with their c_ptr holders.
    delete record;
}

const char *interface_get_name(const interface_record *record) {
    return record ? record->name.get() : nullptr;
}

interface_type interface_get_type(const interface_record *record) {
    return record ? record->type : static_cast<interface_type>(0);
}

const char *interface_get_master(const interface_record *record) {
    if (!record || record->type != INTERFACE_TYPE_WDS)
        return nullptr;
    return record->master.get();
}

const uint8_t *interface_get_peermac(const interface_record *record) {
    if (!record || !type_has_peer(record->type))
        return nullptr;
    return record->peermac;
}

const char *interface_get_ap_name(const interface_record *record) {
    if (!record || !type_has_peer(record->type))
        return nullptr;
    return record->ap_name;
}

int32_t interface_get_radio_state(const interface_record *record) {
    if (!record || record->type != INTERFACE_TYPE_WIFI)
        return 0;
    return record->radio_state;
}

void interface_get_stp_state(const interface_record *record, int32_t *state) {
    if (!record || !state || !type_has_stp(record->type))
        return;
    *state = record->stp_state;
}

void interface_set_stp_state(interface_record *record, int32_t state) {
    if (!record || !type_has_stp(record->type))
        return;
    record->stp_state = state;
}

void interface_get_stp_cost(const interface_record *record, int32_t *cost) {
    if (!record || !cost || !type_has_stp(record->type))
        return;
    *cost = record->stp_cost;
}

void interface_set_stp_cost(interface_record *record, int32_t cost) {
    if (!record || !type_has_stp(record->type))
        return;
    record->stp_cost = cost;
}

int interface_has_min_samples(const interface_record *record) {
    if (!record)
        return 0;
    return record->samples_count >= record->samples_minimum ? 1 : 0;
}

void rate_sample_clear(rate_sample *sample) {
    if (!sample)
        return;
    sample->udprate = 0;
    sample->phyrate = 0;
}

void rate_sample_invalidate(rate_sample *sample) {
    if (!sample)
        return;
    sample->udprate = -1;
    sample->phyrate = -1;
}

int rate_sample_is_valid(const rate_sample *sample) {
    return sample && sample->udprate != -1 && sample->phyrate != -1 ? 1 : 0;
}

int rate_sample_differs(const rate_sample *a, const rate_sample *b) {
    const bool a_valid = rate_sample_is_valid(a);
    const bool b_valid = rate_sample_is_valid(b);
    if (a_valid && b_valid)
        return a->udprate != b->udprate ? 1 : 0;
    return a_valid != b_valid ? 1 : 0;
}
