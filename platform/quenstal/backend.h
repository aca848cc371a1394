// The back ends of libquenstal. Each one fills a table of the calls of
// platform/quenstal.h; select.cpp picks a table for the wireless calls and
// one for the routing call when each is first used.
#pragma once

#include "platform/quenstal.h"

// quenstal_wireless_ops is declared with the calls in platform/quenstal.h.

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
