// The C++ runtime's default terminate handler names the uncaught
// exception's type, for which it links the runtime's demangler: about
// 26 KiB of a statically linked trelmo. trelmo ends the same way without
// the name. Only linked where libstdc++ is linked statically.
#include <cstdlib>

namespace __gnu_cxx {

// NOLINTNEXTLINE(bugprone-reserved-identifier): the runtime's own name, replaced
[[noreturn]] void __verbose_terminate_handler() {
    std::abort();
}

} // namespace __gnu_cxx
