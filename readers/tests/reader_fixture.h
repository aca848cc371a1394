// A registry, a simulated wireless library state and a log file of their own
// for each reader test.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <memory>

#include "log/log.h"
#include "interface/interface.h"
#include "tests/support/support.h"

inline std::ostream &operator<<(std::ostream &out, const rate_sample &sample) {
    return out << "{" << sample.udprate << ", " << sample.phyrate << "}";
}

constexpr rate_sample INVALID_SAMPLE = {-1, -1};

class ReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_path_ = dir_.file("trelmo.log");
        state_path_ = dir_.file("state.json");
        ASSERT_EQ(setenv("QUENSTAL_SIM_STATE", state_path_.c_str(), 1), 0);
        debug_init(log_path_.c_str(), nullptr, -1);
        debug_set_level(DEBUG_LEVEL_DEBUG);
        registry_ = std::make_unique<interfaces>();
    }

    void TearDown() override {
        registry_.reset();
        debug_close();
        unsetenv("QUENSTAL_SIM_STATE");
    }

    // Replaced in one step, so that the library never reads half a file.
    void set_state(const std::string &json) { testsupport::write_file_atomic(state_path_, json); }

    interface_record *add(interface_type type, const char *name) {
        if (registry_->add(type, name) != 0)
            return nullptr;
        return registry_->find(name);
    }

    // The log lines that the readers wrote; the registry's own are left out.
    std::vector<std::string> reader_lines() const {
        std::vector<std::string> lines;
        for (const std::string &line :
             testsupport::split_lines(testsupport::read_file(log_path_))) {
            for (const char *function : {"(wireless_metric ", "(wds_metric ", "(dwds_metric "}) {
                if (line.find(function) != std::string::npos) {
                    lines.push_back(line);
                    break;
                }
            }
        }
        return lines;
    }

    // Reader lines written since `before` of them were there.
    std::vector<std::string> reader_lines_since(size_t before) const {
        std::vector<std::string> lines = reader_lines();
        if (before >= lines.size())
            return {};
        return {lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()};
    }

    testsupport::TempDir dir_;
    std::string log_path_;
    std::string state_path_;
    std::unique_ptr<interfaces> registry_;
};

// The part of a log line that names its module, level, message, function and
// source file: "...]MODULE:LEVEL: MESSAGE (FUNCTION FILE:LINE".
inline std::string log_line_part(const std::string &module, const std::string &level,
                                 const std::string &message, const std::string &function,
                                 const std::string &file) {
    return "]" + module + ":" + level + ": " + message + " (" + function + " " + file + ":";
}

// Checks that `lines` is exactly the one expected line, or nothing when
// `part` is empty.
inline void expect_lines(const std::vector<std::string> &lines, const std::string &part) {
    if (part.empty()) {
        EXPECT_TRUE(lines.empty()) << lines.front();
        return;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0] << "\nwanted: " << part;
}
