/*
 * Loads the JSON store and finds values in it by path. Loading opens and parses the file, and
 * hands over a root only when it is an object. A lookup splits the whole path into components
 * before it touches the tree, then steps from node to node, one component at a time. The nodes
 * found are borrowed from the root and are valid only while it lives; the text made from a node is
 * a separate copy.
 */
#include "platform/pravik/store.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace pravik_store {

namespace {

// "[@index=N]" or "[Key=Value]", the brackets already taken off.
bool parse_selector(const std::string &inner, path_component *c) {
    static constexpr char kIndex[] = "@index=";
    // This prefix settles the kind: "@index=x" is refused, not tried as a match on a member called
    // "@index".
    if (inner.compare(0, sizeof kIndex - 1, kIndex) == 0) {
        std::string digits = inner.substr(sizeof kIndex - 1);
        if (digits.empty())
            return false;
        size_t value = 0;
        for (char ch : digits) {
            if (ch < '0' || ch > '9')
                return false;
            size_t digit = static_cast<size_t>(ch - '0');
            // Refuses a digit before value * 10 + digit could wrap round to a small, valid index.
            // With a 64-bit size_t, 1844674407370955161 may still take a 5, which gives SIZE_MAX,
            // but not a 6.
            if (value > (SIZE_MAX - digit) / 10)
                return false;
            value = value * 10 + digit;
        }
        c->kind = selector_kind::index;
        c->index = value;
        return true;
    }
    // The first '=' divides, so "Name=a=b" looks for the value "a=b". An empty value is allowed,
    // an empty key is not.
    size_t eq = inner.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    c->kind = selector_kind::match;
    c->key = inner.substr(0, eq);
    c->value = inner.substr(eq + 1);
    return true;
}

bool parse_component(const std::string &text, path_component *c) {
    size_t open = text.find('[');
    if (open == std::string::npos) {
        if (text.empty() || text.find(']') != std::string::npos)
            return false;
        c->kind = selector_kind::member;
        c->name = text;
        return true;
    }
    // Exactly one bracket pair, closing the component.
    size_t close = text.find(']');
    // In "Radio[@index=2]" open is 5 and close is 14, the last of 15 characters. A missing ']' is
    // npos and fails the same comparison.
    if (open == 0 || close != text.size() - 1 || close < open ||
        text.find('[', open + 1) != std::string::npos)
        return false;
    c->name = text.substr(0, open);
    return parse_selector(text.substr(open + 1, close - open - 1), c);
}

} // namespace

const char *store_path() {
    const char *path = std::getenv("PRAVIK_STORE");
    return path && *path ? path : kDefaultPath;
}

bool store_load(const char *path, store_file *out, std::string *reason) {
    // Cleared first, so a failed load cannot leave an older root in place.
    out->root.reset();
    struct stat st;
    unique_fd fd = json_file_open(path, &st, reason);
    if (!fd)
        return false;
    json_ptr root = json_file_parse(fd.get(), path, reason);
    if (!root)
        return false;
    if (!json_object_is_type(root.get(), json_type_object)) {
        *reason = std::string(path) + ": the store is not a JSON object";
        return false;
    }
    out->root = std::move(root);
    // Made from the st of the opening, not from a new look at the path, which might already find a
    // newer file than the one parsed.
    out->id = json_file_identity(st);
    return true;
}

bool path_parse(const char *path, std::vector<path_component> *out) {
    out->clear();
    if (!path)
        return false;
    // Drops one leading '/' only; "//a" keeps an empty first component and is refused.
    std::string rest(path[0] == '/' ? path + 1 : path);
    if (rest.empty())
        return false;
    size_t start = 0;
    for (;;) {
        size_t slash = rest.find('/', start);
        // After a trailing '/' start equals the length, which substr() accepts; the empty text it
        // gives is then refused as a component.
        std::string text = rest.substr(start, slash == std::string::npos ? slash : slash - start);
        path_component c;
        if (!parse_component(text, &c))
            return false;
        out->push_back(std::move(c));
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

json_object *path_step(json_object *node, const path_component &c) {
    json_object *child = nullptr;
    // A JSON null is a null pointer in json-c, so this type check also stops a null element or
    // node.
    if (!json_object_is_type(node, json_type_object) ||
        !json_object_object_get_ex(node, c.name.c_str(), &child))
        return nullptr;
    if (c.kind == selector_kind::member)
        return child;
    if (!json_object_is_type(child, json_type_array))
        return nullptr;
    size_t n = json_object_array_length(child);
    if (c.kind == selector_kind::index)
        return c.index < n ? json_object_array_get_idx(child, c.index) : nullptr;
    for (size_t i = 0; i < n; i++) {
        json_object *element = json_object_array_get_idx(child, i);
        json_object *key = nullptr;
        if (!json_object_is_type(element, json_type_object) ||
            !json_object_object_get_ex(element, c.key.c_str(), &key) ||
            !json_object_is_type(key, json_type_string))
            continue;
        // Compared with its length, so a text with a NUL in it cannot match early.
        if (static_cast<size_t>(json_object_get_string_len(key)) == c.value.size() &&
            std::memcmp(json_object_get_string(key), c.value.data(), c.value.size()) == 0)
            return element;
    }
    return nullptr;
}

json_object *path_resolve(json_object *root, const char *path) {
    std::vector<path_component> components;
    if (!root || !path_parse(path, &components))
        return nullptr;
    json_object *node = root;
    for (const path_component &c : components) {
        node = path_step(node, c);
        if (!node)
            return nullptr;
    }
    return node;
}

// An empty string gives an empty text, not nullptr, so it stays distinct from "no value".
// Booleans, objects and arrays have no text.
char *value_text(json_object *node) noexcept {
    if (!node)
        return nullptr;
    switch (json_object_get_type(node)) {
    case json_type_string:
        return strndup(json_object_get_string(node),
                       static_cast<size_t>(json_object_get_string_len(node)));
    case json_type_int:
    case json_type_double:
        // json-c prints integers in decimal and keeps a parsed double's own text.
        return strdup(json_object_get_string(node));
    default:
        return nullptr;
    }
}

} // namespace pravik_store
