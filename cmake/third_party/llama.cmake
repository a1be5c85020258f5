# llama.cpp and its ggml from the node-llama-cpp bundle that scripts/bootstrap clones: static, CPU
# only, no network code, the model architectures we run (llama/CMakeLists.txt). Only the targets
# something links are built (EXCLUDE_FROM_ALL).

set(LLAMA_CPP_DIR "${TALVORIN_THIRD_PARTY_DIR}/node-llama-cpp/llama.cpp")
if(NOT EXISTS "${LLAMA_CPP_DIR}/include/llama.h")
  message(FATAL_ERROR "llama.cpp sources are missing from ${LLAMA_CPP_DIR}: run scripts/bootstrap first.")
endif()

# A function scope, so the settings below stay with llama.cpp. Third-party code is built as the
# release build builds it (-O3) and without sanitizers in every configuration: the sanitized test
# build runs real models through it, and a kernel the optimiser breaks must break in the tests too.
function(_talvorin_add_llama)
  set(BUILD_SHARED_LIBS OFF)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_SANITIZE "-O3 -DNDEBUG")
    set(CMAKE_${lang}_FLAGS_DEBUG "-O3 -DNDEBUG")
    # Its warnings are its maintainers' to read, not ours: thousands of them would bury our own.
    string(APPEND CMAKE_${lang}_FLAGS " -w")
  endforeach()
  add_subdirectory("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/llama" "${CMAKE_BINARY_DIR}/third_party/llama.cpp"
                   EXCLUDE_FROM_ALL SYSTEM)
endfunction()
_talvorin_add_llama()
