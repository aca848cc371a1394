// Reads back what the engine logged: the tests point the real log sink at a
// file in their own directory and parse its lines.
#pragma once

#include <string>
#include <vector>

#include "tests/support/log_line.h"
#include "tests/support/support.h"

// Sends the log sink to a file in a fresh directory at `level` while it
// lives; afterwards the sink writes to standard error at level 2 again.
class EngineLog {
  public:
    explicit EngineLog(int level = 4);
    ~EngineLog();
    EngineLog(const EngineLog &) = delete;
    EngineLog &operator=(const EngineLog &) = delete;

    // Every line written since the last clear().
    std::vector<testsupport::log_line> lines() const;
    // The messages of `function`'s lines, in order.
    std::vector<std::string> messages(const std::string &function) const;
    bool has(const std::string &function, const std::string &message) const;
    // Forgets the lines so far.
    void clear();

  private:
    testsupport::TempDir dir_;
    std::string path_;
    size_t skip_ = 0;
};
