/*
 * Adapts worker progress reports to transcription events and supplies the sentence shown when a
 * dictation request fails.
 */
#include "ondevice/engine/requests/speech_exchanges.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

// The returned closure owns the moved callback; an empty callback makes the relay ignore every
// report.
worker_codec::ProgressCallback transcription_event_relay(std::function<void(const TranscriptionEvent&)> on_event) {
  return [on_event = std::move(on_event)](const worker_codec::EngineProgress& progress) {
    if (!on_event) return;
    // Tests presence, not size: a fraction of 0.0 still goes out as a full progress report.
    if (progress.completed_fraction) {
      on_event(TranscriptionEvent(progress));
    } else {
      on_event(TranscriptionEvent(progress.stage));
    }
  };
}

std::string_view dictation_failure_message(DictationOperation operation) {
  switch (operation) {
    case DictationOperation::Start:
      return "Dictation couldn't prepare. Try again.";
    case DictationOperation::Audio:
      return "Dictation stopped while listening. Try again.";
    case DictationOperation::Flush:
      return "Dictation couldn't finish the phrase. Try again.";
    case DictationOperation::Stop:
      return "Dictation couldn't finish. Try again.";
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return "Dictation couldn't finish. Try again.";
}

}  // namespace requests
}  // namespace talvorin::ondevice::engine
