// Ownership of what C interfaces hand over: an object released by a
// function of the same interface, or memory released with free().
#pragma once

#include <cstdlib>
#include <memory>

// Calls `release` on the object, as the C interface that made it asks.
template <auto release>
struct c_deleter {
    template <class T>
    void operator()(T *object) const noexcept {
        release(object);
    }
};

// An object of a C interface, released by `release`: for example
// c_owner<tovix_client, tovix_client_destroy>.
template <class T, auto release>
using c_owner = std::unique_ptr<T, c_deleter<release>>;

namespace c_ptr_detail {
inline void free_memory(void *p) noexcept {
    std::free(p);
}
} // namespace c_ptr_detail

// A malloc'ed object (usually a text) that is released with free().
template <class T>
using c_ptr = c_owner<T, c_ptr_detail::free_memory>;
