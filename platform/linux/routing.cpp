// Bridge-port path costs of the Linux kernel bridge: through rtnetlink, or
// through SYSFS/class/net/BRIDGE/brif/PORT/path_cost where netlink cannot be
// had or $QUENSTAL_SYSFS names a tree of its own.
//
// The caller does not look at the result, so every refusal is also told on
// standard error: once per port and reason, again only after the reason
// changed or a cost was set in between.
#include "platform/quenstal/backend.h"

#include "platform/linux/bridge.h"
#include "platform/linux/sysfs.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The kernel's range of a port's path cost.
constexpr int32_t cost_min = ROUTING_PATH_COST_MIN;
constexpr int32_t cost_max = ROUTING_PATH_COST_MAX;

enum class refusal {
    bad_name,
    bad_cost,
    no_port,
    no_bridge,
    not_a_port,
    not_a_bridge,
    user_space_stp,
    failed, // the kernel refused, or could not be asked; see err
};

// The reason last told for one port.
struct told_entry {
    char bridge[IFNAMSIZ];
    char port[IFNAMSIZ];
    refusal why;
    int err;
    bool used;
};

// A handful of bridge ports is what a router has; past that the oldest
// entry makes room, which at worst tells a reason once more.
std::array<told_entry, 32> told;
size_t told_next;

told_entry *told_find(const char *bridge, const char *port) {
    for (told_entry &e : told) {
        if (e.used && std::strncmp(e.bridge, bridge, sizeof e.bridge - 1) == 0 &&
            std::strncmp(e.port, port, sizeof e.port - 1) == 0)
            return &e;
    }
    return nullptr;
}

// Whether this reason is new for the port; remembers it.
bool told_first(const char *bridge, const char *port, refusal why, int err) {
    told_entry *e = told_find(bridge, port);
    if (e && e->why == why && e->err == err)
        return false;
    if (!e) {
        e = &told[told_next];
        told_next = (told_next + 1) % told.size();
        std::snprintf(e->bridge, sizeof e->bridge, "%s", bridge);
        std::snprintf(e->port, sizeof e->port, "%s", port);
        e->used = true;
    }
    e->why = why;
    e->err = err;
    return true;
}

void told_clear(const char *bridge, const char *port) {
    if (told_entry *e = told_find(bridge, port))
        e->used = false;
}

void tell(const char *bridge, const char *port, int32_t cost, refusal why, int err) {
    switch (why) {
    case refusal::bad_name:
        // The names are not fit to print: they may hold control bytes.
        std::fprintf(stderr, "libquenstal: path cost not set: invalid bridge or port name\n");
        return;
    case refusal::bad_cost:
        std::fprintf(stderr,
                     "libquenstal: path cost of %s on %s not set: %" PRId32
                     " is outside the kernel's range 1 to 65535\n",
                     port, bridge, cost);
        return;
    case refusal::no_port:
        std::fprintf(stderr, "libquenstal: path cost of %s on %s not set: no interface %s\n", port,
                     bridge, port);
        return;
    case refusal::no_bridge:
        std::fprintf(stderr, "libquenstal: path cost of %s on %s not set: no interface %s\n", port,
                     bridge, bridge);
        return;
    case refusal::not_a_port:
        std::fprintf(stderr, "libquenstal: path cost of %s on %s not set: %s is not a port of %s\n",
                     port, bridge, port, bridge);
        return;
    case refusal::not_a_bridge:
        std::fprintf(stderr, "libquenstal: path cost of %s on %s not set: %s is not a bridge\n",
                     port, bridge, bridge);
        return;
    case refusal::user_space_stp:
        std::fprintf(stderr,
                     "libquenstal: path cost of %s on %s not set: %s runs its spanning tree in "
                     "user space (stp_state 2), where the kernel's port cost has no effect\n",
                     port, bridge, bridge);
        return;
    case refusal::failed:
        std::fprintf(stderr, "libquenstal: path cost %" PRId32 " of %s on %s not set: %s\n", cost,
                     port, bridge, std::strerror(err));
        return;
    }
}

// Tells the reason unless it was told already; returns -1 with errno set.
int refuse(const char *bridge, const char *port, int32_t cost, refusal why, int err) {
    if (why == refusal::bad_name) {
        static bool bad_name_told;
        if (!bad_name_told)
            tell(bridge, port, cost, why, err);
        bad_name_told = true;
    } else if (told_first(bridge, port, why, err)) {
        tell(bridge, port, cost, why, err);
    }
    errno = err;
    return -1;
}

int read_small_file(const char *path, char *text, size_t size) {
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return -1;
    ssize_t n;
    do {
        n = ::read(fd.get(), text, size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    text[n] = '\0';
    return 0;
}

int write_small_file(const char *path, const char *text, size_t len) {
    // O_TRUNC is a no-op on sysfs; in a fake tree it keeps a shorter cost
    // from leaving the tail of a longer one behind.
    unique_fd fd(::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd)
        return -1;
    // A sysfs attribute takes its value in one write; a partial one is a failure.
    ssize_t n;
    do {
        n = ::write(fd.get(), text, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    if (static_cast<size_t>(n) != len) {
        errno = EIO;
        return -1;
    }
    return fd.close();
}

int set_cost_sysfs(const char *bridge, const char *port, int32_t cost) {
    char path[PATH_MAX];
    if (sysfs_net_path(path, sizeof path, bridge, "") < 0 || ::access(path, F_OK) < 0)
        return refuse(bridge, port, cost, refusal::no_bridge, ENODEV);

    char stp[16];
    if (sysfs_net_path(path, sizeof path, bridge, "bridge/stp_state") == 0 &&
        read_small_file(path, stp, sizeof stp) == 0 && std::atoi(stp) == 2)
        return refuse(bridge, port, cost, refusal::user_space_stp, EOPNOTSUPP);

    char attr[64];
    std::snprintf(attr, sizeof attr, "brif/%s/path_cost", port);
    if (sysfs_net_path(path, sizeof path, bridge, attr) < 0)
        return refuse(bridge, port, cost, refusal::failed, errno);
    if (::access(path, F_OK) < 0)
        return refuse(bridge, port, cost, refusal::not_a_port, ENOENT);

    char text[16];
    int len = std::snprintf(text, sizeof text, "%" PRId32 "\n", cost);
    if (write_small_file(path, text, static_cast<size_t>(len)) < 0)
        return refuse(bridge, port, cost, refusal::failed, errno);
    return 0;
}

int set_cost_netlink(mnl_socket *nl, const char *bridge, const char *port, int32_t cost) {
    bridge_link port_link;
    if (bridge_get_link(nl, port, &port_link) < 0) {
        if (errno == ENODEV)
            return refuse(bridge, port, cost, refusal::no_port, ENODEV);
        return refuse(bridge, port, cost, refusal::failed, errno);
    }
    bridge_link bridge_link_;
    if (bridge_get_link(nl, bridge, &bridge_link_) < 0) {
        if (errno == ENODEV)
            return refuse(bridge, port, cost, refusal::no_bridge, ENODEV);
        return refuse(bridge, port, cost, refusal::failed, errno);
    }
    if (!bridge_link_.is_bridge)
        return refuse(bridge, port, cost, refusal::not_a_bridge, EINVAL);
    if (!port_link.is_bridge_port || port_link.master != bridge_link_.index)
        return refuse(bridge, port, cost, refusal::not_a_port, ENOENT);
    if (bridge_link_.stp_state == 2)
        return refuse(bridge, port, cost, refusal::user_space_stp, EOPNOTSUPP);
    if (bridge_set_port_cost(nl, port_link.index, static_cast<uint32_t>(cost)) < 0)
        return refuse(bridge, port, cost, refusal::failed, errno);
    return 0;
}

bool own_sysfs_tree() {
    const char *root = std::getenv("QUENSTAL_SYSFS");
    return root && *root;
}

int linux_routing_set_path_cost(const char *bridge, const char *port, int32_t cost) {
    // The names come from the configuration store and from bus events: each
    // must stay one interface name, so that none can pick another file.
    if (!sysfs_valid_name(bridge) || !sysfs_valid_name(port))
        return refuse(bridge, port, cost, refusal::bad_name, EINVAL);
    if (cost < cost_min || cost > cost_max)
        return refuse(bridge, port, cost, refusal::bad_cost, ERANGE);

    // sysfs for a tree of its own, and where the kernel has no rtnetlink.
    nl_socket nl;
    bool by_sysfs = own_sysfs_tree();
    if (!by_sysfs) {
        nl = nl_open(NETLINK_ROUTE);
        by_sysfs = !nl && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT);
    }
    int result;
    if (by_sysfs)
        result = set_cost_sysfs(bridge, port, cost);
    else if (nl)
        result = set_cost_netlink(nl.get(), bridge, port, cost);
    else
        result = refuse(bridge, port, cost, refusal::failed, errno);
    if (result == 0)
        told_clear(bridge, port);
    return result;
}

} // namespace

const quenstal_routing_ops quenstal_linux_routing = {.set_path_cost = linux_routing_set_path_cost};
