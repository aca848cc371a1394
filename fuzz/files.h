// What the fuzz targets share: files for the code under test to read, and
// writing such a file whole.
#pragma once

#include <cstddef>
#include <string>

// The path of a file that lives in memory for the life of the process (a
// memfd, opened through /proc/self/fd): nothing is left behind when a target
// crashes, and rewriting it costs no disk I/O. Each `name` makes a new file;
// callers keep the path.
std::string fuzz_memory_file(const char *name);

// Replaces the contents of the file at `path` with `size` bytes of `data`.
// Aborts when it cannot: a target that runs on a stale file tests nothing.
void fuzz_write_file(const std::string &path, const void *data, size_t size);
