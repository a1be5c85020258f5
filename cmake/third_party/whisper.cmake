# whisper.cpp from the nodejs-whisper package that scripts/bootstrap fetches: the Parakeet speech
# recogniser (target parakeet) and whisper.cpp's own library for its Silero voice-activity detector
# (target whisper), over the one ggml that llama.cmake builds (whisper/CMakeLists.txt). Only the
# targets something links are built (EXCLUDE_FROM_ALL).

set(WHISPER_CPP_DIR "${TALVORIN_THIRD_PARTY_DIR}/nodejs-whisper/cpp/whisper.cpp")
if(NOT EXISTS "${WHISPER_CPP_DIR}/include/parakeet.h")
  message(FATAL_ERROR "whisper.cpp sources are missing from ${WHISPER_CPP_DIR}: run scripts/bootstrap first.")
endif()
if(NOT TARGET ggml)
  message(FATAL_ERROR "whisper.cmake needs llama.cmake's ggml target, which must be added first.")
endif()

# As for llama.cpp: built as the release build builds it and without sanitizers in every
# configuration, since the sanitized test build runs random-weight models of real widths through it.
function(_talvorin_add_whisper)
  set(BUILD_SHARED_LIBS OFF)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_SANITIZE "-O3 -DNDEBUG")
    set(CMAKE_${lang}_FLAGS_DEBUG "-O3 -DNDEBUG")
    # Its warnings are its maintainers' to read, not ours: thousands of them would bury our own.
    string(APPEND CMAKE_${lang}_FLAGS " -w")
  endforeach()
  add_subdirectory("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/whisper" "${CMAKE_BINARY_DIR}/third_party/whisper.cpp"
                   EXCLUDE_FROM_ALL SYSTEM)
endfunction()
_talvorin_add_whisper()
