// generateSummary: a note draft on the loaded language model and its progress, preview and
// draft frames.
#include <string>

#include "engine/dispatcher.hpp"

namespace speech::engine {
namespace {

// Walks the bytes one sequence at a time and accepts only well-formed UTF-8. Empty input passes.
bool is_utf8(const std::vector<std::uint8_t>& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t c = bytes[i];
    // C0, C1 and F5 upwards can never start a valid sequence, and neither can a stray continuation
    // byte; they all get length 0 and fail below.
    std::size_t need = c < 0x80                   ? 1
                       : (c >= 0xC2 && c <= 0xDF) ? 2
                       : (c >= 0xE0 && c <= 0xEF) ? 3
                       : (c >= 0xF0 && c <= 0xF4) ? 4
                                                  : 0;
    if (need == 0 || i + need > bytes.size()) return false;
    for (std::size_t k = 1; k < need; ++k)
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    // Rejects overlong forms such as E0 80 80 and the surrogates from ED A0 80 on.
    if (need == 3 && ((c == 0xE0 && bytes[i + 1] < 0xA0) || (c == 0xED && bytes[i + 1] >= 0xA0))) return false;
    // Rejects overlong F0 80 forms and everything past U+10FFFF: F4 90 80 80 would be U+110000.
    if (need == 4 && ((c == 0xF0 && bytes[i + 1] < 0x90) || (c == 0xF4 && bytes[i + 1] >= 0x90))) return false;
    i += need;
  }
  return true;
}

}  // namespace

frames::Result<bool> Dispatcher::generate_summary(const frames::Request& request, std::stop_token cancel) {
  if (!worker_.language_model) return frames::Failure::of(frames::LanguageModelFailure::InvalidRequest);
  if (!is_utf8(request.payload)) return frames::Failure::of(frames::LanguageModelFailure::InvalidRequest);
  const std::string prompt(request.payload.begin(), request.payload.end());
  const auto parameters = TRY(request.decode<frames::request::GenerateSummary>());

  const std::string id = request.id();
  frames::SummaryCallbacks callbacks;
  callbacks.progress = [this, id](frames::EngineStage stage, std::int64_t completed, std::int64_t total) {
    frames::response::Progress progress{stage, std::nullopt, std::nullopt, std::nullopt};
    // Without a known total only the stage is sent, with no token counts.
    if (total > 0) {
      progress.completed_tokens = static_cast<std::uint64_t>(completed);
      progress.total_tokens = static_cast<std::uint64_t>(total);
    }
    (void)writer_.send(id, progress);
  };
  callbacks.preview = [this, id](const std::string& text) {
    (void)writer_.send(id, frames::response::SummaryPreview{text});
  };

  worker_.language_model_busy = true;
  auto model = worker_.language_model;  // kept alive for the run whatever the callbacks do
  // The result is not unwrapped here, so a failed generation also clears the busy flag and
  // schedules the memory release.
  auto result = model->generate(prompt, parameters, callbacks, std::move(cancel));
  worker_.language_model_busy = false;
  worker_.release_language_model_memory_later();
  frames::Status sent = result ? writer_.send<frames::SummaryText>(id, *result) : frames::Status(result.error());
  if (worker_.language_model_pressure_pending) worker_.release_pressure_residency();
  // The send status is checked last, so a pending pressure release runs even when generation or
  // sending failed.
  TRY(std::move(sent));
  return true;
}

}  // namespace speech::engine
