/*
 * Gives a test its own state file, log and registry, and turns the log back into values it can
 * compare. SetUp writes the state and sets QUENSTAL_SIM_STATE before it builds the registry, and
 * TearDown drops the registry before the log and the variable. expect_log looks at what was logged
 * since the last restart_log, so a test restarts the log to leave its preparation out of the
 * comparison.
 */
#include "interface/tests/registry_helpers.h"

#include <cstdlib>
#include <ostream>

#include "log/log.h"
#include "tests/support/log_line.h"

namespace registry_helpers {

std::ostream &operator<<(std::ostream &out, const LogLine &line) {
    return out << "{" << line.level << ", \"" << line.message << "\", " << line.function << "}";
}

void RegistryFixture::SetUp() {
    state_path = dir.file("state.json");
    write_state(EMPTY_STATE);
    setenv("QUENSTAL_SIM_STATE", state_path.c_str(), 1);
    restart_log();
    recreate();
}

void RegistryFixture::TearDown() {
    registry.reset();
    // Leave no stream open on a file of the TempDir.
    debug_init(nullptr, nullptr, -1);
    unsetenv("QUENSTAL_SIM_STATE");
}

void RegistryFixture::recreate(const interfaces_options &options, const wireless_calls &calls) {
    registry = std::make_unique<interfaces>(options, calls);
}

void RegistryFixture::write_state(const std::string &json) {
    testsupport::write_file_atomic(state_path, json);
}

void RegistryFixture::restart_log() {
    // The number makes a new name per call, log1 and then log2, so the file starts empty;
    // debug_init moves the old one to log1.1.
    log_path = dir.file("log" + std::to_string(++log_generation));
    debug_init(log_path.c_str(), nullptr, -1);
    debug_set_level(DEBUG_LEVEL_DEBUG);
}

std::vector<LogLine> RegistryFixture::log_lines() {
    std::vector<LogLine> lines;
    for (const std::string &text : testsupport::split_lines(testsupport::read_file(log_path))) {
        auto line = testsupport::parse_log_line(text);
        if (line && line->module == "interface" && line->file == "interface" && line->line > 0)
            lines.push_back({line->level, line->message, line->function});
        else
            ADD_FAILURE() << "unexpected log line: " << text;
    }
    return lines;
}

void RegistryFixture::expect_log(const std::vector<LogLine> &expected) {
    EXPECT_EQ(log_lines(), expected);
}

std::vector<std::string> RegistryFixture::names() const {
    std::vector<std::string> result;
    for (size_t i = 0; i < registry->size(); i++)
        result.push_back((*registry)[i].name);
    return result;
}

interface_record &RegistryFixture::added(interface_type type, const char *name) {
    EXPECT_EQ(registry->add(type, name), 0) << name;
    interface_record *record = registry->find(name);
    // ASSERT macros need a void function, so a missing record ends the test by an exception
    // instead of a null dereference.
    if (!record)
        throw std::runtime_error(std::string("not added: ") + name);
    return *record;
}

} // namespace registry_helpers
