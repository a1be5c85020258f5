# llama.cpp's own benchmark tool, the baseline that speech_worker_summary_bench and
# speech_worker_chat_bench are read against: built from the fetched tree over the same llama and
# ggml libraries as the worker, only when asked for by name (`--target llama-bench`), never by the
# tests or `all`. Its common library is the full one the tool needs (argument parsing, model
# fitting, the unused download code), kept apart from the few common files the worker links.

set(llama_bench_dir "${LLAMA_CPP_DIR}")
file(GLOB llama_bench_common "${llama_bench_dir}/common/*.cpp" "${llama_bench_dir}/common/jinja/*.cpp")
set(LLAMA_BUILD_NUMBER 0)
set(LLAMA_BUILD_COMMIT "pinned")
set(BUILD_COMPILER "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
set(BUILD_TARGET "${CMAKE_SYSTEM_PROCESSOR}")
configure_file("${llama_bench_dir}/common/build-info.cpp.in" "${CMAKE_CURRENT_BINARY_DIR}/llama-bench-build-info.cpp"
               @ONLY)

add_library(llama_bench_common STATIC EXCLUDE_FROM_ALL ${llama_bench_common}
            "${CMAKE_CURRENT_BINARY_DIR}/llama-bench-build-info.cpp" "${llama_bench_dir}/vendor/cpp-httplib/httplib.cpp")
target_include_directories(llama_bench_common SYSTEM PUBLIC "${llama_bench_dir}/common" "${llama_bench_dir}/vendor")
target_compile_options(llama_bench_common PRIVATE -w -O2)
target_compile_definitions(llama_bench_common PRIVATE NDEBUG)
target_link_libraries(llama_bench_common PUBLIC llama Threads::Threads)

add_executable(llama-bench EXCLUDE_FROM_ALL "${llama_bench_dir}/tools/llama-bench/llama-bench.cpp"
                                           "${llama_bench_dir}/tools/llama-bench/main.cpp")
target_compile_options(llama-bench PRIVATE -w -O2)
target_compile_definitions(llama-bench PRIVATE NDEBUG)
target_link_libraries(llama-bench PRIVATE llama_bench_common)
# Beside the shared ggml and its CPU variants, which it loads from its own folder.
set_target_properties(llama-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/src")
