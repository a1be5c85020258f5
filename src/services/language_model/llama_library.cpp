#include "services/language_model/llama_library.hpp"

#include <mutex>

#include "llama.h"
#include "platform/log/log.hpp"

namespace talvorin::services::language_model {
namespace {

// Informational lines of the library would fill the application's log, and its text is left
// out of the error line: it may name files.
void quiet(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR && text != nullptr)
    platform::log::error("tokenizers: the language model library reported an error");
}

}  // namespace

void open_llama_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set(quiet, nullptr);
    llama_backend_init();
  });
}

}  // namespace talvorin::services::language_model
