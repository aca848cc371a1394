// Shared fixture of the registry tests: a registry, a simulated wireless
// state file and a log file, all inside one TempDir.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "interface/interface.h"
#include "tests/support/support.h"

namespace registry_helpers {

// The parts of one log line that the registry decides.
struct LogLine {
    std::string level;
    std::string message;
    std::string function;
    bool operator==(const LogLine &) const = default;
};

std::ostream &operator<<(std::ostream &out, const LogLine &line);

constexpr const char *EMPTY_STATE = R"({"radios":{},"stations":{},"dwds":{}})";

class RegistryFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Replaces the registry with a new one.
    void recreate(const interfaces_options &options = {},
                  const wireless_calls &calls = quenstal_wireless);
    void write_state(const std::string &json);
    // Starts a new, empty log file at debug level 4.
    void restart_log();
    // Lines of the current log file; lines of another module or source
    // file, or with a bad line number, fail the test.
    std::vector<LogLine> log_lines();
    void expect_log(const std::vector<LogLine> &expected);
    std::vector<std::string> names() const;
    interface_record &added(interface_type type, const char *name);

    testsupport::TempDir dir;
    std::string state_path;
    std::string log_path;
    int log_generation = 0;
    std::unique_ptr<interfaces> registry;
};

} // namespace registry_helpers
