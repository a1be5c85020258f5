// The recording of one final transcription, collected between transcribeBegin and audioEnd.
// Used on the worker's main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/engine_seams.hpp"
#include "frames/request_records.hpp"
#include "speaker/speaker_evidence.hpp"

namespace speech::engine {

class PendingAudio final : public PendingTranscription {
 public:
  // Reserves room for the whole declared recording up front.
  PendingAudio(std::string id, const frames::request::TranscribeBegin&,
               std::optional<speaker::SpeakerEvidence> live_evidence);

  // Refused, with nothing appended, when the count is below 1 or past the declared bound.
  frames::Status append(std::span<const std::uint8_t> payload, std::int64_t count, frames::SampleFormat);

  const std::string& id() const { return id_; }
  bool concurrent() const { return concurrent_; }
  std::optional<speaker::SpeakerEvidence>& live_evidence() { return live_evidence_; }
  std::vector<float>& samples() { return samples_; }

 private:
  std::string id_;
  std::int64_t max_samples_;
  bool concurrent_;
  std::optional<speaker::SpeakerEvidence> live_evidence_;
  std::vector<float> samples_;
};

}  // namespace speech::engine
