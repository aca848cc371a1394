# Cross build for 32-bit ARM (hard float), the daemon's target.
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
# Needs g++-arm-linux-gnueabihf, qemu-user and, from Debian's armhf
# architecture, libjson-c-dev:armhf, libgtest-dev:armhf and libstdc++6:armhf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
# Tests run under qemu-arm. The programs load the armhf architecture's own
# loader and libraries (/lib/ld-linux-armhf.so.3, /lib/arm-linux-gnueabihf),
# one glibc build. No "-L /usr/arm-linux-gnueabihf": that prefix takes the
# cross package's loader while libc still comes from the armhf libc6 through
# the host's ld.so.cache, and with the two builds mixed a fork in a forked
# child crashes.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
# GCC notes on every std::vector call that its ARM parameter passing
# changed in GCC 7.1; nothing here is linked against code that old.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
