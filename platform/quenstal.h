// libquenstal: the wireless and routing library of the device.
//
// The records below have the byte layout the device library uses, on
// 32-bit ARM and on 64-bit x86 alike.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sta_info {
    uint8_t mac[6];        // 0: peer MAC address
    uint8_t reserved0[6];  // 6
    char ifname[32];       // 12: interface name, NUL-terminated
    uint32_t phymode;      // 44: PHY mode, chooses the rate table
    uint8_t reserved1[84]; // 48
    int32_t phyrate;       // 132: PHY rate in kbit/s, 0 = none
    uint8_t reserved2[20]; // 136
    int32_t rssi;          // 156: signal strength
    uint8_t reserved3[4];  // 160
    uint8_t link_up;       // 164: 0 = WDS link down
    uint8_t flags;         // 165: STA_INFO_FLAG_*, station lists only
    uint8_t reserved4[10]; // 166
};

// The station sends and receives in 4-address frames: a bridge (a WDS or
// mesh peer, an extender's uplink) rather than an end device.
#define STA_INFO_FLAG_FOUR_ADDR 0x01u

// Allocated zero-filled by the caller with room for `count` entries;
// the library lowers `count` to the number of entries it filled.
struct sta_info_list {
    uint32_t count;
    uint32_t reserved;
    struct sta_info sta[];
};

#define STA_INFO_LIST_SIZE(capacity)                                                               \
    (offsetof(struct sta_info_list, sta) + (size_t)(capacity) * sizeof(struct sta_info))

// All six wireless calls return 0 on success; see each for its failure values.
int wireless_get_radio_state(const char *ifname, int flags, int32_t *state);
int wireless_get_wds_peer_mac(const char *ifname, uint8_t peermac[6], char ap_name[17]);
// Negative on failure.
int wireless_get_wds_info_all(const char *radio, struct sta_info_list *list);
// Negative on failure.
int wireless_get_bss_sta_info_all(const char *ifname, struct sta_info_list *list);
int wireless_get_wds_info(const char *radio, const uint8_t mac[6], struct sta_info *info);
int wireless_get_bss_sta_info(const char *ap_name, const uint8_t mac[6], struct sta_info *info);

// Sets the STP path cost of `port` on `bridge`, a cost within the bridge's
// range (ROUTING_PATH_COST_MIN..ROUTING_PATH_COST_MAX).
int routing_set_path_cost(const char *bridge, const char *port, int32_t cost);
#define ROUTING_PATH_COST_MIN 1
#define ROUTING_PATH_COST_MAX 65535

#ifdef __cplusplus
}

// The six wireless calls as a table: the back ends of our stand-in fill one
// each, and trelmo's engine is given one (the library's own calls, or a
// test's).
struct quenstal_wireless_ops {
    int (*get_radio_state)(const char *ifname, int flags, int32_t *state);
    int (*get_wds_peer_mac)(const char *ifname, uint8_t peermac[6], char ap_name[17]);
    int (*get_wds_info_all)(const char *radio, struct sta_info_list *list);
    int (*get_bss_sta_info_all)(const char *ifname, struct sta_info_list *list);
    int (*get_wds_info)(const char *radio, const uint8_t mac[6], struct sta_info *info);
    int (*get_bss_sta_info)(const char *ap_name, const uint8_t mac[6], struct sta_info *info);
};

static_assert(sizeof(sta_info) == 176);
static_assert(offsetof(sta_info, mac) == 0);
static_assert(offsetof(sta_info, ifname) == 12);
static_assert(offsetof(sta_info, phymode) == 44);
static_assert(offsetof(sta_info, phyrate) == 132);
static_assert(offsetof(sta_info, rssi) == 156);
static_assert(offsetof(sta_info, link_up) == 164);
static_assert(offsetof(sta_info, flags) == 165);
static_assert(offsetof(sta_info_list, sta) == 8);
#endif
