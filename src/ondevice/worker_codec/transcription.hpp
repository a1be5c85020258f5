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

struct SpeakerTurn {
  std::uint64_t channel = 0;
  double start = 0.0;
  double end = 0.0;

  friend bool operator==(const SpeakerTurn&, const SpeakerTurn&) = default;
};

struct VocabularyMeasurement {
  double preparation_ms = 0.0;
  double lookup_ms = 0.0;
  double ctc_ms = 0.0;
  double ctc_load_ms = 0.0;
  double scoring_ms = 0.0;
  std::uint8_t tokenizer_loads = 0;
  std::uint8_t ctc_model_loads = 0;
  std::uint64_t ctc_computations = 0;
  double ctc_audio_seconds = 0.0;
  double ctc_encoded_seconds = 0.0;
  double ctc_audio_fraction = 0.0;

  friend bool operator==(const VocabularyMeasurement&, const VocabularyMeasurement&) = default;
};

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
