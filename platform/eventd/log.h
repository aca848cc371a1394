// The service's log: one line per message on standard error.
#pragma once

// Writes "wireless-eventd: " and the formatted text as one line: an error,
// or with log_notice a notice. On the journal's stream the line begins with
// its priority (<3> error, <5> notice, <7> for log_detail).
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_notice(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Also written only with -v.
void log_set_verbose(bool on);
bool log_verbose();
void log_detail(const char *format, ...) __attribute__((format(printf, 1, 2)));
