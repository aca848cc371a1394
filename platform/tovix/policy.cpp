/*
 * Decides which uids may take which names on the bus, from rules kept in a text file. policy_read
 * opens and vets the file, reads it whole and hands the text to policy_parse, which cuts it into
 * lines and has parse_rule store the uids of each rule in name_policy::owners. The queries allows
 * and lists answer from that map alone, so user names are looked up only while parsing. Parsing
 * adds to the name_policy it is given and never clears it; after a failure it may hold the rules
 * before the bad line.
 */
#include "platform/tovix/policy.h"

#include "platform/tovix/wire.h"
#include "platform/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

// Larger than any sensible policy: a file this big is a mistake.
constexpr size_t POLICY_FILE_MAX = 1u << 20;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The next blank-separated word of `rest`, taken off its front.
std::string_view next_word(std::string_view &rest) {
    // An empty result means that only blanks were left, which callers take as the end of the line.
    // From "  a\tb" this returns "a" and leaves "\tb".
    size_t start = 0;
    while (start < rest.size() && is_blank(rest[start]))
        start++;
    size_t end = start;
    while (end < rest.size() && !is_blank(rest[end]))
        end++;
    std::string_view word = rest.substr(start, end - start);
    rest.remove_prefix(end);
    return word;
}

std::optional<uid_t> numeric_uid(const std::string &word) {
    // Ten digits at most, so stoull can neither throw nor overflow: 9999999999 fits in 64 bits.
    if (word.empty() || word.size() > 10 ||
        !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned long long value = std::stoull(word);
    // (uid_t)-1 stands for "no user" in the kernel's interfaces.
    if (value >= static_cast<uid_t>(-1))
        return std::nullopt;
    return static_cast<uid_t>(value);
}

std::optional<uid_t> user_uid(const std::string &word) {
    // Digits win over an account of the same name. A number out of range falls through to the
    // lookup by name.
    if (auto uid = numeric_uid(word))
        return uid;
    std::vector<char> buf(16384);
    passwd pw;
    passwd *found = nullptr;
    if (getpwnam_r(word.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->pw_uid;
}

// One line that is not blank or a comment.
bool parse_rule(std::string_view line, name_policy *out, std::string *reason) {
    std::string name(next_word(line));
    if (!wire_name_valid(name.c_str(), TOVIX_NAME_MAX) || name.size() > TOVIX_NAME_MAX) {
        *reason = "not a client name: " + name;
        return false;
    }
    // Creates the entry or finds the one of an earlier line, so repeated names gather their users.
    std::vector<uid_t> &owners = out->owners[name];
    size_t users = 0;
    // A '#' after the name starts no comment; it is looked up as a user.
    for (std::string_view word; !(word = next_word(line)).empty(); users++) {
        std::string user(word);
        auto uid = user_uid(user);
        if (!uid) {
            *reason = "no such user: " + user;
            return false;
        }
        owners.push_back(*uid);
    }
    // An entry with no users would make allows refuse the name to everyone.
    if (users == 0) {
        *reason = name + " names no user";
        return false;
    }
    return true;
}

} // namespace

bool name_policy::allows(const std::string &name, uid_t uid) const {
    auto it = owners.find(name);
    if (it == owners.end())
        return true;
    // Root gets no exception here: uid 0 must be listed like any other.
    return std::find(it->second.begin(), it->second.end(), uid) != it->second.end();
}

bool name_policy::lists(uid_t uid) const {
    return std::any_of(owners.begin(), owners.end(), [uid](const auto &rule) {
        return std::find(rule.second.begin(), rule.second.end(), uid) != rule.second.end();
    });
}

bool policy_parse(const std::string &text, name_policy *out, std::string *reason) {
    std::string_view rest(text);
    for (unsigned number = 1; !rest.empty(); number++) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // The last line may lack its newline, and remove_prefix must not be given npos. With "a
        // 0\nb 1", 4 characters go first, then the remaining 3.
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        // A copy, because next_word would take the name off the line that parse_rule needs whole.
        std::string_view probe = line;
        std::string_view first = next_word(probe);
        if (first.empty() || first[0] == '#')
            continue;
        // A NUL would end the name or user early, and so change it.
        bool ok = line.find('\0') == std::string_view::npos;
        if (!ok)
            *reason = "a NUL byte";
        if (!ok || !parse_rule(line, out, reason)) {
            *reason = "line " + std::to_string(number) + ": " + *reason;
            return false;
        }
    }
    return true;
}

policy_status policy_read(const char *path, name_policy *out, std::string *reason) {
    // O_NONBLOCK keeps a FIFO at this path from blocking the open before the file type is checked.
    unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == ENOENT)
        return policy_status::absent;
    std::string where = std::string(path) + ": ";
    if (!fd) {
        *reason = where + strerror(errno);
        return policy_status::failed;
    }
    struct stat st;
    // Asks the descriptor, not the path, so the checks apply to the same file that is read below.
    if (fstat(fd.get(), &st) != 0) {
        *reason = where + strerror(errno);
        return policy_status::failed;
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = where + "not a regular file";
        return policy_status::failed;
    }
    // Whoever may change the policy may take any name.
    if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        *reason = where + "may be changed by others than root and the broker's user";
        return policy_status::failed;
    }
    if (static_cast<unsigned long long>(st.st_size) > POLICY_FILE_MAX) {
        *reason = where + "larger than 1 MiB";
        return policy_status::failed;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *reason = where + strerror(errno);
            return policy_status::failed;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    // If the file shrank meanwhile, the unread tail is still NUL bytes, which policy_parse would
    // reject.
    text.resize(got);
    if (!policy_parse(text, out, reason)) {
        *reason = where + *reason;
        return policy_status::failed;
    }
    return policy_status::loaded;
}
