#include "tests/support/netns.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

namespace testsupport {

namespace {

// Commands that should end at once are given this long.
constexpr std::chrono::seconds COMMAND_TIMEOUT(20);

const std::string &ip_path() {
    static const std::string path = [] {
        for (const char *candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
            if (access(candidate, X_OK) == 0)
                return std::string(candidate);
        }
        return std::string();
    }();
    return path;
}

// The program runs as Process would run it, under the emulator of a cross
// build where it is one of the build tree's.
std::vector<std::string> inside(const std::string &ns, const std::vector<std::string> &argv) {
    std::vector<std::string> wrapped{ip_path(), "netns", "exec", ns};
    std::vector<std::string> program = exec_argv(argv);
    wrapped.insert(wrapped.end(), program.begin(), program.end());
    return wrapped;
}

} // namespace

std::string netns_unavailable_reason() {
    if (geteuid() != 0)
        return "needs root and network namespaces (not running as root)";
    if (ip_path().empty())
        return "needs root and network namespaces (no ip program from iproute2)";
    if (access("/proc/self/ns/net", F_OK) != 0)
        return "needs root and network namespaces (the kernel has none)";
    return "";
}

NetNs::NetNs() {
    static int serial = 0;
    name_ = "trelmo-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    if (!netns_unavailable_reason().empty()) {
        error_ = netns_unavailable_reason();
        return;
    }
    added_ = command({ip_path(), "netns", "add", name_}, nullptr);
    ok_ = added_ && ip({"link", "set", "lo", "up"});
}

NetNs::~NetNs() {
    if (!added_)
        return;
    kill_inside();
    started_.clear();
    command({ip_path(), "netns", "delete", name_}, nullptr);
}

bool NetNs::ip(const std::vector<std::string> &args, std::string *out) {
    std::vector<std::string> argv{ip_path(), "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return command(argv, out);
}

bool NetNs::run(const std::vector<std::string> &argv, std::string *out) {
    return command(inside(name_, argv), out);
}

Process &NetNs::start(const std::vector<std::string> &argv,
                      const std::map<std::string, std::string> &env,
                      const std::string &output_dir) {
    // `ip netns exec` puts the program in place of itself: the process is
    // the program, and signals reach it directly.
    started_.push_back(std::make_unique<Process>(inside(name_, argv), env, output_dir));
    return *started_.back();
}

bool NetNs::command(const std::vector<std::string> &argv, std::string *out) {
    Process p(argv, {}, scratch_.path());
    int status = p.wait(COMMAND_TIMEOUT);
    if (out)
        *out = p.out();
    error_ = p.err();
    return status == 0;
}

// Whatever still runs in the namespace would keep it alive after delete.
// The last started goes first: a client killed after its broker would see
// the bus go, begin to exit on its own, and be killed in the middle of its
// exit, where a sanitized program's leak check then reports the threads it
// could no longer stop.
void NetNs::kill_inside() {
    for (auto p = started_.rbegin(); p != started_.rend(); ++p) {
        if ((*p)->running()) {
            (*p)->signal(SIGKILL);
            (*p)->wait(std::chrono::seconds(5));
        }
    }
    std::string pids;
    if (!command({ip_path(), "netns", "pids", name_}, &pids))
        return;
    std::istringstream in(pids);
    for (long pid; in >> pid;) {
        if (pid > 1)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

} // namespace testsupport
