// A bus client for the fuzz targets, in place of libtovix-user: it hands out
// the record it was given last and drops what the daemon publishes, after
// formatting it as the real client would.
#pragma once

#include <cstddef>
#include <cstdint>

// The next tovix_client_wait_event hands out a copy of `size` bytes of
// `data` in a buffer of exactly that size and returns `size`; 0 bytes make
// it report that no event is ready.
void fuzz_bus_hand(const uint8_t *data, size_t size);
