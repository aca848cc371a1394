#include "interface/tests/registry_helpers.h"

#include <cstdlib>
#include <ostream>

#include "debug/debug.h"
#include "tests/support/log_line.h"

namespace registry_helpers {

bool operator==(const LogLine &a, const LogLine &b) {
    return a.level == b.level && a.message == b.message && a.function == b.function;
}

std::ostream &operator<<(std::ostream &out, const LogLine &line) {
    return out << "{" << line.level << ", \"" << line.message << "\", " << line.function << "}";
}

void RegistryFixture::SetUp() {
    state_path = dir.file("state.json");
    write_state(EMPTY_STATE);
    setenv("QUENSTAL_SIM_STATE", state_path.c_str(), 1);
    restart_log();
    registry = interfaces_create(nullptr);
    ASSERT_NE(registry, nullptr);
}

void RegistryFixture::TearDown() {
    interfaces_destroy(registry);
    registry = nullptr;
    // Leave no stream open on a file of the TempDir.
    debug_init(nullptr, nullptr, -1);
    unsetenv("QUENSTAL_SIM_STATE");
}

void RegistryFixture::recreate(const interfaces_options *options) {
    interfaces_destroy(registry);
    registry = interfaces_create(options);
    ASSERT_NE(registry, nullptr);
}

void RegistryFixture::write_state(const std::string &json) {
    testsupport::write_file_atomic(state_path, json);
}

void RegistryFixture::restart_log() {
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
    for (const interface_record *record = registry->head; record; record = record->next)
        result.emplace_back(interface_get_name(record));
    return result;
}

void RegistryFixture::expect_links_intact() const {
    interface_record *const *link = &registry->head;
    for (const interface_record *record = registry->head; record; record = record->next) {
        EXPECT_EQ(record->prev, link) << interface_get_name(record);
        link = &record->next;
    }
    EXPECT_EQ(registry->tail, link);
}

} // namespace registry_helpers
