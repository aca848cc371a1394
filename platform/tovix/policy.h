// Which users may register which client names on the bus.
//
// The policy file holds one rule per line: a client name, then the users who
// may register it, as user names or numeric uids, separated by blanks. A name
// on several lines may be registered by the users of all of them. Blank lines
// and lines starting with '#' are ignored. Names that no rule lists are free
// to every user, first come, first served.
#pragma once

#include <sys/types.h>

#include <string>
#include <unordered_map>
#include <vector>

constexpr const char *POLICY_DEFAULT_PATH = "/etc/tovix/policy";

struct name_policy {
    std::unordered_map<std::string, std::vector<uid_t>> owners;

    bool allows(const std::string &name, uid_t uid) const;
    // Whether some rule names `uid`.
    bool lists(uid_t uid) const;
};

// False at the first line that is not a rule, with `reason` naming it.
bool policy_parse(const std::string &text, name_policy *out, std::string *reason);

enum class policy_status { loaded, absent, failed };

// Reads and parses the file at `path`. `absent` when there is no such file;
// `failed`, with `reason`, when it cannot be read, does not parse, or could
// be changed by others than root and the broker's own user (its owner, or
// writable by group or others).
policy_status policy_read(const char *path, name_policy *out, std::string *reason);
