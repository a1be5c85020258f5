// The progress of one final transcription: recognition and speaker-analysis fractions combined
// into one value that only grows, emitted at most once per 0.25 s as a "transcribing" fraction.
// Thread safety: report and begin_diarization may be called from any thread; one lock
// serialises them and the emission (the emit callback runs while it is held).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "frames/wire.hpp"

namespace speech::engine {

class InferenceProgress {
 public:
  using Emit = std::function<void(frames::EngineStage, double)>;
  using Instant = std::chrono::nanoseconds;

  InferenceProgress(bool expects_diarization, Emit emit)
      : expects_diarization_(expects_diarization), emit_(std::move(emit)) {}

  // False and nothing changes unless the stage is transcribing or diarizing and the fraction
  // lies in 0 to 1 and is not below the one already stored for the stage.
  bool report(frames::EngineStage, double fraction, Instant now);
  // Emits the combined value when due and a diarizing fraction is already stored.
  bool begin_diarization(Instant now);

 private:
  double combined() const;
  bool emit_if_due(Instant now);

  std::mutex lock_;
  std::optional<Instant> last_update_;
  std::optional<double> transcribing_;
  std::optional<double> diarizing_;
  double emitted_combined_ = 0;
  const bool expects_diarization_;
  Emit emit_;
};

}  // namespace speech::engine
