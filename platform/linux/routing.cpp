// Bridge-port path costs through sysfs:
// SYSFS/class/net/BRIDGE/brif/PORT/path_cost takes the cost as decimal text.
#include "platform/quenstal.h"

#include "platform/linux/sysfs.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

extern "C" int routing_set_path_cost(const char *bridge, const char *port, int32_t cost) {
    // The names come from the configuration store and from bus events: each
    // must stay one path component, so that no name can pick another file.
    if (!sysfs_valid_name(bridge) || !sysfs_valid_name(port) || cost < 0) {
        errno = EINVAL;
        return -1;
    }
    char attr[64];
    std::snprintf(attr, sizeof attr, "brif/%s/path_cost", port);
    char path[PATH_MAX];
    if (sysfs_net_path(path, sizeof path, bridge, attr) < 0)
        return -1;

    char text[16];
    int len = std::snprintf(text, sizeof text, "%" PRId32 "\n", cost);
    // O_TRUNC is a no-op on sysfs; in a fake tree it keeps a shorter cost
    // from leaving the tail of a longer one behind.
    unique_fd fd(::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd)
        return -1;
    // A sysfs attribute takes its value in one write; a partial one is a failure.
    ssize_t n;
    do {
        n = ::write(fd.get(), text, static_cast<size_t>(len));
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    if (n != len) {
        errno = EIO;
        return -1;
    }
    return fd.close() == 0 ? 0 : -1;
}
