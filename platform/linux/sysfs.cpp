/*
 * Builds paths below the network class directory of a sysfs tree whose root is read from the
 * environment on each call, and checks the interface names that go into them.
 */
#include "platform/linux/sysfs.h"

#include <net/if.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *sysfs_root() noexcept {
    const char *root = std::getenv("QUENSTAL_SYSFS");
    return root && *root ? root : "/sys";
}

bool sysfs_valid_name(const char *name) noexcept {
    if (!name)
        return false;
    size_t len = strnlen(name, IFNAMSIZ);
    if (len == 0 || len >= IFNAMSIZ)
        return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    for (size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c <= ' ' || c == 0x7f || c == '/')
            return false;
    }
    return true;
}

int sysfs_net_path(char *path, size_t size, const char *ifname, const char *attr) noexcept {
    int len = std::snprintf(path, size, "%s/class/net/%s/%s", sysfs_root(), ifname, attr);
    // snprintf returns the length it wanted without the terminator, so a result equal to `size`
    // already means a cut path.
    if (len < 0 || static_cast<size_t>(len) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}
