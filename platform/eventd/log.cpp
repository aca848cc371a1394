#include "platform/eventd/log.h"

#include "platform/notify/notify.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace {

bool verbose = false;

// The journal's priorities of the three kinds of line.
constexpr const char *PRIORITY_ERROR = "<3>";
constexpr const char *PRIORITY_NOTICE = "<5>";
constexpr const char *PRIORITY_DEBUG = "<7>";

__attribute__((format(printf, 2, 0))) void log_write(const char *priority, const char *format,
                                                     va_list ap) {
    // On the journal's stream a line begins with its priority; elsewhere it
    // goes as it is.
    static const bool journal = journal_stream_is(STDERR_FILENO);
    // One buffer and one write, so that the line cannot be torn apart by
    // another writer of the same stream.
    char line[1024];
    int prefix = std::snprintf(line, sizeof line, "%swireless-eventd: ", journal ? priority : "");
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
    log_write(PRIORITY_ERROR, format, ap);
    va_end(ap);
}

void log_notice(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    log_write(PRIORITY_NOTICE, format, ap);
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
    log_write(PRIORITY_DEBUG, format, ap);
    va_end(ap);
}
