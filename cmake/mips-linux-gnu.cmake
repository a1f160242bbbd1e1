# Toolchain for the gateway's processor: 32-bit big-endian MIPS32 (o32 ABI),
# with Debian's mips-linux-gnu cross compiler (g++-mips-linux-gnu).
#
#   cmake -S . -B build-mips -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake \
#         -DVX_CROSS_SYSROOT=$PWD/build-mips/sysroot
#
# VX_CROSS_SYSROOT is the private sysroot tools/cross/build-deps fills with
# the target's libraries (zlib, bzip2, mbedTLS, libxcrypt, googletest); the
# C library and libstdc++ come from the cross compiler's own /usr/mips-linux-gnu.
# Programs built for the target run on the build machine through qemu-mips
# (CTest and gtest_discover_tests use CMAKE_CROSSCOMPILING_EMULATOR).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(VX_CROSS_TRIPLE mips-linux-gnu)
set(CMAKE_C_COMPILER ${VX_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VX_CROSS_TRIPLE}-g++)

# The target's C library and loader, as the cross compiler installs them.
set(VX_CROSS_LIBC_ROOT /usr/${VX_CROSS_TRIPLE})

if(NOT VX_CROSS_SYSROOT AND DEFINED ENV{VX_CROSS_SYSROOT})
  set(VX_CROSS_SYSROOT $ENV{VX_CROSS_SYSROOT})
endif()
set(VX_CROSS_SYSROOT "${VX_CROSS_SYSROOT}" CACHE PATH
    "private sysroot with the target's libraries (tools/cross/build-deps)")
# try_compile projects re-read this file: hand the sysroot on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VX_CROSS_SYSROOT)

# Plain (non-PIE) executables, as the firmware links them.
set(CMAKE_C_FLAGS_INIT "-fno-pie")
set(CMAKE_CXX_FLAGS_INIT "-fno-pie")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-no-pie")

set(CMAKE_FIND_ROOT_PATH ${VX_CROSS_LIBC_ROOT})
if(VX_CROSS_SYSROOT)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${VX_CROSS_SYSROOT})
  # The sysroot's headers are system headers: warnings in them are not ours.
  string(APPEND CMAKE_C_FLAGS_INIT " -isystem ${VX_CROSS_SYSROOT}/include")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -isystem ${VX_CROSS_SYSROOT}/include")
  set(ENV{PKG_CONFIG_LIBDIR} ${VX_CROSS_SYSROOT}/lib/pkgconfig)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(VX_QEMU_MIPS NAMES qemu-mips qemu-mips-static)
if(VX_QEMU_MIPS)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VX_QEMU_MIPS} -L ${VX_CROSS_LIBC_ROOT})
endif()
