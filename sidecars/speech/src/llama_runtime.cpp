/*
 * Starts llama.cpp's backend once per process and puts quiet_log in front of the log hook set
 * before it.
 */
#include "llama_runtime.hpp"

#include <mutex>

namespace speech {
namespace {

struct LogForward {
  ggml_log_callback previous = nullptr;
  void* previous_data = nullptr;
};

// llama.cpp's informational lines would fill the desktop's log.
void quiet_log(ggml_log_level level, const char* text, void* data) {
  const auto* forward = static_cast<LogForward*>(data);
  if (level != GGML_LOG_LEVEL_ERROR && level != GGML_LOG_LEVEL_WARN) return;
  if (forward->previous) forward->previous(level, text, forward->previous_data);
}

}  // namespace

void start_llama_runtime() {
  static std::once_flag once;
  static LogForward forward;
  std::call_once(once, [] {
    // Read before the set: otherwise previous would be quiet_log itself and each forwarded warning
    // would recurse without end.
    llama_log_get(&forward.previous, &forward.previous_data);
    llama_log_set(quiet_log, &forward);
    llama_backend_init();
  });
}

}  // namespace speech
