# Helpers that give every project target the same flags and layout.

# Warnings apply to the project's own code only; they are errors only when
# TOLVEK_WARNINGS_AS_ERRORS is on.
function(tolvek_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # GCC 12 pairs the allocation and release of an asio coroutine frame
  # wrongly once they are inlined (the frame's own operator new and
  # operator delete, at -O1 and above in any file with a coroutine) and
  # reports a mismatch that is not there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  if(TOLVEK_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# GCC false positives, silenced only in the files (of the calling
# directory) where they appear; anywhere else the warnings stay on.

# tolvek_no_restrict_warning(<files...>)
# GCC 12 at -O2 and -O3 reports impossible overlaps inside std::string's
# inlined copies, e.g. in "literal" + std::string (GCC bug 105329); the
# diagnostic is noise, not a finding.
function(tolvek_no_restrict_warning)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-restrict)
  endif()
endfunction()

# tolvek_no_sanitizer_uninit_warning(<files...>)
# GCC 12's flow analysis reports -Wmaybe-uninitialized false positives in
# std::variant and std::optional moves once sanitizers instrument optimised
# code; only in sanitizer builds, and only in these files.
function(tolvek_no_sanitizer_uninit_warning)
  if(TOLVEK_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-maybe-uninitialized)
  endif()
endfunction()

# tolvek_module(NAME <m> [DEPS <targets...>])
# A static library tolvek_<m> from every .cc under src/<m> (sub-folders
# included), whose headers are included as "<m>/x.h" or "<m>/<folder>/x.h".
function(tolvek_module)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(tolvek_${ARG_NAME} STATIC ${srcs})
  target_include_directories(tolvek_${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tolvek_${ARG_NAME} PUBLIC ${ARG_DEPS} Threads::Threads)
  tolvek_warnings(tolvek_${ARG_NAME})
endfunction()

# tolvek_module_tests(NAME <m> [DEPS <targets...>])
# One GoogleTest binary tolvek_<m>_tests from every tests/<m>/*_test.cc.
function(tolvek_module_tests)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT srcs)
    return()
  endif()
  add_executable(tolvek_${ARG_NAME}_tests ${srcs})
  target_include_directories(tolvek_${ARG_NAME}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(tolvek_${ARG_NAME}_tests PRIVATE tolvek_${ARG_NAME} ${ARG_DEPS}
                        GTest::gtest GTest::gtest_main)
  tolvek_warnings(tolvek_${ARG_NAME}_tests)
  add_test(NAME ${ARG_NAME} COMMAND tolvek_${ARG_NAME}_tests --gtest_brief=1)
endfunction()

# tolvek_module_bench(NAME <m> [DEPS <targets...>])
# One Google Benchmark binary tolvek_<m>_bench from every bench/<m>/*.cc.
function(tolvek_module_bench)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT srcs)
    return()
  endif()
  add_executable(tolvek_${ARG_NAME}_bench ${srcs})
  target_link_libraries(tolvek_${ARG_NAME}_bench PRIVATE tolvek_${ARG_NAME} ${ARG_DEPS}
                        benchmark::benchmark benchmark::benchmark_main)
  tolvek_warnings(tolvek_${ARG_NAME}_bench)
endfunction()
