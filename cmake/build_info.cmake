# Run at build time: writes build_info.h with the current git identifier, touching the file
# only when its content changes so that a build without new commits recompiles nothing.
execute_process(COMMAND git -C "${SRC}" describe --always --dirty --abbrev=12
                OUTPUT_VARIABLE ZL_BUILD_ID OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT ZL_BUILD_ID)
  set(ZL_BUILD_ID "unknown")
endif()
set(PROJECT_VERSION "${VERSION}")
set(ZL_BUILD_PLATFORM "${PLATFORM}")
configure_file("${SRC}/cmake/build_info.h.in" "${OUT}.tmp" @ONLY)
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
