/*
 * Merges the progress of transcription and diarization into one rising fraction, sent on as
 * Transcribing at most every 250 ms.
 */
#include "engine/inference_progress.hpp"

#include <cmath>

namespace speech::engine {

constexpr auto kEmitInterval = std::chrono::milliseconds(250);

bool InferenceProgress::report(frames::EngineStage stage, double fraction, Instant now) {
  if (stage != frames::EngineStage::Transcribing && stage != frames::EngineStage::Diarizing) return false;
  if (!std::isfinite(fraction) || fraction < 0 || fraction > 1) return false;
  std::lock_guard guard(lock_);
  auto& stored = stage == frames::EngineStage::Transcribing ? transcribing_ : diarizing_;
  if (stored && fraction < *stored) return false;
  stored = fraction;
  return emit_if_due(now);
}

bool InferenceProgress::begin_diarization(Instant now) {
  std::lock_guard guard(lock_);
  return diarizing_ ? emit_if_due(now) : false;
}

double InferenceProgress::combined() const {
  const double t = transcribing_.value_or(0);
  // With diarization expected each stage is worth half: 0.8 and 0.2 give 0.5.
  return expects_diarization_ ? (t + diarizing_.value_or(0)) * 0.5 : t;
}

// Both callers hold lock_ here. An update held back by the interval is not lost: its fraction
// stays stored and counts in the next call.
bool InferenceProgress::emit_if_due(Instant now) {
  const double c = combined();
  if (c <= emitted_combined_) return false;
  if (last_update_ && now - *last_update_ < kEmitInterval) return false;
  emitted_combined_ = c;
  last_update_ = now;
  emit_(frames::EngineStage::Transcribing, c);
  return true;
}

}  // namespace speech::engine
