# Helpers shared by every area of the tree.

# Warnings fail the sanitizer and debug builds; optimised builds keep them as warnings, since
# GCC 12 reports spurious maybe-uninitialized cases inside the standard library at -O2. The
# sanitizer build leaves that one check to the optimised builds: its instrumentation moves the
# same false reports (an empty std::optional or std::expected returned) from file to file.
set(TALVORIN_WARNINGS -Wall -Wextra $<$<CONFIG:Sanitize,Debug>:-Werror> -Wno-missing-field-initializers
                      $<$<CONFIG:Sanitize>:-Wno-maybe-uninitialized>)

# Test sources are compiled unoptimised in the sanitizer build: they are a third of its compile
# time, mostly template code generation, and the code under test keeps its own optimisation.
set(TALVORIN_TEST_OPTIMIZATION $<$<CONFIG:Sanitize>:-O0>)

# Adds every immediate child folder of DIR (relative to the current source folder) that has
# a CMakeLists.txt, in name order.
function(talvorin_add_subdirectories dir)
  get_filename_component(root "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${root}")
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${root}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# Each library compiles its files in batches of eight, one compiler run per batch: a file's
# own code is a small part of its compile, most goes to instantiating and instrumenting the
# same JSON, std::expected and asio templates as its neighbours, which a batch does once
# (about half the compile time of a library). A batch needs the files of one library not to
# define the same internal names (anonymous-namespace helpers, aliases) twice: give them
# specific names. A library listed below compiles file by file instead.
option(TALVORIN_UNITY_BUILD "Compile each library's files in batches" ON)
set(TALVORIN_FILE_BY_FILE_LIBRARIES)

# talvorin_library(NAME SOURCES ... DEPS ... [PUBLIC_INCLUDE dir])
# One static library per area; our code builds with warnings as errors.
function(talvorin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${TALVORIN_WARNINGS})
    target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    set(unity ${TALVORIN_UNITY_BUILD})
    if(name IN_LIST TALVORIN_FILE_BY_FILE_LIBRARIES)
      set(unity OFF)
    endif()
    set_target_properties(${name} PROPERTIES UNITY_BUILD ${unity} UNITY_BUILD_BATCH_SIZE 8)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Test programs share one precompiled header (tests/support/precompiled.hpp): GoogleTest, the JSON
# library and the standard library are parsed once instead of once per test source (a quarter of
# a test source's compile time). GCC takes a precompiled header only where the flags and defined
# macros match those it was made with, so the target that builds it compiles like a test program
# (position-independent executable code) and every test program compiles with -pthread, which
# some of the media libraries' flags bring. A test that still does not match compiles its headers
# itself, with an invalid-pch warning naming the macro. CMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds
# without it. Under ccache it needs CCACHE_SLOPPINESS (scripts/test sets it).
set(TALVORIN_TEST_PCH_OPTIONS -pthread -Wno-error=invalid-pch)
function(_talvorin_test_precompiled_header)
  if(TARGET talvorin_test_pch)
    return()
  endif()
  add_library(talvorin_test_pch OBJECT "${CMAKE_SOURCE_DIR}/tests/support/precompiled.cpp")
  target_compile_options(talvorin_test_pch PRIVATE ${TALVORIN_WARNINGS} ${TALVORIN_TEST_OPTIMIZATION}
                         ${TALVORIN_TEST_PCH_OPTIONS} -fPIE)
  set_target_properties(talvorin_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_libraries(talvorin_test_pch PRIVATE GTest::gtest Threads::Threads)
  target_precompile_headers(talvorin_test_pch PRIVATE "${CMAKE_SOURCE_DIR}/tests/support/precompiled.hpp")
endfunction()

# Test programs share one main (tests/support/test_main.cpp), which stops the runtime once the
# tests have run, as the application does at exit.
function(_talvorin_test_main)
  if(TARGET talvorin_test_main)
    return()
  endif()
  add_library(talvorin_test_main STATIC "${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp")
  target_compile_options(talvorin_test_main PRIVATE ${TALVORIN_WARNINGS} ${TALVORIN_TEST_OPTIMIZATION})
  target_include_directories(talvorin_test_main PRIVATE "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(talvorin_test_main PUBLIC GTest::gtest talvorin_tasks)
endfunction()

# talvorin_test(NAME SOURCES ... DEPS ... [ENV k=v ...] [LABELS ...] [TIMEOUT s])
# One test executable is one CTest test; GoogleTest runs its cases.
function(talvorin_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;ENV;LABELS;PARTS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TALVORIN_WARNINGS} ${TALVORIN_TEST_OPTIMIZATION} ${TALVORIN_TEST_PCH_OPTIONS})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/tests")
  _talvorin_test_precompiled_header()
  _talvorin_test_main()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock talvorin_test_main)
  target_precompile_headers(${name} REUSE_FROM talvorin_test_pch)
  # PARTS "suffix=filter" ...: one program run as several tests, each a Google Test filter, so that
  # a long program's cases run side by side and each part stays well inside its time limit.
  set(tests "")
  if(ARG_PARTS)
    foreach(part IN LISTS ARG_PARTS)
      string(FIND "${part}" "=" at)
      string(SUBSTRING "${part}" 0 ${at} suffix)
      math(EXPR from "${at} + 1")
      string(SUBSTRING "${part}" ${from} -1 filter)
      add_test(NAME ${name}_${suffix} COMMAND ${name} "--gtest_filter=${filter}")
      list(APPEND tests ${name}_${suffix})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    set(tests ${name})
  endif()
  set(env "TALVORIN_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "TALVORIN_BINARY_DIR=${CMAKE_BINARY_DIR}" ${ARG_ENV})
  set_tests_properties(${tests} PROPERTIES ENVIRONMENT "${env}")
  if(ARG_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_TIMEOUT)
    set_tests_properties(${tests} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  else()
    set_tests_properties(${tests} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# talvorin_benchmark(NAME SOURCES ... DEPS ...): Google Benchmark executables, never run by the tests.
# The sanitizer build leaves them out (`--target benchmarks` builds them there); every other build
# compiles them with everything, and `scripts/test` builds one optimised tree of every target, so a
# benchmark that no longer compiles fails the test run the day it breaks. Figures come from an
# optimised build.
function(talvorin_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TALVORIN_WARNINGS})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  if(CMAKE_BUILD_TYPE STREQUAL "Sanitize")
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  if(NOT TARGET benchmarks)
    add_custom_target(benchmarks)
  endif()
  add_dependencies(benchmarks ${name})
endfunction()
