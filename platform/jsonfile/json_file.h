// JSON files of the stand-ins: reading one whole, and telling whether it has
// changed since it was read.
//
// These functions may throw std::bad_alloc; the C entry points catch it.
#pragma once

#include "platform/unique_fd.h"
#include "platform/c_ptr.h"

#include <sys/stat.h>

#include <json-c/json.h>

#include <memory>
#include <string>

using json_ptr = c_owner<json_object, json_object_put>;

// What tells one version of a file from another.
struct file_identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
};

file_identity json_file_identity(const struct stat &st);

// Whether the file at `path` is still the version `id` was taken from.
bool json_file_unchanged(const char *path, const file_identity &id);

// Opens `path` for reading and fills `st` from the open file, so that it
// describes what is read even when the file is being replaced. Nothing is
// held when it cannot be opened or is not a regular file; `reason` then says
// why in one line.
unique_fd json_file_open(const char *path, struct stat *st, std::string *reason);

// Reads the rest of `fd` and parses it as one JSON document with nothing but
// blanks after it; `path` only names the file in `reason`. The document may be
// of any type; nullptr when it cannot be read or parsed.
json_ptr json_file_parse(int fd, const char *path, std::string *reason);

// Parses `text` as json_file_parse does a file's content, with the same
// limits (json-c's default nesting depth among them): what this accepts, a
// reader of the file accepts.
json_ptr json_text_parse(const std::string &text, const char *path, std::string *reason);
