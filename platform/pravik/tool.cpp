// pravik: reads and writes the configuration store from the command line.
//
//   pravik get PATH          prints the value at PATH
//   pravik set PATH VALUE    stores VALUE as a string at PATH (one writer at a time)
//   pravik check             says whether the store can be read
#include "platform/c_ptr.h"
#include "platform/pravik/store.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using namespace pravik_store;

namespace {

enum exit_status { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// How long a writer waits for another one before it gives up.
constexpr int kLockWaitMs = 10000;
constexpr int kLockPollMs = 10;

void fail_line(const std::string &reason) {
    std::fprintf(stderr, "pravik: %s\n", reason.c_str());
}

int usage() {
    std::fputs("usage: pravik get PATH\n"
               "       pravik set PATH VALUE\n"
               "       pravik check\n",
               stderr);
    return kExitUsage;
}

// Removes the temporary file unless it was renamed into place.
struct temp_file {
    std::string path;
    bool keep = false;
    ~temp_file() {
        if (!path.empty() && !keep)
            ::unlink(path.c_str());
    }
};

bool write_all(int fd, const char *p, size_t left) {
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

std::string directory_of(const char *path) {
    std::string copy(path);
    return dirname(copy.data());
}

// Replaces the store file as a whole: readers see either the old or the new
// file, never a part of one.
bool store_write(const char *path, json_object *root, std::string *reason) {
    const char *text = json_object_to_json_string_ext(root, JSON_C_TO_STRING_PRETTY |
                                                                JSON_C_TO_STRING_NOSLASHESCAPE);
    if (!text) {
        *reason = "out of memory";
        return false;
    }
    // What the readers could not parse (nested deeper than they take) would
    // lock every one of them out, this tool's next set included.
    std::string unreadable;
    if (!json_text_parse(text, path, &unreadable)) {
        *reason = "not stored, the store would not read back: " + unreadable;
        return false;
    }
    struct stat st;
    mode_t mode = ::stat(path, &st) == 0 ? (st.st_mode & 07777) : 0644;

    temp_file tmp{std::string(path) + ".XXXXXX"};
    unique_fd fd(::mkstemp(tmp.path.data()));
    if (fd.get() < 0) {
        *reason = "cannot create a temporary file beside " + std::string(path) + ": " +
                  std::strerror(errno);
        tmp.path.clear();
        return false;
    }
    if (::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), text, std::strlen(text)) ||
        !write_all(fd.get(), "\n", 1) || ::fsync(fd.get()) != 0 || fd.close() != 0) {
        *reason = "cannot write " + tmp.path + ": " + std::strerror(errno);
        return false;
    }
    if (::rename(tmp.path.c_str(), path) != 0) {
        *reason = "cannot rename " + tmp.path + " to " + path + ": " + std::strerror(errno);
        return false;
    }
    tmp.keep = true;
    // Makes the rename itself durable; the new file is in place either way.
    unique_fd dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
    return true;
}

// The file a set writes: the store itself or, when the store is a symbolic
// link, the file the link names, so that the link stays a link and its file
// gets the value. The lock and the temporary file then go beside that file,
// where every writer meets them whichever link it came through. A link that
// leads nowhere is refused: what it should name is not known.
bool store_target(const char *store, std::string *out, std::string *reason) {
    struct stat st;
    if (::lstat(store, &st) != 0 || !S_ISLNK(st.st_mode)) {
        *out = store;
        return true;
    }
    c_ptr<char> target(::realpath(store, nullptr));
    if (!target) {
        *reason = std::string("cannot follow the link ") + store + ": " + std::strerror(errno);
        return false;
    }
    *out = target.get();
    return true;
}

// Those who may write the store may open its lock, and nobody else: a
// reader of the lock could hold it and so stop every writer.
mode_t lock_mode(const char *store) {
    struct stat st;
    mode_t mode = ::stat(store, &st) == 0 ? st.st_mode : 0644;
    return 0600 | ((mode & S_IWGRP) ? 0060 : 0) | ((mode & S_IWOTH) ? 0006 : 0);
}

// Writers take STORE.lock from before they read the store until the new
// file is in place, so that no set undoes another; readers never take it
// (they see the old or the new file whole). Released when `out` closes.
bool lock_store(const char *store, unique_fd *out, std::string *reason) {
    std::string path = std::string(store) + ".lock";
    constexpr int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    mode_t mode = lock_mode(store);
    // Made with its mode whole, as the umask would take the group's bits.
    unique_fd fd(::open(path.c_str(), flags | O_CREAT | O_EXCL, mode));
    if (fd.get() >= 0 && ::fchmod(fd.get(), mode) != 0) {
        *reason = "cannot set the mode of " + path + ": " + std::strerror(errno);
        return false;
    }
    if (fd.get() < 0 && errno == EEXIST)
        fd.reset(::open(path.c_str(), flags));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        *reason = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = path + ": not a regular file";
        return false;
    }
    for (int waited = 0;; waited += kLockPollMs) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *reason = "cannot lock " + path + ": " + std::strerror(errno);
            return false;
        }
        if (waited >= kLockWaitMs) {
            *reason = path + " is held by another writer";
            return false;
        }
        timespec pause{0, kLockPollMs * 1000000L};
        ::nanosleep(&pause, nullptr);
    }
    *out = std::move(fd);
    return true;
}

// Finds or makes the place for the last component and sets it to `value`.
bool store_set(json_object *root, const std::string &path_text,
               const std::vector<path_component> &path, const char *value, std::string *reason) {
    json_object *node = root;
    std::string walked;
    for (size_t i = 0; i + 1 < path.size(); i++) {
        const path_component &c = path[i];
        walked += (i ? "/" : "") + c.name;
        json_object *next = path_step(node, c);
        if (!next && c.kind != selector_kind::member) {
            *reason = "no element matches " + walked + " in " + path_text;
            return false;
        }
        if (!next) {
            json_object *existing = nullptr;
            if (json_object_object_get_ex(node, c.name.c_str(), &existing)) {
                *reason = walked + " is not an object";
                return false;
            }
            next = json_object_new_object();
            if (!next || json_object_object_add(node, c.name.c_str(), next) != 0) {
                *reason = "out of memory";
                return false;
            }
        }
        if (!json_object_is_type(next, json_type_object)) {
            *reason = walked + " is not an object";
            return false;
        }
        node = next;
    }
    const path_component &last = path.back();
    if (last.kind != selector_kind::member) {
        *reason = "the last component of " + path_text + " must name a member";
        return false;
    }
    json_object *existing = nullptr;
    if (json_object_object_get_ex(node, last.name.c_str(), &existing) &&
        (json_object_is_type(existing, json_type_object) ||
         json_object_is_type(existing, json_type_array))) {
        // Replacing a whole subtree by a text is almost surely a mistyped path.
        *reason = path_text + " holds an object or array, not a value";
        return false;
    }
    json_object *text = json_object_new_string(value);
    if (!text || json_object_object_add(node, last.name.c_str(), text) != 0) {
        json_object_put(text);
        *reason = "out of memory";
        return false;
    }
    return true;
}

int cmd_get(const char *path) {
    store_file store;
    std::string reason;
    if (!store_load(store_path(), &store, &reason)) {
        fail_line(reason);
        return kExitFailure;
    }
    std::vector<path_component> components;
    if (!path_parse(path, &components)) {
        fail_line(std::string("malformed path: ") + path);
        return kExitFailure;
    }
    c_ptr<char> value(value_text(path_resolve(store.root.get(), path)));
    if (!value) {
        fail_line(std::string("no value at ") + path);
        return kExitFailure;
    }
    std::printf("%s\n", value.get());
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

int cmd_set(const char *path, const char *value) {
    std::vector<path_component> components;
    if (!path_parse(path, &components)) {
        fail_line(std::string("malformed path: ") + path);
        return kExitFailure;
    }
    std::string target;
    std::string reason;
    if (!store_target(store_path(), &target, &reason)) {
        fail_line(reason);
        return kExitFailure;
    }
    const char *file = target.c_str();
    store_file store;
    unique_fd lock;
    if (!lock_store(file, &lock, &reason)) {
        fail_line(reason);
        return kExitFailure;
    }
    if (!store_load(file, &store, &reason)) {
        // A store that does not exist yet starts empty; any other fault
        // leaves the file as it is.
        struct stat st;
        if (::stat(file, &st) == 0 || errno != ENOENT) {
            fail_line(reason);
            return kExitFailure;
        }
        store.root.reset(json_object_new_object());
        if (!store.root) {
            fail_line("out of memory");
            return kExitFailure;
        }
    }
    if (!store_set(store.root.get(), path, components, value, &reason) ||
        !store_write(file, store.root.get(), &reason)) {
        fail_line(reason);
        return kExitFailure;
    }
    return kExitOk;
}

int cmd_check() {
    store_file store;
    std::string reason;
    if (!store_load(store_path(), &store, &reason)) {
        fail_line(reason);
        return kExitFailure;
    }
    std::puts("ok");
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

int run(int argc, char **argv) {
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    if (cmd == "get" && argc == 3)
        return cmd_get(argv[2]);
    if (cmd == "set" && argc == 4)
        return cmd_set(argv[2], argv[3]);
    if (cmd == "check" && argc == 2)
        return cmd_check();
    return usage();
}

} // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        fail_line("out of memory");
        return kExitFailure;
    }
}
