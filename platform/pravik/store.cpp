#include "platform/pravik/store.h"

#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace pravik_store {

namespace {

file_identity identity_of(const struct stat &st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool read_all(int fd, std::string *text) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text->append(buf, static_cast<size_t>(n));
    }
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// "[@index=N]" or "[Key=Value]", the brackets already taken off.
bool parse_selector(const std::string &inner, path_component *c) {
    static constexpr char kIndex[] = "@index=";
    if (inner.compare(0, sizeof kIndex - 1, kIndex) == 0) {
        std::string digits = inner.substr(sizeof kIndex - 1);
        if (digits.empty())
            return false;
        size_t value = 0;
        for (char ch : digits) {
            if (ch < '0' || ch > '9')
                return false;
            size_t digit = static_cast<size_t>(ch - '0');
            if (value > (SIZE_MAX - digit) / 10)
                return false;
            value = value * 10 + digit;
        }
        c->kind = selector_kind::index;
        c->index = value;
        return true;
    }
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

bool store_unchanged(const char *path, const file_identity &id) {
    struct stat st;
    if (::stat(path, &st) != 0)
        return false;
    return id.dev == st.st_dev && id.ino == st.st_ino && id.size == st.st_size &&
           same_time(id.mtime, st.st_mtim) && same_time(id.ctime, st.st_ctim);
}

bool store_load(const char *path, store_file *out, std::string *reason) {
    out->root.reset();
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        *reason = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = std::string(path) + ": not a regular file";
        return false;
    }
    std::string text;
    if (!read_all(fd.get(), &text)) {
        *reason = std::string("cannot read ") + path + ": " + std::strerror(errno);
        return false;
    }
    if (text.size() > INT_MAX) {
        *reason = std::string(path) + ": too large";
        return false;
    }
    std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tok(json_tokener_new(),
                                                                    json_tokener_free);
    if (!tok) {
        *reason = "out of memory";
        return false;
    }
    json_ptr root(json_tokener_parse_ex(tok.get(), text.data(), static_cast<int>(text.size())));
    json_tokener_error err = json_tokener_get_error(tok.get());
    if (!root || err != json_tokener_success) {
        // An unfinished document reports "continue"; say what it means.
        const char *what =
            err == json_tokener_continue ? "unexpected end of file" : json_tokener_error_desc(err);
        *reason = std::string(path) + ": malformed JSON: " + what;
        return false;
    }
    for (size_t i = json_tokener_get_parse_end(tok.get()); i < text.size(); i++) {
        if (!is_blank(text[i])) {
            *reason = std::string(path) + ": malformed JSON: text after the end of the document";
            return false;
        }
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        *reason = std::string(path) + ": the store is not a JSON object";
        return false;
    }
    out->root = std::move(root);
    out->id = identity_of(st);
    return true;
}

bool path_parse(const char *path, std::vector<path_component> *out) {
    out->clear();
    if (!path)
        return false;
    std::string rest(path[0] == '/' ? path + 1 : path);
    if (rest.empty())
        return false;
    size_t start = 0;
    for (;;) {
        size_t slash = rest.find('/', start);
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
