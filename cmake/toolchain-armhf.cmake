# Cross build for 32-bit ARM hard-float against Debian's :armhf multiarch packages.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# No -L: the programs must load the multiarch C library under /lib/arm-linux-gnueabihf;
# the cross toolchain's own copy crashes any program that starts a thread under qemu-arm.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# 64-bit time and file offsets in every object, as Debian 13 makes the default on armhf: the
# products run past January 2038, and with a 32-bit time_t every stat of a file written after
# that day fails (EOVERFLOW) and the wall clock cannot be read. The _INIT flags reach every
# target and every configure check; libzlcommon/include/zlcommon/time_bits.h refuses a build
# that lost them.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
