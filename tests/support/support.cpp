/*
 * Gives tests scratch directories, small file and text helpers, and child processes they can
 * watch. A Process prepares its environment and arguments, forks, and sends the child's output to
 * numbered files that are read back on demand. The child's end is noticed only by polling:
 * running() reaps it and stores the status, and signal(), wait() and the destructor all go through
 * running().
 */
#include "tests/support/support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace testsupport {

namespace {

// Shared by all Process objects, so two children given the same output_dir still get different
// file names.
std::atomic<int> next_output{0};

#ifdef TESTSUPPORT_EMULATOR
constexpr const char *EMULATOR = TESTSUPPORT_EMULATOR;
constexpr const char *PROGRAM_DIR = TESTSUPPORT_PROGRAM_DIR;
#else
constexpr const char *EMULATOR = "";
constexpr const char *PROGRAM_DIR = "";
#endif

std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

bool is_built_program(const std::string &path) {
    // Any path starts with an empty prefix, so an empty directory has to be ruled out first.
    return *PROGRAM_DIR != '\0' && path.starts_with(PROGRAM_DIR);
}

} // namespace

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/trelmo-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void write_file_atomic(const std::string &path, const std::string &text) {
    std::string tmp = path + ".tmp";
    write_file(tmp, text);
    // The temporary file lies in the same directory, so the rename replaces the target in one step
    // and a reader sees the old text or the new, not a part.
    std::rename(tmp.c_str(), path.c_str());
}

bool file_exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    // Moving on by one character finds overlaps: "aa" occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tested before the clock, so a zero timeout still checks once and the last sleep is
        // followed by another check.
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

const std::string &emulator() {
    static const std::string text = EMULATOR;
    return text;
}

std::vector<std::string> exec_argv(const std::vector<std::string> &argv) {
    if (argv.empty() || !is_built_program(argv[0]))
        return argv;
    std::vector<std::string> args = words_of(emulator());
    args.insert(args.end(), argv.begin(), argv.end());
    return args;
}

namespace {

// The test's own environment with `env` over it: an empty value removes
// the variable.
std::map<std::string, std::string>
child_environment(const std::map<std::string, std::string> &env) {
    std::map<std::string, std::string> merged;
    for (char **e = environ; *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        if (eq)
            merged[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    // Set before `env` is applied, so a caller can still replace or remove it.
    if (!emulator().empty())
        merged["TRELMO_EMULATOR"] = emulator();
    for (const auto &[k, v] : env) {
        if (v.empty())
            merged.erase(k);
        else
            merged[k] = v;
    }
    return merged;
}

// A null-terminated array of pointers into `strings`, for execve.
std::vector<char *> c_array(std::vector<std::string> &strings) {
    // The pointers stay good only while `strings` lives and is not changed; a growing vector would
    // move its strings. Callers therefore finish the list first.
    std::vector<char *> out;
    out.reserve(strings.size() + 1);
    for (auto &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

Process::Process(const std::vector<std::string> &argv,
                 const std::map<std::string, std::string> &env, const std::string &output_dir,
                 const ProcessOptions &options) {
    int n = next_output++;
    out_path_ = output_dir + "/proc" + std::to_string(n) + ".out";
    err_path_ = output_dir + "/proc" + std::to_string(n) + ".err";

    std::map<std::string, std::string> merged = child_environment(env);
    if (options.stderr_is_journal) {
        // Made here, so that its device and inode are known; the child
        // opens the same file.
        unique_fd made(open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        struct stat st {};
        if (!made || fstat(made.get(), &st) != 0)
            throw std::runtime_error("cannot make " + err_path_);
        // Added after the merge, so it overrides a value from the test's environment or from
        // `env`. The child's O_TRUNC keeps the inode, so the pair still matches.
        merged["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    std::vector<std::string> env_strings;
    env_strings.reserve(merged.size());
    for (const auto &[k, v] : merged)
        env_strings.push_back(k + "=" + v);
    // Both arrays are built before the fork, so the child need not allocate memory, which could
    // deadlock if another thread held the allocator's lock.
    std::vector<char *> envp = c_array(env_strings);
    std::vector<std::string> args = exec_argv(argv);
    std::vector<char *> argp = c_array(args);

    // A child that dies early must not take the test with it.
    ::signal(SIGPIPE, SIG_IGN);
    int in_pipe[2];
    // Close-on-exec keeps the write end out of the started programs. A child that inherited it
    // would hold its own standard input open and not see end of input. The copies made by dup2()
    // do not carry the flag.
    if (pipe2(in_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    unique_fd err_pipe[2];
    if (options.stderr_without_reader) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        err_pipe[0].reset(fds[0]);
        err_pipe[1].reset(fds[1]);
    }
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A test that crashes must not leave its children running.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0)
            _exit(127);
        dup2(in_pipe[0], 0);
        dup2(out, 1);
        dup2(options.stderr_without_reader ? err_pipe[1].get() : err, 2);
        ::signal(SIGPIPE, SIG_DFL);
        // The signal mask and pending signals survive execve. Blocking has to come before raise(),
        // or the signal would act on the child before the program starts.
        if (options.pending_signal != 0) {
            sigset_t held;
            sigemptyset(&held);
            sigaddset(&held, options.pending_signal);
            sigprocmask(SIG_BLOCK, &held, nullptr);
            ::raise(options.pending_signal);
        }
        execve(argp[0], argp.data(), envp.data());
        // Reached only when execve fails; wait() then reports 127. _exit() skips the exit handlers
        // and stdio buffers copied from the test.
        _exit(127);
    }
    // With the test's copy of the read end gone, writing after the child has ended fails instead
    // of filling the pipe.
    close(in_pipe[0]);
    stdin_fd_.reset(in_pipe[1]);
    // The reader goes before the child can write anything.
    err_pipe[0].reset();
}

Process::~Process() {
    // Killing alone would leave a zombie; the wait also reaps the child.
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
    close_stdin();
}

std::string Process::out() const {
    return read_file(out_path_);
}
std::string Process::err() const {
    return read_file(err_path_);
}

bool Process::running() {
    // Once a status is stored the pid has been reaped and may belong to another process, so it is
    // not asked about again.
    if (pid_ <= 0 || status_ >= 0)
        return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == 0)
        return true;
    // A child killed by SIGKILL (9) gives 128 + 9 = 137; 255 stands for a failed waitpid().
    if (r == pid_)
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    else
        status_ = 255;
    return false;
}

void Process::signal(int sig) {
    // A child that has ended but is not yet reaped keeps its pid, so after this check the signal
    // cannot reach a stranger.
    if (running())
        ::kill(pid_, sig);
}

int Process::wait(std::chrono::milliseconds timeout) {
    // A time-out leaves the child running, and wait() may be called again; after the end, further
    // calls return the stored status.
    if (!wait_until([this] { return !running(); }, timeout))
        return -1;
    return status_;
}

void Process::write_stdin(const std::string &text) {
    if (!stdin_fd_)
        return;
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(stdin_fd_.get(), p, left);
        if (n < 0 && errno == EINTR)
            continue;
        // A write may take only part of the text, hence the loop. On an error such as EPIPE the
        // rest is dropped without a report.
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void Process::close_stdin() {
    stdin_fd_.reset();
}

} // namespace testsupport
