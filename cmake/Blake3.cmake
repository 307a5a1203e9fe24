# BLAKE3: the system library when pkg-config knows it, else the upstream C
# sources that Debian's librust-blake3-dev installs (with the x86-64 SIMD
# assembly and runtime dispatch). Either way the target is blake3::blake3.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(LIBBLAKE3 IMPORTED_TARGET libblake3)
endif()

if(LIBBLAKE3_FOUND)
  add_library(blake3::blake3 ALIAS PkgConfig::LIBBLAKE3)
  message(STATUS "BLAKE3: system libblake3 ${LIBBLAKE3_VERSION}")
else()
  file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
  list(SORT _blake3_dirs COMPARE NATURAL ORDER DESCENDING)
  list(GET _blake3_dirs 0 BLAKE3_C_DIR)
  if(NOT BLAKE3_C_DIR OR NOT EXISTS ${BLAKE3_C_DIR}/blake3.c)
    message(FATAL_ERROR "BLAKE3 not found: install libblake3-dev or librust-blake3-dev")
  endif()
  message(STATUS "BLAKE3: compiling sources from ${BLAKE3_C_DIR}")
  set(_srcs ${BLAKE3_C_DIR}/blake3.c ${BLAKE3_C_DIR}/blake3_dispatch.c
            ${BLAKE3_C_DIR}/blake3_portable.c)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    list(APPEND _srcs ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
                      ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
                      ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
                      ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
    set(_defs "")
  else()
    set(_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
  endif()
  add_library(tolvek_blake3 STATIC ${_srcs})
  target_include_directories(tolvek_blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
  target_compile_definitions(tolvek_blake3 PRIVATE ${_defs})
  # Third-party code: built optimised and never instrumented, so sanitizer
  # builds keep the SIMD paths and their speed.
  target_compile_options(tolvek_blake3 PRIVATE -O3 -w -fno-sanitize=all)
  add_library(blake3::blake3 ALIAS tolvek_blake3)
endif()
