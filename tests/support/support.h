// Helpers for tests that work with real files and real processes.
#pragma once

#include "platform/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string read_file(const std::string &path); // "" when it cannot be read
void write_file(const std::string &path, const std::string &text);
// Writes to a temporary name beside `path`, then renames it into place.
void write_file_atomic(const std::string &path, const std::string &text);
bool file_exists(const std::string &path);
std::vector<std::string> split_lines(const std::string &text);

bool contains(const std::string &text, const std::string &part);
// Occurrences of `part` in `text`, overlapping ones included.
size_t count_of(const std::string &text, const std::string &part);

// Polls `done` every 10 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()> &done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The emulator that runs the build tree's programs in a cross build, its
// words separated by spaces; "" in a native build.
const std::string &emulator();
// `argv` as it is exec'ed: in a cross build a program of the build tree gets
// the emulator's words in front; anything else (/bin/sh, ip) runs as it is.
// A host tool that execs one of our programs (env, sh -c "exec ...") needs
// that program's part passed through here, or $TRELMO_EMULATOR in front.
std::vector<std::string> exec_argv(const std::vector<std::string> &argv);

// How a child starts, beyond its program and environment.
struct ProcessOptions {
    // Standard error on a pipe whose reader is already gone, as when a
    // supervisor's logger has exited: every write to it fails with EPIPE.
    bool stderr_without_reader = false;
    // A signal that is blocked and already pending when the program starts,
    // as one that arrives before the program could install its handlers.
    int pending_signal = 0;
    // $JOURNAL_STREAM names the file of standard error, as systemd sets it
    // when standard error is the journal's stream.
    bool stderr_is_journal = false;
};

// A child process. Standard output and standard error go to files, which
// the test reads while the process runs or after it ended. A process that is
// still running when the object goes away is killed.
//
// Under an emulator the child's pid, signals and exit status are still the
// program's own: qemu-user runs the guest in its own process.
class Process {
  public:
    // argv[0] is the program path, run through exec_argv(); `env` entries are
    // added to (or replace entries of) the test's own environment; an empty
    // value removes one. In a cross build every child also finds the
    // emulator in TRELMO_EMULATOR, for scripts that start the build tree's
    // programs themselves.
    Process(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
            const std::string &output_dir, const ProcessOptions &options = {});
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const; // standard output so far
    std::string err() const; // standard error so far
    bool running();
    void signal(int sig);
    // Exit status (0..255), 128 + signal when killed by one, -1 on time-out.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Writes to its standard input; close_stdin() sends end of input.
    void write_stdin(const std::string &text);
    void close_stdin();

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    unique_fd stdin_fd_;
    std::string out_path_;
    std::string err_path_;
};

} // namespace testsupport
