// What the fuzz targets share: files for the code under test to read,
// writing such a file whole, and an input cut into its parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <string>

// The path of a file that lives in memory for the life of the process (a
// memfd, opened through /proc/self/fd): nothing is left behind when a target
// crashes, and rewriting it costs no disk I/O. Each `name` makes a new file;
// callers keep the path.
std::string fuzz_memory_file(const char *name);

// Replaces the contents of the file at `path` with `size` bytes of `data`.
// Aborts when it cannot: a target that runs on a stale file tests nothing.
void fuzz_write_file(const std::string &path, const void *data, size_t size);

// Hands `take` each part of the `size` bytes at `data` between the
// `separator`s, as (pointer, size), at most `max` parts: the last one takes
// the rest, separators and all.
template <class Take>
void fuzz_parts(const uint8_t *data, size_t size, std::string_view separator, int max, Take take) {
    const uint8_t *end = data + size;
    for (int i = 1; i < max; ++i) {
        const void *found =
            memmem(data, static_cast<size_t>(end - data), separator.data(), separator.size());
        if (!found)
            break;
        const auto *at = static_cast<const uint8_t *>(found);
        take(data, static_cast<size_t>(at - data));
        data = at + separator.size();
    }
    take(data, static_cast<size_t>(end - data));
}
