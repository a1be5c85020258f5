# Our changes to a fetched dependency, as patches against its tree: the fetched tree stays as
# fetched, the files the patches touch are copied into the build tree and patched there, and the
# build compiles them from the copy.
#
#   talvorin_patched_copy(SOURCE <fetched root> PATHS <files or folders under it>
#                         PATCHES <patch files> DESTINATION <copy root> NAME <dependency's name>)
#
# PATHS keep their place under DESTINATION; PATCHES apply with `patch -p1` in their order. The copy is
# made again, at configure time, only when a patch or a copied file changes.
function(talvorin_patched_copy)
  cmake_parse_arguments(arg "" "SOURCE;DESTINATION;NAME" "PATHS;PATCHES" ${ARGN})
  set(fetched "")
  foreach(path IN LISTS arg_PATHS)
    if(IS_DIRECTORY "${arg_SOURCE}/${path}")
      file(GLOB_RECURSE found LIST_DIRECTORIES false "${arg_SOURCE}/${path}/*")
      list(APPEND fetched ${found})
    else()
      list(APPEND fetched "${arg_SOURCE}/${path}")
    endif()
  endforeach()
  list(SORT fetched)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${arg_PATCHES} ${fetched})
  set(stamp_text "")
  foreach(file IN LISTS arg_PATCHES fetched)
    file(SHA256 "${file}" sha)
    string(APPEND stamp_text "${sha}\n")
  endforeach()
  set(stamp "${arg_DESTINATION}/.patched")
  set(old_stamp "")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" old_stamp)
  endif()
  if(old_stamp STREQUAL stamp_text)
    return()
  endif()
  file(REMOVE_RECURSE "${arg_DESTINATION}")
  foreach(path IN LISTS arg_PATHS)
    cmake_path(GET path PARENT_PATH parent)
    file(COPY "${arg_SOURCE}/${path}" DESTINATION "${arg_DESTINATION}/${parent}")
  endforeach()
  # file(COPY) keeps the fetched files' times, which a build that compiled a patched copy would take
  # as unchanged when a patch is taken out.
  file(GLOB_RECURSE copied LIST_DIRECTORIES false "${arg_DESTINATION}/*")
  file(TOUCH ${copied})
  find_program(PATCH_PROGRAM patch REQUIRED)
  foreach(patch IN LISTS arg_PATCHES)
    execute_process(COMMAND "${PATCH_PROGRAM}" -p1 --batch --forward --silent -d "${arg_DESTINATION}" -i "${patch}"
                    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(failed)
      file(REMOVE_RECURSE "${arg_DESTINATION}")
      message(FATAL_ERROR "${patch} does not apply to the fetched ${arg_NAME}: ${out}")
    endif()
  endforeach()
  file(WRITE "${stamp}" "${stamp_text}")
endfunction()
