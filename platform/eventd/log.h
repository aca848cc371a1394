// The service's log: one line per message on standard error.
#pragma once

// Writes "wireless-eventd: " and the formatted text as one line.
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Also written only with -v.
void log_set_verbose(bool on);
bool log_verbose();
void log_detail(const char *format, ...) __attribute__((format(printf, 1, 2)));
