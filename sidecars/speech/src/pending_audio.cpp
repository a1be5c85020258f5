/*
 * Collects one recording's samples in a buffer reserved up front, refusing a chunk that would pass
 * the request's bound.
 */
#include "pending_audio.hpp"

#include <algorithm>

#include "audio_samples.hpp"

namespace speech {

PendingAudio::PendingAudio(std::string id, const TranscribeBegin& begin, std::optional<SpeakerEvidence> live_evidence)
    : id_(std::move(id)),
      max_samples_(begin.max_samples),
      concurrent_(begin.concurrent),
      live_evidence_(std::move(live_evidence)) {
  samples_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, max_samples_)));
}

Status PendingAudio::append(std::span<const std::uint8_t> payload, std::int64_t count, SampleFormat format) {
  const auto held = static_cast<std::int64_t>(samples_.size());
  // Subtracting avoids the overflow that held + count could have: with a bound of 100 and 90 held,
  // 10 fits and 11 fails.
  if (count < 1 || max_samples_ - held < count)
    return Failure::worker("The recording is longer than its declared bound.");
  return append_audio_samples(payload, count, format, samples_);
}

}  // namespace speech
