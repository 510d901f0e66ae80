/* Included ahead of every source file (see the top CMakeLists.txt): refuses to compile an object
   whose time_t or off_t is narrower than 64 bits. With a 32-bit time_t (armhf without
   -D_TIME_BITS=64) the C library cannot return the time stamps of files written after
   2038-01-19T03:14:07Z nor the wall clock from then on; with a 32-bit off_t a file past 2 GiB
   cannot be opened. The armhf toolchain file sets both flags. Plain C as well as C++.
   Being first, it settles the C library's feature macros: a file that wants more (_GNU_SOURCE in
   C) gets them as compile definitions, not from a #define of its own. */
#ifndef ZLCOMMON_TIME_BITS_H
#define ZLCOMMON_TIME_BITS_H

#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
#define ZL_TIME_BITS_ASSERT static_assert
#else
#define ZL_TIME_BITS_ASSERT _Static_assert
#endif

ZL_TIME_BITS_ASSERT(sizeof(time_t) == 8,
                    "time_t is 32 bits: compile with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64");
ZL_TIME_BITS_ASSERT(sizeof(off_t) == 8, "off_t is 32 bits: compile with -D_FILE_OFFSET_BITS=64");

#undef ZL_TIME_BITS_ASSERT

#endif
