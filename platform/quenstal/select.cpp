// The calls of libquenstal, each handed to the back end that the environment
// names: $QUENSTAL_WIRELESS for the six wireless calls, $QUENSTAL_ROUTING for
// the path cost, "sim" (the default) or "linux". Each is read once, on the
// first call of its group, so that one process never mixes two back ends.
#include "platform/quenstal/backend.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class backend_kind { sim, linux_system, unknown };

backend_kind backend_from_env(const char *variable) {
    const char *value = std::getenv(variable);
    if (!value || !*value || std::strcmp(value, "sim") == 0)
        return backend_kind::sim;
    if (std::strcmp(value, "linux") == 0)
        return backend_kind::linux_system;
    // The value is not echoed: it could hold anything, control bytes too.
    std::fprintf(stderr, "libquenstal: %s is neither \"sim\" nor \"linux\"; its calls fail\n",
                 variable);
    return backend_kind::unknown;
}

template <typename Ops>
const Ops *choose(const char *variable, const Ops *sim, const Ops *linux_system) {
    switch (backend_from_env(variable)) {
    case backend_kind::sim:
        return sim;
    case backend_kind::linux_system:
        return linux_system;
    case backend_kind::unknown:
        break;
    }
    return nullptr;
}

const quenstal_wireless_ops *wireless() {
    static const quenstal_wireless_ops *ops =
        choose("QUENSTAL_WIRELESS", &quenstal_sim_wireless, &quenstal_linux_wireless);
    if (!ops)
        errno = EINVAL;
    return ops;
}

const quenstal_routing_ops *routing() {
    static const quenstal_routing_ops *ops =
        choose("QUENSTAL_ROUTING", &quenstal_sim_routing, &quenstal_linux_routing);
    if (!ops)
        errno = EINVAL;
    return ops;
}

} // namespace

extern "C" {

int wireless_get_radio_state(const char *ifname, int flags, int32_t *state) {
    const quenstal_wireless_ops *ops = wireless();
    return ops ? ops->get_radio_state(ifname, flags, state) : -1;
}

int wireless_get_wds_peer_mac(const char *ifname, uint8_t peermac[6], char ap_name[17]) {
    const quenstal_wireless_ops *ops = wireless();
    return ops ? ops->get_wds_peer_mac(ifname, peermac, ap_name) : -1;
}

int wireless_get_wds_info_all(const char *radio, struct sta_info_list *list) {
    const quenstal_wireless_ops *ops = wireless();
    if (ops)
        return ops->get_wds_info_all(radio, list);
    if (list)
        list->count = 0;
    return -1;
}

int wireless_get_bss_sta_info_all(const char *ifname, struct sta_info_list *list) {
    const quenstal_wireless_ops *ops = wireless();
    if (ops)
        return ops->get_bss_sta_info_all(ifname, list);
    if (list)
        list->count = 0;
    return -1;
}

int wireless_get_wds_info(const char *radio, const uint8_t mac[6], struct sta_info *info) {
    const quenstal_wireless_ops *ops = wireless();
    return ops ? ops->get_wds_info(radio, mac, info) : -1;
}

int wireless_get_bss_sta_info(const char *ap_name, const uint8_t mac[6], struct sta_info *info) {
    const quenstal_wireless_ops *ops = wireless();
    return ops ? ops->get_bss_sta_info(ap_name, mac, info) : -1;
}

int routing_set_path_cost(const char *bridge, const char *port, int32_t cost) {
    const quenstal_routing_ops *ops = routing();
    return ops ? ops->set_path_cost(bridge, port, cost) : -1;
}

} // extern "C"
