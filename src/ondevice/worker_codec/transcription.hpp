// Word, speaker-turn and result records of a final transcription, shared with the live
// replies, and the one bound check every consumer runs before using words or turns.
// Plain values owned by whoever awaited the reply.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ondevice/worker_codec/domain_records.hpp"
#include "ondevice/worker_codec/protocol_error.hpp"
#include "protocol/transcription.hpp"

namespace talvorin::ondevice::worker_codec {

struct WordTiming {
  std::optional<std::array<float, 8>> speaker_probabilities;
  std::string text;
  double start = 0.0;
  double end = 0.0;
  std::optional<float> confidence;
  std::optional<VocabularyReplacement> vocabulary;

  friend bool operator==(const WordTiming&, const WordTiming&) = default;
};

// Turns and the vocabulary measurement are the protocol's (protocol/transcription.hpp).
using ::talvorin::protocol::SpeakerTurn;
using ::talvorin::protocol::VocabularyMeasurement;

struct TranscribeResult {
  VocabularyMeasurement vocabulary;
  std::vector<WordTiming> words;
  std::vector<SpeakerTurn> speaker_turns;
  std::uint64_t asr_ms = 0;
  std::uint64_t diarize_ms = 0;
  std::string compute_units;  // kept as the worker wrote it

  // Checks measurement, words and turns against an upper time bound in seconds.
  ProtocolResult<void> validate(double max_seconds) const;

  friend bool operator==(const TranscribeResult&, const TranscribeResult&) = default;
};

inline constexpr std::size_t kMaxTranscribedWords = 500'000;

}  // namespace talvorin::ondevice::worker_codec
