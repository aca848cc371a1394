// The store's file parsing and path resolution. An input is the text of a
// store file, a NUL, and a path; without a NUL it is all store text and the
// path is empty. The store is read from a file as the client reads it, the
// path resolved on it directly and through the client's look-ups with the
// path as the name in the daemon's selectors.
#include "fuzz/files.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/c_ptr.h"
#include "platform/pravik.h"
#include "platform/pravik/store.h"

namespace {

// The store path of every look-up must stay one: the client reads it from the
// environment when it is created.
const std::string &store_file_path() {
    static const std::string path = fuzz_memory_file("store.json");
    return path;
}

// A resolved value must be a text of its own, NUL-terminated.
void check_value(char *text) {
    c_ptr<char> value(text);
    if (value)
        (void)std::strlen(value.get());
}

void resolve_directly(const std::string &path) {
    pravik_store::store_file store;
    std::string reason;
    if (!pravik_store::store_load(store_file_path().c_str(), &store, &reason)) {
        if (reason.empty())
            std::abort();
        return;
    }
    if (!json_object_is_type(store.root.get(), json_type_object))
        std::abort();

    std::vector<pravik_store::path_component> components;
    bool parsed = pravik_store::path_parse(path.c_str(), &components);
    json_object *node = pravik_store::path_resolve(store.root.get(), path.c_str());
    // A path that does not parse leads nowhere.
    if (!parsed && node)
        std::abort();
    check_value(pravik_store::value_text(node));
}

void resolve_through_client(const std::string &path) {
    pravik_client_options options{};
    pravik_client_options_default(&options);
    options.client_name = "com.ostrivel.trelmo";
    c_owner<pravik_client, pravik_client_destroy> client(pravik_client_create(&options));
    if (!client)
        return;
    check_value(pravik_client_get(client.get(), "%s", path.c_str()));
    check_value(pravik_client_get(client.get(), "/Device/WiFi/Radio[Name=%s]/Name", path.c_str()));
    check_value(
        pravik_client_get(client.get(), "/Device/Ethernet/Interface[Name=%s]/Name", path.c_str()));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("PRAVIK_STORE", store_file_path().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto *nul = static_cast<const uint8_t *>(std::memchr(data, '\0', size));
    size_t text_size = nul ? static_cast<size_t>(nul - data) : size;
    fuzz_write_file(store_file_path(), data, text_size);
    // The path ends at the next NUL, as a C text would.
    std::string path;
    if (nul)
        path.assign(reinterpret_cast<const char *>(nul + 1),
                    strnlen(reinterpret_cast<const char *>(nul + 1), size - text_size - 1));

    resolve_directly(path);
    resolve_through_client(path);
    return 0;
}
