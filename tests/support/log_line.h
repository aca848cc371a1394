// Reading back the lines that the log sink writes to a file or to standard
// error: "<time>:[PID:<pid>]<module>:<level>: <message> (<function> <file>:<line>)".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace testsupport {

struct log_line {
    uint64_t time = 0;
    int pid = -1; // -1 where the line carries none
    std::string module;
    std::string level;
    std::string message;
    std::string function;
    std::string file;
    int line = 0;
};

// One line without its newline; nothing when it is not of that shape.
std::optional<log_line> parse_log_line(const std::string &text);

} // namespace testsupport
