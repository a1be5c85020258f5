// The CPU kernels this processor runs best. ggml's CPU backend is built in several variants, one
// per instruction-set level (x86-64 baseline, SSE4.2, AVX2, AVX-512, AVX-512 VNNI, AVX-VNNI, AMX
// ...), as modules beside the ggml library. The first use loads the variant that runs the worker's
// products fastest on this processor, as timed once and cached (cpu_choice.hpp), from the folder
// of the ggml library the process runs on and from no other place, and registers it as the
// process's one CPU device; every engine then reaches the CPU through these functions or through
// ggml's device registry. The log line "cpu_backend variant=..." names it and how it was chosen,
// after a line of timings per variant.
//
// Thread safety: every function may be called from any thread; the load runs once.
#pragma once

#include <string>
#include <string_view>

#include "frames/result.hpp"
#include "ggml-backend.h"

struct ggml_threadpool;

namespace speech::compute {

// Loads the variant if no earlier call did. A failure names the folder searched only in its
// category: no module there, or none this processor can run.
frames::Status load_cpu_backend();

// Loads the variant named ("haswell", "zen4" ...) instead of the measured choice, for tests and
// benchmarks that compare variants in separate runs. A failure when it is not installed, does not
// run on this processor, or another variant was loaded before.
frames::Status load_cpu_variant(std::string_view name);

// The loaded variant's name ("haswell", "skylakex", "icelake" ...); empty before a load.
std::string cpu_variant();

// A CPU backend on `threads` threads, or a failure when the variant cannot be loaded.
frames::Result<ggml_backend_t> new_cpu_backend(int threads);

// Sets a CPU backend's abort callback (nullptr clears it).
void set_abort_callback(ggml_backend_t backend, ggml_abort_callback callback, void* data);

// A CPU thread pool of `threads` threads for llama.cpp contexts; nullptr when it cannot start.
ggml_threadpool* new_threadpool(int threads);
void free_threadpool(ggml_threadpool* pool);

}  // namespace speech::compute
