# Cross build for the box's 32-bit ARM processor with Debian's armhf toolchain and
# multiarch libraries; programs (tests, gtest discovery) run under qemu user emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(PONTIS_ARMHF_TRIPLE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${PONTIS_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PONTIS_ARMHF_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PONTIS_ARMHF_TRIPLE})

# 64-bit off_t/ino_t: without it readdir and stat fail with EOVERFLOW on large inode
# numbers and directory offsets (always so under qemu, whose host calls are 64-bit).
# time_t stays 32-bit: Debian 12's armhf libraries (avahi's timeouts, OpenSSL) take the
# 32-bit struct timeval and time_t in their interfaces.
# -Wno-psabi: GCC notes that passing some types changed in GCC 7.1, which only matters when
# linking code built by an older compiler; everything here comes from GCC 12.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")

# Multiarch: armhf libraries live in /usr/lib/arm-linux-gnueabihf, headers mostly in /usr/include.
set(CMAKE_FIND_ROOT_PATH /usr/${PONTIS_ARMHF_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${PONTIS_ARMHF_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Qt: the armhf Qt5 cmake files (qtbase5-dev:armhf) name moc and rcc by their
# architecture-free path /usr/lib/qt5/bin, which the host's qtbase5-dev-tools
# (Multi-Arch: foreign) fills with amd64 programs, so AUTOMOC runs the host's moc.
# Only qmake is per architecture, and the build does not use it.

# No -L prefix: the multiarch libc6:armhf provides /lib/ld-linux-armhf.so.3, and
# mixing the cross toolchain's loader with the multiarch libraries crashes threads.
# Tests that start one of our programs go through pontis_program_path() (PontisCross.cmake).
# PONTIS_EMULATED tells tests what the emulator cannot do (testing/qt/qprocessguard.h).
set(CMAKE_CROSSCOMPILING_EMULATOR env PONTIS_EMULATED=qemu-arm-static qemu-arm-static)
