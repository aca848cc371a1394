// Paths below the sysfs tree of network interfaces.
#pragma once

#include <cstddef>

// The root of the sysfs tree: $QUENSTAL_SYSFS when it is set and not empty
// (a fake tree for tests and containers), else "/sys".
const char *sysfs_root() noexcept;

// Whether `name` can be an interface name that stays one path component:
// 1 to 15 bytes, not "." or "..", no '/', no blank or control character.
bool sysfs_valid_name(const char *name) noexcept;

// Writes ROOT/class/net/IFNAME/ATTR into `path`; every name must pass
// sysfs_valid_name first. 0, or -1 with errno ENAMETOOLONG.
int sysfs_net_path(char *path, size_t size, const char *ifname, const char *attr) noexcept;
