/*
 * Loads a JSON document in steps that share one descriptor: open and stat, read to the end, parse
 * the text. The stat taken at opening can be turned into an identity, and a later stat of the path
 * is compared with it field by field. A failing step returns an empty owner and puts one line into
 * the caller's string, which stays untouched on success.
 */
#include "platform/jsonfile/json_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

bool same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Appends to `text`, so the caller passes it empty. On failure errno is still that of read(), and
// what was read before stays in `text`.
bool read_all(int fd, std::string *text) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text->append(buf, static_cast<size_t>(n));
    }
}

} // namespace

file_identity json_file_identity(const struct stat &st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool json_file_unchanged(const char *path, const file_identity &id) {
    struct stat st;
    if (::stat(path, &st) != 0)
        return false;
    // Size and mtime alone would miss an edit of equal length whose mtime was set back; ctime
    // moves with that too, and the inode changes when another file is renamed over the path.
    return id.dev == st.st_dev && id.ino == st.st_ino && id.size == st.st_size &&
           same_time(id.mtime, st.st_mtim) && same_time(id.ctime, st.st_ctim);
}

unique_fd json_file_open(const char *path, struct stat *st, std::string *reason) {
    // Non-blocking, so that a FIFO or a device in the file's place is refused
    // below instead of holding the caller in open(); a regular file reads the
    // same either way.
    unique_fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), st) != 0) {
        *reason = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return unique_fd();
    }
    if (!S_ISREG(st->st_mode)) {
        *reason = std::string(path) + ": not a regular file";
        return unique_fd();
    }
    return fd;
}

json_ptr json_file_parse(int fd, const char *path, std::string *reason) {
    std::string text;
    if (!read_all(fd, &text)) {
        *reason = std::string("cannot read ") + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return json_text_parse(text, path, reason);
}

json_ptr json_text_parse(const std::string &text, const char *path, std::string *reason) {
    // The tokener takes the length as an int, so a longer text could not be passed whole.
    if (text.size() > INT_MAX) {
        *reason = std::string(path) + ": too large";
        return nullptr;
    }
    std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tok(json_tokener_new(),
                                                                    json_tokener_free);
    if (!tok) {
        *reason = "out of memory";
        return nullptr;
    }
    json_ptr root(json_tokener_parse_ex(tok.get(), text.data(), static_cast<int>(text.size())));
    json_tokener_error err = json_tokener_get_error(tok.get());
    if (!root || err != json_tokener_success) {
        // An unfinished document reports "continue"; say what it means.
        const char *what =
            err == json_tokener_continue ? "unexpected end of file" : json_tokener_error_desc(err);
        *reason = std::string(path) + ": malformed JSON: " + what;
        return nullptr;
    }
    // Anything but blanks after the document means the file is damaged.
    for (size_t i = json_tokener_get_parse_end(tok.get()); i < text.size(); i++) {
        // The tokener stops at the end of the first document and reports success: `{"a":1}` and a
        // newline pass, while `{"a":1}}` is refused at the second brace.
        if (!is_blank(text[i])) {
            *reason = std::string(path) + ": malformed JSON: text after the end of the document";
            return nullptr;
        }
    }
    return root;
}
