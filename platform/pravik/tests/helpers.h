// Files and child processes for the tests of this folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace storetest {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
  public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        // mkdtemp overwrites the six X's in this buffer with characters that make the name unique,
        // so afterwards `templ` holds the real path.
        std::string templ = std::string(base && *base ? base : "/tmp") + "/pravik-test-XXXXXX";
        if (!mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir() {
        // The error_code overload reports a failed removal instead of throwing, as an exception
        // leaving a destructor would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the same directory a second time, perhaps while the other object still
    // uses it.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Writes beside `path`, then renames into place.
inline void write_file_atomic(const std::string &path, const std::string &text) {
    // A name in the same directory stays on the same file system, which rename needs to replace
    // `path` in one step.
    std::string tmp = path + ".new";
    write_file(tmp, text);
    std::rename(tmp.c_str(), path.c_str());
}

struct run_result {
    int status = -1; // exit status, 128 + signal, -1 when it did not end in time
    std::string out;
    std::string err;
};

// Runs a program to its end with the test's environment; its output is
// collected in files under `dir`.
inline run_result run(const std::vector<std::string> &argv, const std::string &dir) {
    std::string out_path = dir + "/run.out";
    std::string err_path = dir + "/run.err";
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // O_TRUNC drops the output of an earlier run in the same `dir`.
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit skips the exit handlers and stdio buffers copied from the parent. A status of 127
        // can therefore mean that the program never started.
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] must be a path to the program.
        execv(args[0], args.data());
        _exit(127);
    }
    run_result r;
    int wstatus = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) {
            // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
            r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
            break;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= end) {
            // The second wait blocks until the killed child is reaped, so no zombie stays.
            // `status` keeps its -1, and the output written so far is still returned.
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

} // namespace storetest
