# Cross build for the box's 32-bit ARM processor with Debian's armhf toolchain and
# multiarch libraries; programs (tests, gtest discovery) run under qemu user emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(PONTIS_ARMHF_TRIPLE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${PONTIS_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PONTIS_ARMHF_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PONTIS_ARMHF_TRIPLE})

# Multiarch: armhf libraries live in /usr/lib/arm-linux-gnueabihf, headers mostly in /usr/include.
set(CMAKE_FIND_ROOT_PATH /usr/${PONTIS_ARMHF_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${PONTIS_ARMHF_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# No -L prefix: the multiarch libc6:armhf provides /lib/ld-linux-armhf.so.3, and
# mixing the cross toolchain's loader with the multiarch libraries crashes threads.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
