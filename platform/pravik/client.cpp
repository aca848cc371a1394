// libpravik-client on a store kept in one JSON file.
//
// The client keeps the last reading of the file and reads it again whenever
// the file has changed, so every get sees the values as they are now. A
// version that cannot be read (half written, replaced by something that is
// no store) leaves the last good reading in force: a writer that has not
// finished is a passing state, and "no value" would read as "no such entry".
#include "platform/pravik.h"

#include "platform/c_ptr.h"
#include "platform/pravik/store.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

using pravik_store::store_file;

struct pravik_client {
    c_ptr<char> name;
    c_ptr<char> path;
    store_file store; // the last good reading; no root before the first
    // The version of the file last found unreadable: not read again until
    // it changes.
    std::optional<file_identity> refused;
};

namespace {

struct batch_read {
    int32_t *status;
    char **text;
    c_ptr<char> key;
};

} // namespace

struct pravik_batch {
    c_ptr<char> name;
    std::vector<batch_read> reads;
};

namespace {

constexpr uint32_t kOptionsVersion = 1;
constexpr uint32_t kDefaultTimeoutMs = 5000;

c_ptr<char> copy_text(const char *text) {
    return c_ptr<char>(text ? strdup(text) : nullptr);
}

// The current reading of the store, or the last good one while the file
// cannot be read; nullptr when it never could.
json_object *current_root(pravik_client *client) {
    const char *path = client->path.get();
    if (client->store.root && json_file_unchanged(path, client->store.id))
        return client->store.root.get();
    if (client->refused && json_file_unchanged(path, *client->refused))
        return client->store.root.get();
    store_file fresh;
    std::string reason;
    if (pravik_store::store_load(path, &fresh, &reason)) {
        client->store = std::move(fresh);
        client->refused.reset();
        return client->store.root.get();
    }
    struct stat st;
    if (::stat(path, &st) == 0)
        client->refused = json_file_identity(st);
    else
        client->refused.reset();
    return client->store.root.get();
}

char *get_value(pravik_client *client, const char *path) {
    json_object *root = current_root(client);
    return root ? pravik_store::value_text(pravik_store::path_resolve(root, path)) : nullptr;
}

} // namespace

extern "C" {

int pravik_client_options_default(struct pravik_client_options *options) {
    if (!options)
        return -1;
    *options = {};
    options->version = kOptionsVersion;
    options->timeout_ms = kDefaultTimeoutMs;
    return 0;
}

pravik_client *pravik_client_create(const struct pravik_client_options *options) {
    try {
        auto client = std::make_unique<pravik_client>();
        client->path = copy_text(pravik_store::store_path());
        if (!client->path)
            return nullptr;
        if (options && options->client_name) {
            client->name = copy_text(options->client_name);
            if (!client->name)
                return nullptr;
        }
        if (!current_root(client.get()))
            return nullptr;
        return client.release();
    } catch (...) {
        return nullptr;
    }
}

void pravik_client_destroy(pravik_client *client) {
    delete client;
}

char *pravik_client_get(pravik_client *client, const char *format, ...) {
    if (!client || !format)
        return nullptr;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int len = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    c_ptr<char> path(len < 0 ? nullptr : static_cast<char *>(std::malloc(size_t(len) + 1)));
    if (path)
        std::vsnprintf(path.get(), size_t(len) + 1, format, again);
    va_end(again);
    if (!path)
        return nullptr;
    try {
        return get_value(client, path.get());
    } catch (...) {
        return nullptr;
    }
}

int pravik_batch_options_default(struct pravik_batch_options *options) {
    if (!options)
        return -1;
    *options = {};
    options->version = kOptionsVersion;
    return 0;
}

pravik_batch *pravik_batch_create(const struct pravik_batch_options * /*options*/,
                                  const char *name) {
    try {
        auto batch = std::make_unique<pravik_batch>();
        if (name) {
            batch->name = copy_text(name);
            if (!batch->name)
                return nullptr;
        }
        return batch.release();
    } catch (...) {
        return nullptr;
    }
}

int pravik_batch_get(pravik_batch *batch, int32_t *status, char **text, const char *key) {
    if (!batch || !status || !text || !key)
        return -1;
    try {
        c_ptr<char> copy = copy_text(key);
        if (!copy)
            return -1;
        batch->reads.push_back({status, text, std::move(copy)});
        return 0;
    } catch (...) {
        return -1;
    }
}

int pravik_client_batch(pravik_client *client, pravik_batch *batch) {
    if (!client || !batch)
        return -1;
    // Every read gets a defined result, also when the store cannot be read.
    for (batch_read &r : batch->reads) {
        *r.status = -1;
        *r.text = nullptr;
    }
    try {
        json_object *root = current_root(client);
        if (!root)
            return -1;
        // All keys from this one reading: nothing below reads the file again.
        for (batch_read &r : batch->reads) {
            *r.text = pravik_store::value_text(pravik_store::path_resolve(root, r.key.get()));
            *r.status = *r.text ? 0 : -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

void pravik_batch_destroy(pravik_batch *batch) {
    delete batch;
}

} // extern "C"
