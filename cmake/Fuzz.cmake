# Fuzz targets: the entry points that take text from outside a process and parse it by hand.
#
# With TALVORIN_FUZZ=ON (scripts/fuzz, clang only) every library is built with libFuzzer's
# coverage counters and each target is a fuzzer `fuzz_<name>` in <build>/fuzz, next to a
# `fuzz_<name>.seeds` file that lists its seed folder. In the ordinary build each target is
# instead the test `fuzz_<name>_seeds`, which runs the entry point once over every seed file,
# so the entry points keep compiling and the seeds keep passing.
option(TALVORIN_FUZZ "Build the libFuzzer targets with coverage (clang)" OFF)

if(TALVORIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TALVORIN_FUZZ needs clang for C and C++ (scripts/fuzz configures it)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # The g++ build holds the warnings; clang's own (some from inside libstdc++) only inform here.
  # Only clang checks the members marked with the lock that guards them
  # (core/base/thread_annotations.hpp), so this build does.
  set(TALVORIN_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wno-deprecated-declarations -Wthread-safety)
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  # SQLite calls its automatic extensions through a cast function pointer, by design.
  if(TARGET sqlcipher)
    target_compile_options(sqlcipher PRIVATE -fno-sanitize=function)
  endif()
endif()

# talvorin_fuzz_target(NAME SOURCES ... DEPS ... SEEDS folder)
function(talvorin_fuzz_target name)
  cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;DEPS" ${ARGN})
  if(NOT IS_ABSOLUTE "${ARG_SEEDS}")
    set(ARG_SEEDS "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SEEDS}")
  endif()
  if(TALVORIN_FUZZ)
    set(target fuzz_${name})
    add_executable(${target} ${ARG_SOURCES})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
    file(WRITE "${CMAKE_BINARY_DIR}/fuzz/${target}.seeds" "${ARG_SEEDS}\n")
  else()
    set(target fuzz_${name}_seeds)
    # The seed runner's main is compiled once for all of them.
    if(NOT TARGET talvorin_fuzz_seed_main)
      add_library(talvorin_fuzz_seed_main OBJECT "${CMAKE_SOURCE_DIR}/tests/support/fuzz_seed_main.cpp")
      target_compile_options(talvorin_fuzz_seed_main PRIVATE ${TALVORIN_WARNINGS} ${TALVORIN_TEST_OPTIMIZATION})
    endif()
    add_executable(${target} ${ARG_SOURCES} $<TARGET_OBJECTS:talvorin_fuzz_seed_main>)
    add_test(NAME ${target} COMMAND ${target} "${ARG_SEEDS}")
    set_tests_properties(${target} PROPERTIES TIMEOUT 120)
    # A test like the others: compiled unoptimised in the sanitizer build.
    target_compile_options(${target} PRIVATE ${TALVORIN_TEST_OPTIMIZATION})
  endif()
  target_compile_options(${target} PRIVATE ${TALVORIN_WARNINGS})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
endfunction()
