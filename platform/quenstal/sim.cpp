// Simulated back end of libquenstal.
//
// Wireless data comes from the JSON file named by $QUENSTAL_SIM_STATE:
//   {"radios":   {RADIO: {"state": N, "wds": [ENTRY...]}},
//    "stations": {IFNAME: [ENTRY...]},
//    "dwds":     {IFNAME: {"peermac": MAC, "ap_name": NAME}}}
// where an ENTRY holds any of "mac", "ifname", "phyrate", "rssi", "phymode",
// "link_up" and "four_addr" (1: STA_INFO_FLAG_FOUR_ADDR); a field it leaves
// out reads as 0. The file is parsed again
// whenever it changes, so a running caller sees new link rates.
//
// Path costs are appended as "BRIDGE PORT COST" lines to $QUENSTAL_SIM_COSTS.
#include "platform/quenstal/backend.h"

#include "platform/c_ptr.h"
#include "platform/jsonfile/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The last reading of the state file. `root` stays empty when that version of
// the file was malformed, so every call fails until the file changes again.
struct sim_state {
    bool loaded = false;
    std::string path;
    file_identity id;
    json_ptr root;
};

sim_state cache;

// The current state document, read again when the file has changed since the
// last call; nullptr when there is no usable state.
json_object *load_state() {
    const char *path = std::getenv("QUENSTAL_SIM_STATE");
    if (!path || !*path)
        return nullptr;
    if (cache.loaded && cache.path == path && json_file_unchanged(path, cache.id))
        return cache.root.get();

    cache.loaded = false;
    cache.root.reset();
    // Nobody reads the reason: a file that cannot be used reads as no state.
    std::string reason;
    struct stat st;
    unique_fd fd = json_file_open(path, &st, &reason);
    if (!fd)
        return nullptr;
    cache.root = json_file_parse(fd.get(), path, &reason);
    if (!json_object_is_type(cache.root.get(), json_type_object))
        cache.root.reset();
    cache.path = path;
    cache.id = json_file_identity(st);
    cache.loaded = true;
    return cache.root.get();
}

// Callers are C code: running out of memory is one more way to have no state.
json_object *state_root() noexcept {
    try {
        return load_state();
    } catch (...) {
        cache.loaded = false;
        cache.root.reset();
        return nullptr;
    }
}

json_object *member(json_object *obj, const char *name, json_type type) {
    if (!obj || !name || !json_object_is_type(obj, json_type_object))
        return nullptr;
    json_object *value = nullptr;
    if (!json_object_object_get_ex(obj, name, &value) || !json_object_is_type(value, type))
        return nullptr;
    return value;
}

// The member `name` of the section `section` of the state.
json_object *lookup(const char *section, const char *name, json_type type) {
    return member(member(state_root(), section, json_type_object), name, type);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "aa:bb:cc:dd:ee:ff", nothing more and nothing less.
bool parse_mac(const char *text, uint8_t mac[6]) {
    if (std::strlen(text) != 17)
        return false;
    for (int i = 0; i < 6; i++) {
        const char *p = text + static_cast<ptrdiff_t>(3 * i);
        int hi = hex_digit(p[0]);
        int lo = hex_digit(p[1]);
        if (hi < 0 || lo < 0 || (i < 5 && p[2] != ':'))
            return false;
        mac[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// An optional integer member; absent reads as 0, out of range is an error.
bool read_int(json_object *obj, const char *name, int64_t min, int64_t max, int64_t *out) {
    json_object *value = nullptr;
    *out = 0;
    if (!json_object_object_get_ex(obj, name, &value))
        return true;
    if (!json_object_is_type(value, json_type_int))
        return false;
    errno = 0;
    int64_t v = json_object_get_int64(value);
    if (errno != 0 || v < min || v > max)
        return false;
    *out = v;
    return true;
}

// Absent reads as "", too long for `size` bytes with its NUL is an error.
bool read_text(json_object *obj, const char *name, char *out, size_t size) {
    json_object *value = nullptr;
    out[0] = '\0';
    if (!json_object_object_get_ex(obj, name, &value))
        return true;
    if (!json_object_is_type(value, json_type_string))
        return false;
    size_t len = static_cast<size_t>(json_object_get_string_len(value));
    const char *text = json_object_get_string(value);
    if (len >= size || std::memchr(text, '\0', len))
        return false;
    std::memcpy(out, text, len + 1);
    return true;
}

// Absent reads as all zero; present but malformed is an error.
bool read_mac(json_object *obj, const char *name, uint8_t mac[6]) {
    json_object *value = nullptr;
    std::memset(mac, 0, 6);
    if (!json_object_object_get_ex(obj, name, &value))
        return true;
    return json_object_is_type(value, json_type_string) &&
           parse_mac(json_object_get_string(value), mac);
}

// One station or WDS entry. An entry with a field it cannot hold is unusable:
// it is left out of lists and never matches a look-up.
bool read_entry(json_object *entry, sta_info *info) {
    std::memset(info, 0, sizeof *info);
    if (!json_object_is_type(entry, json_type_object))
        return false;
    int64_t phymode = 0, phyrate = 0, rssi = 0, link_up = 0, four_addr = 0;
    if (!read_mac(entry, "mac", info->mac) ||
        !read_text(entry, "ifname", info->ifname, sizeof info->ifname) ||
        !read_int(entry, "phymode", 0, UINT32_MAX, &phymode) ||
        !read_int(entry, "phyrate", INT32_MIN, INT32_MAX, &phyrate) ||
        !read_int(entry, "rssi", INT32_MIN, INT32_MAX, &rssi) ||
        !read_int(entry, "link_up", 0, UINT8_MAX, &link_up) ||
        !read_int(entry, "four_addr", 0, 1, &four_addr)) {
        std::memset(info, 0, sizeof *info);
        return false;
    }
    info->phymode = static_cast<uint32_t>(phymode);
    info->phyrate = static_cast<int32_t>(phyrate);
    info->rssi = static_cast<int32_t>(rssi);
    info->link_up = static_cast<uint8_t>(link_up);
    info->flags = four_addr ? STA_INFO_FLAG_FOUR_ADDR : 0;
    return true;
}

// Fills `list` with the usable entries of `entries`, at most the capacity
// the caller put into `count`.
int fill_list(json_object *entries, sta_info_list *list) {
    uint32_t capacity = list->count;
    list->count = 0;
    if (!entries)
        return -1;
    size_t n = json_object_array_length(entries);
    uint32_t filled = 0;
    for (size_t i = 0; i < n && filled < capacity; i++) {
        if (read_entry(json_object_array_get_idx(entries, i), &list->sta[filled]))
            filled++;
    }
    list->count = filled;
    return 0;
}

int find_entry(json_object *entries, const uint8_t mac[6], sta_info *info) {
    if (!entries)
        return -1;
    size_t n = json_object_array_length(entries);
    for (size_t i = 0; i < n; i++) {
        sta_info candidate;
        if (read_entry(json_object_array_get_idx(entries, i), &candidate) &&
            std::memcmp(candidate.mac, mac, sizeof candidate.mac) == 0) {
            *info = candidate;
            return 0;
        }
    }
    return -1;
}

// A listed radio without a "wds" member has no links, which is not an error.
json_object *empty_array() {
    static const json_ptr empty(json_object_new_array());
    return empty.get();
}

json_object *radio_wds(const char *radio) {
    json_object *entry = lookup("radios", radio, json_type_object);
    if (!entry)
        return nullptr;
    json_object *wds = nullptr;
    if (!json_object_object_get_ex(entry, "wds", &wds))
        return empty_array();
    return json_object_is_type(wds, json_type_array) ? wds : nullptr;
}

// Interface names are single words; a blank or a control character would
// break the line format of the costs file, or forge a line. An empty name is
// written as it is: the caller's bridge name comes from the store unchecked,
// and every call must leave its line.
bool plain_name(const char *name) {
    if (!name)
        return false;
    for (const char *p = name; *p; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c == 0x7f)
            return false;
    }
    return true;
}

int sim_wireless_get_radio_state(const char *ifname, int /*flags*/, int32_t *state) {
    if (!ifname || !state)
        return -1;
    json_object *radio = lookup("radios", ifname, json_type_object);
    int64_t value = 0;
    if (!radio || !read_int(radio, "state", INT32_MIN, INT32_MAX, &value))
        return -1;
    *state = static_cast<int32_t>(value);
    return 0;
}

int sim_wireless_get_wds_peer_mac(const char *ifname, uint8_t peermac[6], char ap_name[17]) {
    if (!ifname || !peermac || !ap_name)
        return -1;
    json_object *link = lookup("dwds", ifname, json_type_object);
    uint8_t mac[6];
    char name[17];
    if (!link || !read_mac(link, "peermac", mac) || !read_text(link, "ap_name", name, sizeof name))
        return -1;
    std::memcpy(peermac, mac, sizeof mac);
    std::memcpy(ap_name, name, sizeof name);
    return 0;
}

int sim_wireless_get_wds_info_all(const char *radio, struct sta_info_list *list) {
    if (!list)
        return -1;
    if (!radio) {
        list->count = 0;
        return -1;
    }
    return fill_list(radio_wds(radio), list);
}

int sim_wireless_get_bss_sta_info_all(const char *ifname, struct sta_info_list *list) {
    if (!list)
        return -1;
    if (!ifname) {
        list->count = 0;
        return -1;
    }
    return fill_list(lookup("stations", ifname, json_type_array), list);
}

int sim_wireless_get_wds_info(const char *radio, const uint8_t mac[6], struct sta_info *info) {
    if (!radio || !mac || !info)
        return -1;
    return find_entry(radio_wds(radio), mac, info);
}

int sim_wireless_get_bss_sta_info(const char *ap_name, const uint8_t mac[6],
                                  struct sta_info *info) {
    if (!ap_name || !mac || !info)
        return -1;
    return find_entry(lookup("stations", ap_name, json_type_array), mac, info);
}

int sim_routing_set_path_cost(const char *bridge, const char *port, int32_t cost) {
    const char *path = std::getenv("QUENSTAL_SIM_COSTS");
    if (!path || !*path || !plain_name(bridge) || !plain_name(port))
        return -1;
    int len = std::snprintf(nullptr, 0, "%s %s %" PRId32 "\n", bridge, port, cost);
    if (len < 0)
        return -1;
    c_ptr<char> line(static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1)));
    if (!line)
        return -1;
    std::snprintf(line.get(), static_cast<size_t>(len) + 1, "%s %s %" PRId32 "\n", bridge, port,
                  cost);

    unique_fd fd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        return -1;
    // One write with O_APPEND keeps each line whole even with several writers.
    const char *p = line.get();
    size_t left = static_cast<size_t>(len);
    while (left > 0) {
        ssize_t n = ::write(fd.get(), p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return fd.close() == 0 ? 0 : -1;
}

} // namespace

const quenstal_wireless_ops quenstal_sim_wireless = {
    .get_radio_state = sim_wireless_get_radio_state,
    .get_wds_peer_mac = sim_wireless_get_wds_peer_mac,
    .get_wds_info_all = sim_wireless_get_wds_info_all,
    .get_bss_sta_info_all = sim_wireless_get_bss_sta_info_all,
    .get_wds_info = sim_wireless_get_wds_info,
    .get_bss_sta_info = sim_wireless_get_bss_sta_info,
};

const quenstal_routing_ops quenstal_sim_routing = {.set_path_cost = sim_routing_set_path_cost};
