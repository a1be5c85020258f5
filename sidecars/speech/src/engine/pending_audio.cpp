/*
 * Gathers one recording's samples in a single buffer, checking each chunk against the declared
 * maximum before decoding it.
 */
#include "engine/pending_audio.hpp"

#include <algorithm>

#include "frames/audio_samples.hpp"

namespace speech::engine {

PendingAudio::PendingAudio(std::string id, const frames::request::TranscribeBegin& begin,
                           std::optional<speaker::SpeakerEvidence> live_evidence)
    : id_(std::move(id)),
      max_samples_(begin.max_samples),
      concurrent_(begin.concurrent),
      live_evidence_(std::move(live_evidence)) {
  // A negative maximum is clamped to 0, since the cast would otherwise turn it into a huge size.
  samples_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, max_samples_)));
}

frames::Status PendingAudio::append(std::span<const std::uint8_t> payload, std::int64_t count,
                                    frames::SampleFormat format) {
  const auto held = static_cast<std::int64_t>(samples_.size());
  // Subtracting avoids the overflow that held + count could cause. With a maximum of 100 and 90
  // held, 10 fit and 11 are refused.
  if (count < 1 || max_samples_ - held < count)
    return frames::Failure::worker("The recording is longer than its declared bound.");
  return frames::append_audio_samples(payload, count, format, samples_);
}

}  // namespace speech::engine
