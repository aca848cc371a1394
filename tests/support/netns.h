// A network namespace of a test's own, for tests that need real kernel
// networking (bridges, veth pairs) without touching the machine's.
#pragma once

#include "tests/support/support.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// "" when this process can make network namespaces; else why not, for
// GTEST_SKIP().
std::string netns_unavailable_reason();

// A uniquely named namespace ("trelmo-PID-N"), with lo up, deleted with
// everything in it when the object goes, also after a failed test.
class NetNs {
  public:
    NetNs();
    ~NetNs();
    NetNs(const NetNs &) = delete;
    NetNs &operator=(const NetNs &) = delete;

    bool ok() const { return ok_; } // false: making it failed (see error())
    const std::string &name() const { return name_; }
    const std::string &error() const { return error_; }

    // Runs `ip -n NAME ARGS...`. True on exit status 0; its standard output
    // goes to *out, its standard error to error().
    bool ip(const std::vector<std::string> &args, std::string *out = nullptr);
    // Runs a program inside the namespace to its end, like ip().
    bool run(const std::vector<std::string> &argv, std::string *out = nullptr);
    // Starts a program inside the namespace. It is killed before the
    // namespace goes, if it still runs.
    Process &start(const std::vector<std::string> &argv,
                   const std::map<std::string, std::string> &env, const std::string &output_dir);

  private:
    bool command(const std::vector<std::string> &argv, std::string *out);
    void kill_inside();

    std::string name_;
    std::string error_;
    bool added_ = false;
    bool ok_ = false;
    TempDir scratch_;
    std::vector<std::unique_ptr<Process>> started_;
};

} // namespace testsupport
