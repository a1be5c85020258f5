// The live transcript's records as they travel: its requests and the measurements its liveEnded
// reply carries. Plain values, standard library only.
#pragma once

#include <cstdint>

#include "protocol/transcription.hpp"
#include "protocol/wire_enums.hpp"

namespace talvorin::protocol {

namespace request {

struct BeginLive {
  ModelPaths paths;
  friend bool operator==(const BeginLive&, const BeginLive&) = default;
};
struct LiveAudio {
  std::uint64_t samples = 0;
  std::uint64_t payload_bytes = 0;
  SampleFormat sample_format{};
  friend bool operator==(const LiveAudio&, const LiveAudio&) = default;
};
struct LiveSnapshot {};
struct EndLive {};

}  // namespace request

// The approved-vocabulary checking of one session: phrases checked and the time it took.
struct LiveVocabularyMeasurement {
  std::uint64_t segments = 0;
  double milliseconds = 0.0;

  friend bool operator==(const LiveVocabularyMeasurement&, const LiveVocabularyMeasurement&) = default;
};

// Samples the session accepted, samples the speaker task processed, chunks it never reached.
struct LiveSpeakerCoverage {
  std::uint64_t received_samples = 0;
  std::uint64_t matcher_received_samples = 0;
  std::uint64_t dropped_chunks = 0;

  friend bool operator==(const LiveSpeakerCoverage&, const LiveSpeakerCoverage&) = default;
};

}  // namespace talvorin::protocol
