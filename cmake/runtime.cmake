# How the programs that run on the device link the C++ runtime.
#
# By default libstdc++ goes into the executable: of the shared library a
# process maps and relocates far more than trelmo uses (about 0.9 MiB of its
# resident set), and a router rarely runs another C++ program to share it
# with. TRELMO_SHARED_LIBSTDCXX links it dynamically instead, for devices
# that ship it. The sanitizers bring their own runtime and keep the shared
# one. --as-needed keeps out libraries nothing calls (libm, which g++ always
# names), --gc-sections the functions and data nothing refers to.
option(TRELMO_SHARED_LIBSTDCXX "Link libstdc++ dynamically (devices that ship it)" OFF)

function(trelmo_link_runtime target)
    target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,--gc-sections)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT TRELMO_SANITIZE
       AND NOT TRELMO_SHARED_LIBSTDCXX)
        target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
        # Without the runtime's demangler (daemon/terminate.cpp).
        target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/daemon/terminate.cpp)
    endif()
endfunction()

# The metric arithmetic is single precision with every step rounded, the
# same bits on x86 and on 32-bit ARM: no contraction into fused
# multiply-add, no excess precision. For the targets that do it.
function(trelmo_exact_float target)
    target_compile_options(${target} PRIVATE -ffp-contract=off -fno-fast-math)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$")
        target_compile_options(${target} PRIVATE -msse2 -mfpmath=sse)
    endif()
endfunction()
