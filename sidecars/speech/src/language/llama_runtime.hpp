// The llama.cpp runtime the worker's knowledge and emotion models share: started once per
// process with its informational log lines kept out of the worker's log, and owning handles for
// its models and contexts.
//
// Thread safety: start_llama_runtime may be called from any thread; it runs its work once.
// take_llama_error is guarded; llama.cpp has one process-wide hook, so callers that classify a
// failure by its text take the error just before and just after the call they classify.
#pragma once

#include <memory>
#include <string>

#include "llama.h"

namespace speech::language {

// Starts the backend; warnings and errors still reach whatever log hook was set before.
void start_llama_runtime();

// The last error line llama.cpp logged since the previous call, emptied.
std::string take_llama_error();

// Sets `context` to decode on as many of `threads` as the cores other programs leave free now: a
// thread sharing a core with another program holds every step of the others back.
void follow_free_cores(llama_context* context, int threads);

struct LlamaModelDeleter {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
struct LlamaContextDeleter {
  void operator()(llama_context* c) const { llama_free(c); }
};
using LlamaModelPtr = std::unique_ptr<llama_model, LlamaModelDeleter>;
using LlamaContextPtr = std::unique_ptr<llama_context, LlamaContextDeleter>;

}  // namespace speech::language
