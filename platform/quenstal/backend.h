// The back ends of libquenstal. Each one fills a table of the calls of
// platform/quenstal.h; select.cpp picks a table for the wireless calls and
// one for the routing call when each is first used.
#pragma once

#include "platform/quenstal.h"

struct quenstal_wireless_ops {
    int (*get_radio_state)(const char *ifname, int flags, int32_t *state);
    int (*get_wds_peer_mac)(const char *ifname, uint8_t peermac[6], char ap_name[17]);
    int (*get_wds_info_all)(const char *radio, struct sta_info_list *list);
    int (*get_bss_sta_info_all)(const char *ifname, struct sta_info_list *list);
    int (*get_wds_info)(const char *radio, const uint8_t mac[6], struct sta_info *info);
    int (*get_bss_sta_info)(const char *ap_name, const uint8_t mac[6], struct sta_info *info);
};

struct quenstal_routing_ops {
    int (*set_path_cost)(const char *bridge, const char *port, int32_t cost);
};

// State file and costs file ($QUENSTAL_SIM_STATE, $QUENSTAL_SIM_COSTS).
extern const quenstal_wireless_ops quenstal_sim_wireless;
extern const quenstal_routing_ops quenstal_sim_routing;

// The running Linux system: sysfs and nl80211; the kernel bridge through
// rtnetlink, or sysfs where netlink cannot be had.
extern const quenstal_wireless_ops quenstal_linux_wireless;
extern const quenstal_routing_ops quenstal_linux_routing;
