/*
 * Captures log output through a file: construction points the log sink at it, and each query reads
 * and parses that file afresh, so it also sees lines written since the previous query. messages()
 * and has() both filter what lines() returns.
 */
#include "interface/tests/engine_log.h"

#include "log/log.h"

EngineLog::EngineLog(int level) : path_(dir_.file("trelmo.log")) {
    debug_init(path_.c_str(), nullptr, -1);
    debug_set_level(level);
}

EngineLog::~EngineLog() {
    debug_init(nullptr, nullptr, -1);
    debug_set_level(DEBUG_LEVEL_NOTICE);
}

std::vector<testsupport::log_line> EngineLog::lines() const {
    std::string text = testsupport::read_file(path_);
    std::vector<testsupport::log_line> result;
    // substr() throws when its start lies past the end, so a file shorter than the mark yields no
    // lines.
    if (skip_ > text.size())
        return result;
    for (const std::string &line : testsupport::split_lines(text.substr(skip_))) {
        if (auto parsed = testsupport::parse_log_line(line))
            result.push_back(*parsed);
    }
    return result;
}

std::vector<std::string> EngineLog::messages(const std::string &function) const {
    std::vector<std::string> result;
    for (const testsupport::log_line &line : lines()) {
        if (line.function == function)
            result.push_back(line.message);
    }
    return result;
}

bool EngineLog::has(const std::string &function, const std::string &message) const {
    for (const testsupport::log_line &line : lines()) {
        if (line.function == function && line.message == message)
            return true;
    }
    return false;
}

void EngineLog::clear() {
    // Nothing is truncated; only the byte offset where lines() starts moves.
    skip_ = testsupport::read_file(path_).size();
}
