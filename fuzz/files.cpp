/*
 * Helpers that put fuzz input where code under test can open it by path; a failed system call ends
 * the process with errno's text, so callers check no result.
 */
#include "fuzz/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/unique_fd.h"

namespace {

[[noreturn]] void give_up(const char *what, const char *path) {
    std::fprintf(stderr, "fuzz: %s %s: %s\n", what, path, std::strerror(errno));
    std::abort();
}

} // namespace

std::string fuzz_memory_file(const char *name) {
    // Never closed: the path stays valid until the process ends.
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        give_up("cannot make the memory file", name);
    // Each open of this path gets its own offset, starting at 0; descriptor 3 gives
    // "/proc/self/fd/3".
    return "/proc/self/fd/" + std::to_string(fd);
}

void fuzz_write_file(const std::string &path, const void *data, size_t size) {
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd)
        give_up("cannot open", path.c_str());
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = ::write(fd.get(), p, size);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, or the loop would never end.
        if (n <= 0)
            give_up("cannot write", path.c_str());
        // After a short write of 4 of 10 bytes, the next starts at byte 4 with 6 left.
        p += n;
        size -= static_cast<size_t>(n);
    }
    if (fd.close() != 0)
        give_up("cannot close", path.c_str());
}
