#include "fuzz/bus.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/tovix.h"

struct tovix_client {
    int unused;
};

namespace {

tovix_client the_client{};

// The record on offer and the one handed out, which stays readable until the
// next call as with the real client. Each is an allocation of exactly the
// record's size, so that a read past its end is seen.
std::unique_ptr<unsigned char[]> offered;
size_t offered_size = 0;
std::unique_ptr<unsigned char[]> handed_out;

__attribute__((format(printf, 1, 0))) int format_text(const char *format, va_list args) {
    char text[TOVIX_PAYLOAD_MAX + 1];
    int n = std::vsnprintf(text, sizeof text, format, args);
    return n >= 0 && n <= TOVIX_PAYLOAD_MAX ? 0 : -1;
}

} // namespace

void fuzz_bus_hand(const uint8_t *data, size_t size) {
    offered.reset();
    offered_size = 0;
    if (size == 0)
        return;
    offered.reset(new unsigned char[size]);
    std::memcpy(offered.get(), data, size);
    offered_size = size;
}

extern "C" {

tovix_client *tovix_client_create(const char *) {
    return &the_client;
}

void tovix_client_destroy(tovix_client *) {}

int tovix_client_subscribe(tovix_client *, const char *) {
    return 0;
}

int tovix_client_fd(tovix_client *) {
    return -1;
}

int tovix_client_wait_event(tovix_client *, tovix_event **event, int) {
    handed_out = std::move(offered);
    int size = static_cast<int>(offered_size);
    offered_size = 0;
    *event = reinterpret_cast<tovix_event *>(handed_out.get());
    return size;
}

int tovix_client_put_string(tovix_client *, const char *, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int result = format_text(format, args);
    va_end(args);
    return result;
}

int tovix_client_put_string_to(tovix_client *, const char *, const char *, const char *format,
                               ...) {
    va_list args;
    va_start(args, format);
    int result = format_text(format, args);
    va_end(args);
    return result;
}
}
