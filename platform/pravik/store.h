// The store file and its paths, shared by the client library and the tool.
//
// The store is one JSON object in a file. A path names a value in it:
// components separated by '/', a leading '/' optional; a plain component
// selects an object member, "Name[@index=N]" element N of the array Name and
// "Name[Key=Value]" the first element of the array Name whose member Key is
// the string Value.
//
// These functions may throw std::bad_alloc; the C entry points catch it.
#pragma once

#include "platform/jsonfile/json_file.h"

#include <json-c/json.h>

#include <cstddef>
#include <string>
#include <vector>

namespace pravik_store {

constexpr const char *kDefaultPath = "/etc/pravik/store.json";

// $PRAVIK_STORE, or the default path when it is unset or empty.
const char *store_path();

struct store_file {
    json_ptr root; // always an object
    file_identity id;
};

// Reads and parses the store. On failure `root` stays empty and `reason`
// holds one line saying why.
bool store_load(const char *path, store_file *out, std::string *reason);

enum class selector_kind { member, index, match };

struct path_component {
    selector_kind kind = selector_kind::member;
    std::string name;
    size_t index = 0;  // selector_kind::index
    std::string key;   // selector_kind::match
    std::string value; // selector_kind::match
};

// Splits a path; false when it is malformed (empty component, unbalanced
// brackets, an index that is not a plain decimal number).
bool path_parse(const char *path, std::vector<path_component> *out);

// The node that one component selects below `node`, or nullptr.
json_object *path_step(json_object *node, const path_component &c);

// The node at `path`, or nullptr when the path is malformed or leads nowhere.
json_object *path_resolve(json_object *root, const char *path);

// A string's text, or a number's decimal text, as a new malloc'ed text;
// nullptr for any other node.
char *value_text(json_object *node) noexcept;

} // namespace pravik_store
