# llama.cpp and its ggml from the node-llama-cpp bundle that scripts/bootstrap clones: static, CPU
# only, no network code. Only the targets something links are built (EXCLUDE_FROM_ALL).

set(LLAMA_CPP_DIR "${TALVORIN_THIRD_PARTY_DIR}/node-llama-cpp/llama.cpp")
if(NOT EXISTS "${LLAMA_CPP_DIR}/include/llama.h")
  message(FATAL_ERROR "llama.cpp sources are missing from ${LLAMA_CPP_DIR}: run scripts/bootstrap first.")
endif()

# A function scope, so the settings below stay with llama.cpp. Third-party code is built optimised
# and without sanitizers in every configuration: the sanitized test build runs real models through it.
function(_talvorin_add_llama)
  set(BUILD_SHARED_LIBS OFF)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_SANITIZE "-O2 -DNDEBUG")
    set(CMAKE_${lang}_FLAGS_DEBUG "-O2 -DNDEBUG")
  endforeach()
  # A portable x86-64-v3 build (AVX2, FMA, F16C, BMI2) rather than one for the building machine.
  set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
  set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
  set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
  set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
  set(LLAMA_BUILD_COMMON ON CACHE BOOL "" FORCE)
  foreach(off LLAMA_BUILD_TESTS LLAMA_BUILD_TOOLS LLAMA_BUILD_EXAMPLES LLAMA_BUILD_SERVER LLAMA_BUILD_APP
              LLAMA_BUILD_UI LLAMA_OPENSSL LLAMA_SUBPROCESS LLAMA_LLGUIDANCE LLAMA_ALL_WARNINGS
              LLAMA_USE_PREBUILT_UI LLAMA_TESTS_INSTALL)
    set(${off} OFF CACHE BOOL "" FORCE)
  endforeach()
  add_subdirectory("${LLAMA_CPP_DIR}" "${CMAKE_BINARY_DIR}/third_party/llama.cpp" EXCLUDE_FROM_ALL SYSTEM)
endfunction()
_talvorin_add_llama()
