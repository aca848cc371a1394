// libpravik-client: the client of the device's configuration store.
//
// Every text it hands over is allocated with malloc() and becomes the
// caller's, who releases it with free().
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pravik_client pravik_client;
typedef struct pravik_batch pravik_batch;

struct pravik_client_options {
    uint32_t version;
    uint32_t flags;
    uint32_t timeout_ms;
    const char *client_name; // the fourth 32-bit word on 32-bit targets
};

struct pravik_batch_options {
    uint32_t version;
    uint32_t flags;
};

int pravik_client_options_default(struct pravik_client_options *options);
// Reads the store at $PRAVIK_STORE (default /etc/pravik/store.json).
// NULL when the store cannot be read.
pravik_client *pravik_client_create(const struct pravik_client_options *options);
void pravik_client_destroy(pravik_client *client);

// The value at the path that `format` and its arguments make, or NULL.
char *pravik_client_get(pravik_client *client, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

int pravik_batch_options_default(struct pravik_batch_options *options);
pravik_batch *pravik_batch_create(const struct pravik_batch_options *options, const char *name);
// Queues a read of `key`; *status and *text are filled when the batch runs.
int pravik_batch_get(pravik_batch *batch, int32_t *status, char **text, const char *key);
// Runs the queued reads on one consistent reading of the store. 0 on success.
int pravik_client_batch(pravik_client *client, pravik_batch *batch);
void pravik_batch_destroy(pravik_batch *batch);

#ifdef __cplusplus
}

#include <cstddef>
static_assert(sizeof(void *) != 4 || offsetof(pravik_client_options, client_name) == 12);
#endif
