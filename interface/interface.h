// The interface metrics engine: the registry of tracked interfaces, the
// sampling cycle, and the sample filter, cost formula and hysteresis.
#pragma once

#include <cstdint>

#include "platform/c_ptr.h"

enum interface_type : uint32_t {
    INTERFACE_TYPE_ETHERNET = 1,
    INTERFACE_TYPE_WIFI = 2,
    INTERFACE_TYPE_WDS = 3,
    INTERFACE_TYPE_DWDS = 4,
    INTERFACE_TYPE_OTHER = 5,
};

// {udprate Mbit/s, phyrate kbit/s}; -1 in either field marks it invalid.
struct rate_sample {
    int32_t udprate;
    int32_t phyrate;
};

// (user data, interface name, detail text or nullptr, cost). The update
// callback returns 0 when the update was sent; any other result leaves it
// due, so that the next cycle sends it again. The STP callback's result is
// not read.
using interfaces_callback = int32_t (*)(void *user_data, const char *name, const char *detail,
                                        int32_t cost);

constexpr int INTERFACE_HYSTERESIS_LIMITS = 4;
constexpr int INTERFACE_HYSTERESIS_COUNTERS = 8;
constexpr int INTERFACE_AP_NAME_SIZE = 17;
constexpr int INTERFACE_PEERMAC_SIZE = 6;
// Capacity of the WDS-info list that the master resolution asks for.
constexpr uint32_t INTERFACE_WDS_LIST_CAPACITY = 8;

struct interfaces_options {
    uint32_t samples_size;
    uint32_t samples_minimum;
    int32_t hysteresis_limits[INTERFACE_HYSTERESIS_LIMITS];
    interfaces_callback update_callback;
    void *update_user_data;
    interfaces_callback stp_callback;
    void *stp_user_data;
};

struct interface_record {
    interface_record *next;
    interface_record **prev; // the previous record's `next`, or the registry's `head`
    interface_type type;
    int32_t radio_state; // Wi-Fi: 1 when the radio reported state 1, else 2
    c_ptr<char> name;
    c_ptr<char> master; // WDS: the radio that carries the link
    char ap_name[INTERFACE_AP_NAME_SIZE];
    uint8_t peermac[INTERFACE_PEERMAC_SIZE];
    uint32_t samples_size;
    uint32_t samples_minimum;
    uint32_t samples_count;
    uint32_t samples_offset;
    c_ptr<rate_sample> samples; // ring of samples_size slots
    int32_t udp_hysteresis[INTERFACE_HYSTERESIS_COUNTERS];
    int32_t phy_hysteresis[INTERFACE_HYSTERESIS_COUNTERS];
    rate_sample current;
    rate_sample reported;
    uint64_t reported_at;
    int32_t stp_state;
    int32_t stp_cost;
    interfaces_options options;
};

struct interfaces {
    interfaces_options options;
    interface_record *head;
    interface_record **tail; // the last record's `next`, or `head` when empty
    // The record interfaces_handle is sampling, or nullptr: the callbacks it
    // calls look that record up by name, and it is found without a walk.
    interface_record *sampling;
};

// Registry (interface/interface.cpp).
int interfaces_options_default(interfaces_options *options);
interfaces *interfaces_create(const interfaces_options *options);
void interfaces_destroy(interfaces *registry);
int interfaces_add(interfaces *registry, interface_type type, const char *name);
int interfaces_del(interfaces *registry, const char *name);
interface_record *interfaces_get_by_name(interfaces *registry, const char *name);
void interfaces_resolve_masters(interfaces *registry);
void interface_destroy(interface_record *record);

// Record accessors: each accepts nullptr and serves only the types that have the field.
const char *interface_get_name(const interface_record *record);
interface_type interface_get_type(const interface_record *record);
const char *interface_get_master(const interface_record *record);
const uint8_t *interface_get_peermac(const interface_record *record);
const char *interface_get_ap_name(const interface_record *record);
int32_t interface_get_radio_state(const interface_record *record);
void interface_get_stp_state(const interface_record *record, int32_t *state);
void interface_set_stp_state(interface_record *record, int32_t state);
void interface_get_stp_cost(const interface_record *record, int32_t *cost);
void interface_set_stp_cost(interface_record *record, int32_t cost);
int interface_has_min_samples(const interface_record *record);

void rate_sample_clear(rate_sample *sample);
void rate_sample_invalidate(rate_sample *sample);
int rate_sample_is_valid(const rate_sample *sample);
int rate_sample_differs(const rate_sample *a, const rate_sample *b);

// Sampling cycle (interface/handle.cpp).
int interfaces_handle(interfaces *registry);
void interface_add_metric_sample(interfaces *registry, interface_record *record,
                                 rate_sample sample);

// Filter, cost and hysteresis (interface/metric.cpp).
int32_t metric_cost(int32_t rate);
void metric_prefilter(const int32_t *values, int32_t count, int32_t *selected,
                      int32_t *selected_count);
// 0 and the two means in *mean, or -1 when the work arrays cannot be allocated.
int metric_calculate_mean_prefilter(const interface_record *record, rate_sample *mean);
// 1 when the new cost is accepted, 0 when the previous one stays.
int metric_hysteresis(int32_t previous_cost, int32_t new_cost,
                      int32_t counters[INTERFACE_HYSTERESIS_COUNTERS],
                      const interfaces_options *options);
