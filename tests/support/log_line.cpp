/*
 * Turns one line of log text back into its fields, or yields nothing when the shape does not fit.
 * Time, pid, module and level are read from the left, the call site from the right, and what lies
 * between is the message. The caller's struct is filled only once the whole tail has matched.
 */
#include "tests/support/log_line.h"

#include <string_view>

namespace testsupport {

namespace {

// Whether text[from, to) is a non-empty run of decimal digits.
bool digits(const std::string &text, size_t from, size_t to) {
    if (from >= to || to > text.size())
        return false;
    for (size_t i = from; i < to; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

// "<function> <file>:<line>)" from `from` on, `colon` being the last ':'.
bool parse_site(const std::string &text, size_t from, size_t colon, log_line *out) {
    size_t function_end = text.find(' ', from);
    if (function_end == std::string::npos || function_end == from || function_end + 1 >= colon ||
        text.find(':', function_end + 1) != colon)
        return false;
    out->function = text.substr(from, function_end - from);
    out->file = text.substr(function_end + 1, colon - function_end - 1);
    // In "x.c:42)" the size is 7 and colon is 3, so 7 - 3 - 2 = 2 characters are converted,
    // without the ')'.
    out->line = std::stoi(text.substr(colon + 1, text.size() - colon - 2));
    return true;
}

// "<module>:<level>: <message> (<function> <file>:<line>)" from `from` on.
// The message may hold anything, so the call site is looked for from the end.
bool parse_tail(const std::string &text, size_t from, log_line *out) {
    size_t module_end = text.find(':', from);
    if (module_end == std::string::npos || module_end == from)
        return false;
    size_t level_end = text.find(':', module_end + 1);
    if (level_end == std::string::npos || level_end == module_end + 1 ||
        text.compare(level_end, 2, ": ") != 0)
        return false;
    if (text.back() != ')')
        return false;
    size_t colon = text.rfind(':');
    // A minus is stepped over for the digit check only; parse_site() converts from colon + 1 and
    // keeps the sign.
    size_t number = colon + 1 < text.size() && text[colon + 1] == '-' ? colon + 2 : colon + 1;
    if (!digits(text, number, text.size() - 1))
        return false;
    // Goes on leftwards because a file name may itself hold " (". In "up (run a (1).c:5)" the text
    // after the last " (" has no space and fails; the one before gives function "run" and file "a
    // (1).c". The lower bound keeps the search out of the prefix but allows an empty message.
    for (size_t site = text.rfind(" (", colon); site != std::string::npos && site >= level_end + 2;
         site = text.rfind(" (", site - 1)) {
        if (parse_site(text, site + 2, colon, out)) {
            out->module = text.substr(from, module_end - from);
            out->level = text.substr(module_end + 1, level_end - module_end - 1);
            out->message = text.substr(level_end + 2, site - level_end - 2);
            return true;
        }
    }
    return false;
}

} // namespace

std::optional<log_line> parse_log_line(const std::string &text) {
    static constexpr std::string_view kPid = ":[PID:";
    size_t time_end = text.find(':');
    if (time_end == std::string::npos || !digits(text, 0, time_end) ||
        text.compare(time_end, kPid.size(), kPid) != 0)
        return std::nullopt;
    size_t pid_from = time_end + kPid.size();
    size_t pid_end = text.find(']', pid_from);
    if (pid_end == std::string::npos || !digits(text, pid_from, pid_end))
        return std::nullopt;
    log_line line;
    if (!parse_tail(text, pid_end + 1, &line))
        return std::nullopt;
    line.time = std::stoull(text.substr(0, time_end));
    line.pid = std::stoi(text.substr(pid_from, pid_end - pid_from));
    return line;
}

} // namespace testsupport
