# Our changes to ggml's CPU backend, as patches against the fetched ggml folder (patches/*.patch,
# applied with `patch -p1` in name order). The fetched tree stays as fetched: its CPU backend folder
# is copied into the build tree and patched there, and every CPU variant compiles its backend from
# that copy; the rest of ggml compiles from the fetched tree. The baseline llama-bench of bench/llama_upstream builds
# from the fetched tree, without them.
#
# Included by CMakeLists.txt right after ggml's own folder is added.

include("${CMAKE_CURRENT_LIST_DIR}/../patched_copy.cmake")
file(GLOB ggml_patches CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/patches/*.patch")
list(SORT ggml_patches)
set(ggml_src "${llama_dir}/ggml/src")
set(patched_root "${CMAKE_CURRENT_BINARY_DIR}/ggml-patched")
talvorin_patched_copy(SOURCE "${llama_dir}/ggml" PATHS src/ggml-cpu PATCHES ${ggml_patches}
                      DESTINATION "${patched_root}" NAME ggml)

# Every CPU variant compiles its whole backend from the patched copy, never a mix of the two: a
# translation unit that reached one header through both folders would define its types twice (clang
# keys `#pragma once` on the file, not on its text).
get_property(ggml_targets DIRECTORY "${ggml_src}" PROPERTY BUILDSYSTEM_TARGETS)
foreach(target IN LISTS ggml_targets)
  get_target_property(sources ${target} SOURCES)
  if(NOT sources)
    continue()
  endif()
  set(swapped OFF)
  set(moved "")
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${ggml_src}" NORMALIZE OUTPUT_VARIABLE absolute)
    string(FIND "${absolute}" "${ggml_src}/ggml-cpu/" at)
    if(at EQUAL 0)
      string(REPLACE "${ggml_src}/" "${patched_root}/src/" source "${absolute}")
      set(swapped ON)
    endif()
    list(APPEND moved "${source}")
  endforeach()
  if(swapped)
    set_property(TARGET ${target} PROPERTY SOURCES ${moved})
    target_include_directories(${target} BEFORE PRIVATE "${patched_root}/src/ggml-cpu")
  endif()
endforeach()
