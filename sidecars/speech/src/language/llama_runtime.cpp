#include "language/llama_runtime.hpp"

#include "compute/cpu_backend.hpp"
#include "compute/free_cores.hpp"

#include <mutex>
#include <string>
#include <utility>

namespace speech::language {
namespace {

struct LogForward {
  ggml_log_callback previous = nullptr;
  void* previous_data = nullptr;
  std::mutex mutex;
  std::string last_error;
};

LogForward& forward() {
  static LogForward state;
  return state;
}

// llama.cpp's informational lines would fill the desktop's log.
void quiet_log(ggml_log_level level, const char* text, void* data) {
  auto* to = static_cast<LogForward*>(data);
  if (level != GGML_LOG_LEVEL_ERROR && level != GGML_LOG_LEVEL_WARN) return;
  if (level == GGML_LOG_LEVEL_ERROR && text != nullptr) {
    std::lock_guard lock(to->mutex);
    to->last_error = text;
  }
  if (to->previous) to->previous(level, text, to->previous_data);
}

}  // namespace

void start_llama_runtime() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& to = forward();
    llama_log_get(&to.previous, &to.previous_data);
    llama_log_set(quiet_log, &to);
    // The measured CPU kernels first: the library's start then finds a backend registered and
    // loads none of its own choosing, so the registry is never appended to from two threads
    // (a recogniser loading the kernels on another) and its models find only the chosen device.
    // A failure shows at their load.
    (void)compute::load_cpu_backend();
    llama_backend_init();
  });
}

std::string take_llama_error() {
  auto& from = forward();
  std::lock_guard lock(from.mutex);
  return std::exchange(from.last_error, {});
}

void follow_free_cores(llama_context* context, int threads) {
  const int free = compute::threads_for_free_cores(threads);
  if (free != llama_n_threads(context)) llama_set_n_threads(context, free, free);
}

}  // namespace speech::language
