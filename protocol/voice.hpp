// Voice identification's records as they travel: speaker embeddings of a few spans and the
// speaker timeline of a voice-setup clip, both over float32 samples in the payload, and their
// replies.
// Plain values, standard library only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/fields.hpp"
#include "protocol/transcription.hpp"
#include "protocol/wire_enums.hpp"

namespace talvorin::protocol {

// The JSON payload of voiceEmbedded: one vector per span, in the request's order. A closed
// record: the desktop refuses any other key.
struct VoiceEmbeddingResult {
  std::string model_fingerprint;
  std::vector<std::vector<float>> vectors;
  std::uint64_t load_ms = 0;
  std::uint64_t embedding_ms = 0;
  static constexpr auto fields() {
    return std::tuple{field("modelFingerprint", &VoiceEmbeddingResult::model_fingerprint),
                      field("vectors", &VoiceEmbeddingResult::vectors), field("loadMs", &VoiceEmbeddingResult::load_ms),
                      field("embeddingMs", &VoiceEmbeddingResult::embedding_ms)};
  }
  friend bool operator==(const VoiceEmbeddingResult&, const VoiceEmbeddingResult&) = default;
};

}  // namespace talvorin::protocol

namespace talvorin::protocol::request {

struct VoiceEmbed {
  std::string model_dir;
  std::string model_fingerprint;
  std::vector<std::uint64_t> span_samples;  // the payload's spans, in order
  std::uint64_t payload_bytes = 0;
  static constexpr auto fields() {
    return std::tuple{field("modelDir", &VoiceEmbed::model_dir),
                      field("modelFingerprint", &VoiceEmbed::model_fingerprint),
                      field("spanSamples", &VoiceEmbed::span_samples),
                      field("payloadBytes", &VoiceEmbed::payload_bytes, FieldForm::ZeroWhenAbsent)};
  }
  friend bool operator==(const VoiceEmbed&, const VoiceEmbed&) = default;
};
struct VoiceDiarize {
  std::string diarizer_dir;
  std::string diarizer_component;
  std::string diarizer_preset;
  std::string voice_activity_dir;
  ComputeUnits compute_units{};
  std::uint64_t samples = 0;
  std::uint64_t payload_bytes = 0;
  static constexpr auto fields() {
    return std::tuple{field("diarizerDir", &VoiceDiarize::diarizer_dir),
                      field("diarizerComponent", &VoiceDiarize::diarizer_component),
                      field("diarizerPreset", &VoiceDiarize::diarizer_preset),
                      field("voiceActivityDir", &VoiceDiarize::voice_activity_dir),
                      field("computeUnits", &VoiceDiarize::compute_units),
                      field("samples", &VoiceDiarize::samples),
                      field("payloadBytes", &VoiceDiarize::payload_bytes)};
  }
  friend bool operator==(const VoiceDiarize&, const VoiceDiarize&) = default;
};

}  // namespace talvorin::protocol::request

namespace talvorin::protocol::response {

struct VoiceEmbedded {
  std::uint64_t payload_bytes = 0;
  std::uint64_t spans = 0;
  static constexpr auto fields() {
    return std::tuple{field("payloadBytes", &VoiceEmbedded::payload_bytes), field("spans", &VoiceEmbedded::spans)};
  }
  friend bool operator==(const VoiceEmbedded&, const VoiceEmbedded&) = default;
};
struct VoiceDiarized {
  std::vector<SpeakerTurn> speaker_turns;
  std::uint64_t load_ms = 0;
  std::uint64_t diarize_ms = 0;
  static constexpr auto fields() {
    return std::tuple{field("speakerTurns", &VoiceDiarized::speaker_turns), field("loadMs", &VoiceDiarized::load_ms),
                      field("diarizeMs", &VoiceDiarized::diarize_ms)};
  }
  friend bool operator==(const VoiceDiarized&, const VoiceDiarized&) = default;
};

}  // namespace talvorin::protocol::response
