# Our changes to ggml's CPU backend, as patches against the fetched ggml folder (patches/*.patch,
# applied with `patch -p1` in name order). The fetched tree stays as fetched: its CPU backend folder
# is copied into the build tree and patched there, and every CPU variant compiles its backend from
# that copy; the rest of ggml compiles from the fetched tree. The baseline llama-bench of bench/llama_upstream builds
# from the fetched tree, without them.
#
# Included by CMakeLists.txt right after ggml's own folder is added.

file(GLOB ggml_patches CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/patches/*.patch")
list(SORT ggml_patches)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ggml_patches})
set(ggml_src "${llama_dir}/ggml/src")
set(patched_root "${CMAKE_CURRENT_BINARY_DIR}/ggml-patched")

# The copy is made again when a patch or a file of the fetched folder changes.
file(GLOB_RECURSE fetched_files LIST_DIRECTORIES false "${ggml_src}/ggml-cpu/*")
list(SORT fetched_files)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${fetched_files})
set(stamp_text "")
foreach(file IN LISTS ggml_patches fetched_files)
  file(SHA256 "${file}" sha)
  string(APPEND stamp_text "${sha}\n")
endforeach()
set(stamp "${patched_root}/.patched")
set(old_stamp "")
if(EXISTS "${stamp}")
  file(READ "${stamp}" old_stamp)
endif()
if(NOT old_stamp STREQUAL stamp_text)
  file(REMOVE_RECURSE "${patched_root}")
  file(MAKE_DIRECTORY "${patched_root}/src")
  file(COPY "${ggml_src}/ggml-cpu" DESTINATION "${patched_root}/src")
  # file(COPY) keeps the fetched files' times, which a build that compiled a patched copy would
  # take as unchanged when a patch is taken out.
  file(GLOB_RECURSE copied LIST_DIRECTORIES false "${patched_root}/src/*")
  file(TOUCH ${copied})
  find_program(PATCH_PROGRAM patch REQUIRED)
  foreach(patch IN LISTS ggml_patches)
    execute_process(COMMAND "${PATCH_PROGRAM}" -p1 --batch --forward --silent -d "${patched_root}" -i "${patch}"
                    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(failed)
      file(REMOVE_RECURSE "${patched_root}")
      message(FATAL_ERROR "${patch} does not apply to the fetched ggml: ${out}")
    endif()
  endforeach()
  file(WRITE "${stamp}" "${stamp_text}")
endif()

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
