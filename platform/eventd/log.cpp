#include "platform/eventd/log.h"

#include <cstdarg>
#include <cstdio>

namespace {

bool verbose = false;

void log_write(const char *format, va_list ap) {
    // One buffer and one write, so that the line cannot be torn apart by
    // another writer of the same stream.
    char line[1024];
    int prefix = std::snprintf(line, sizeof line, "wireless-eventd: ");
    int n = std::vsnprintf(line + prefix, sizeof line - prefix - 1, format, ap);
    if (n < 0)
        return;
    size_t len = static_cast<size_t>(prefix) + static_cast<size_t>(n);
    if (len > sizeof line - 2)
        len = sizeof line - 2;
    line[len] = '\n';
    std::fwrite(line, 1, len + 1, stderr);
}

} // namespace

void log_line(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    log_write(format, ap);
    va_end(ap);
}

void log_set_verbose(bool on) {
    verbose = on;
}

bool log_verbose() {
    return verbose;
}

void log_detail(const char *format, ...) {
    if (!verbose)
        return;
    va_list ap;
    va_start(ap, format);
    log_write(format, ap);
    va_end(ap);
}
