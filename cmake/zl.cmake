# zl_add_program(name SOURCES...): one of our programs, linked with the process frame (main and,
# unless ZL_INTERPOSER is off, the allocation interposer). The C++ runtime is linked statically
# outside sanitizer builds: it keeps start-up short and the interposer sees its allocations.
# Unused sections are dropped: most of the static C++ runtime is never called, and every 64 KiB
# of image that start-up touches costs a page fault.
# On a 32-bit target the prebuilt static libraries' 32-bit time and file calls are renamed to
# the frame's __wrap_* functions (common/runtime_time64.cpp), which make the 64-bit calls.
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND NOT ZL_SANITIZE)
  set(ZL_RUNTIME_TIME64_WRAPS fstat64 ioctl fstat open fcntl mmap)
endif()
function(zl_add_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE zl_frame)
  if(NOT ZL_SANITIZE)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc LINKER:--gc-sections)
  endif()
  foreach(symbol IN LISTS ZL_RUNTIME_TIME64_WRAPS)
    target_link_options(${name} PRIVATE LINKER:--wrap=${symbol})
  endforeach()
endfunction()

# zl_add_gtest(name SOURCES... [LIBS libs...]): a GoogleTest executable run by ctest, natively
# or under qemu-arm. Tests learn the emulator and the program paths through the environment.
function(zl_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # GoogleTest's and GoogleMock's headers are most of what a test source costs to compile: each
  # test program parses them once for all its sources.
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "ZL_EMULATOR=${ZL_EMULATOR}"
               # A second variable in ENVIRONMENT would need a ";", which gtest_discover_tests
               # splits into separate properties: it goes through its own property instead.
               ENVIRONMENT_MODIFICATION "ZL_BUILD_DIR=set:${CMAKE_BINARY_DIR}")
endfunction()
