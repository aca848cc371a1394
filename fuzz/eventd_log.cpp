// wireless-eventd's log for the fuzz targets, in place of platform/eventd's:
// every line is formatted as the service would write it, and dropped, so
// that a malformed input costs no output.
#include "platform/eventd/log.h"

#include <cstdarg>
#include <cstdio>

namespace {

__attribute__((format(printf, 1, 0))) void format_line(const char *format, va_list ap) {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, ap);
}

} // namespace

void log_line(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    format_line(format, ap);
    va_end(ap);
}

void log_notice(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    format_line(format, ap);
    va_end(ap);
}

void log_set_verbose(bool) {}

bool log_verbose() {
    return true;
}

void log_detail(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    format_line(format, ap);
    va_end(ap);
}
