// Ownership of memory that C interfaces hand over with malloc().
#pragma once

#include <cstdlib>
#include <memory>

struct free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

// A malloc'ed object (usually a text) that is released with free().
template <class T>
using c_ptr = std::unique_ptr<T, free_deleter>;
