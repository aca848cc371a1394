#include "interface/tests/engine_log.h"

#include "debug/debug.h"

namespace {

// "<time>:[PID:<pid>]<module>:<level>: <message> (<function> <file>:<line>)"
bool parse(const std::string &text, engine_log_line *out) {
    size_t pid_end = text.find(']');
    if (pid_end == std::string::npos)
        return false;
    size_t module_end = text.find(':', pid_end + 1);
    if (module_end == std::string::npos)
        return false;
    size_t level_end = text.find(": ", module_end + 1);
    if (level_end == std::string::npos)
        return false;
    size_t where = text.rfind(" (");
    if (where == std::string::npos || where < level_end || text.back() != ')')
        return false;
    size_t function_end = text.find(' ', where + 2);
    size_t file_end = text.rfind(':');
    if (function_end == std::string::npos || file_end < function_end)
        return false;

    out->module = text.substr(pid_end + 1, module_end - pid_end - 1);
    out->level = text.substr(module_end + 1, level_end - module_end - 1);
    out->message = text.substr(level_end + 2, where - level_end - 2);
    out->function = text.substr(where + 2, function_end - where - 2);
    out->file = text.substr(function_end + 1, file_end - function_end - 1);
    out->line = std::stoi(text.substr(file_end + 1, text.size() - file_end - 2));
    return true;
}

} // namespace

EngineLog::EngineLog(int level) : path_(dir_.file("trelmo.log")) {
    debug_init(path_.c_str(), nullptr, -1);
    debug_set_level(level);
}

EngineLog::~EngineLog() {
    debug_init(nullptr, nullptr, -1);
    debug_set_level(DEBUG_LEVEL_NOTICE);
}

std::vector<engine_log_line> EngineLog::lines() const {
    std::string text = testsupport::read_file(path_);
    std::vector<engine_log_line> result;
    if (skip_ > text.size())
        return result;
    for (const std::string &line : testsupport::split_lines(text.substr(skip_))) {
        engine_log_line parsed;
        if (parse(line, &parsed))
            result.push_back(parsed);
    }
    return result;
}

std::vector<std::string> EngineLog::messages(const std::string &function) const {
    std::vector<std::string> result;
    for (const engine_log_line &line : lines()) {
        if (line.function == function)
            result.push_back(line.message);
    }
    return result;
}

bool EngineLog::has(const std::string &function, const std::string &message) const {
    for (const engine_log_line &line : lines()) {
        if (line.function == function && line.message == message)
            return true;
    }
    return false;
}

void EngineLog::clear() {
    skip_ = testsupport::read_file(path_).size();
}
