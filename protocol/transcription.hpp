// The final transcription's records as they travel: the speech model folders a request names,
// the requests of a transcription and the measurement and speaker turns its reply carries.
// Plain values, standard library only; each program reads and writes them with its own JSON code.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/wire_enums.hpp"

namespace talvorin::protocol {

// Flattened into load and beginLive, nested under `models` (prepare) or `paths` (dictation.start).
struct ModelPaths {
  std::string ctc_dir;
  std::string asr_dir;
  std::string live_asr_dir;
  std::string diarizer_dir;
  std::string diarizer_component;
  std::string diarizer_preset;
  // The voice-activity model is a download of its own, in a folder of its own.
  std::string voice_activity_dir;
  ComputeUnits compute_units = ComputeUnits::CpuAndNeuralEngine;
  ComputeUnits encoder_compute_units = ComputeUnits::CpuAndNeuralEngine;
  ComputeUnits live_encoder_compute_units = ComputeUnits::CpuAndNeuralEngine;
  std::uint64_t asr_parallel_chunks = 1;  // 1 to 8

  friend bool operator==(const ModelPaths&, const ModelPaths&) = default;
};

namespace request {

struct Load {
  ModelPaths paths;
  friend bool operator==(const Load&, const Load&) = default;
};
struct Prepare {
  PrepareScope scope{};
  ModelPaths models;
  friend bool operator==(const Prepare&, const Prepare&) = default;
};
struct SetVocabulary {
  std::uint64_t payload_bytes = 0;
  friend bool operator==(const SetVocabulary&, const SetVocabulary&) = default;
};
struct TranscribeBegin {
  std::uint64_t max_samples = 0;
  bool concurrent = false;
  bool reuse_live_diarization = false;
  friend bool operator==(const TranscribeBegin&, const TranscribeBegin&) = default;
};
struct AudioChunk {
  std::uint64_t samples = 0;
  std::uint64_t payload_bytes = 0;
  SampleFormat sample_format{};
  friend bool operator==(const AudioChunk&, const AudioChunk&) = default;
};
struct AudioEnd {
  std::uint64_t total_samples = 0;
  friend bool operator==(const AudioEnd&, const AudioEnd&) = default;
};

}  // namespace request

// The approved-vocabulary stage of a transcribeResult.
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

// One speaker's turn in seconds from the start of the audio.
struct SpeakerTurn {
  std::uint64_t channel = 0;
  double start = 0.0;
  double end = 0.0;

  friend bool operator==(const SpeakerTurn&, const SpeakerTurn&) = default;
};

}  // namespace talvorin::protocol
