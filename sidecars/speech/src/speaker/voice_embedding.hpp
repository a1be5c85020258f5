// The worker's voice vectors for `voice.embed`: the pure checks of a batch (span counts and
// lengths, sample values, the model fingerprint, each vector) and the embedder that loads the
// speaker model from the installed folder for each request, turns every span into one
// unit-length vector and times the load and the work. Nothing is kept between requests.
// The checks are thread-safe; `embed_voices` runs on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "frames/request_records.hpp"
#include "frames/result.hpp"

namespace speech::speaker {

// The model file inside `modelDir`: the installer keeps the hosted file's name.
inline constexpr std::string_view kSpeakerModelFile = "campplus.gguf";

using talvorin::protocol::VoiceEmbeddingResult;

// 4 × the total samples; invalidRequest outside 1 to 8 spans of 32,000 to 160,000 samples.
frames::Result<std::uint64_t> voice_payload_bytes(std::span<const std::uint64_t> span_samples);
// The spans' samples; invalidRequest for a length mismatch or a sample not finite or above 1.0.
frames::Result<std::vector<std::vector<float>>> decode_voice_spans(std::span<const std::uint64_t> span_samples,
                                                                   std::span<const std::uint8_t> payload);
// invalidRequest unless 64 characters, each a digit or a lower-case a to f.
frames::Status validate_voice_fingerprint(std::string_view fingerprint);
// invalidVector unless 192 finite values whose length is within 0.001 of 1.
frames::Status validate_voice_vector(std::span<const float> vector);

// Loads `<modelDir>/campplus.gguf` of the request (modelUnavailable when it is not a regular file), embeds the
// spans in order and checks each vector. A model or computation error is embeddingFailed; a
// cancellation stays one.
frames::Result<VoiceEmbeddingResult> embed_voices(const frames::request::VoiceEmbed& paths,
                                                  const std::vector<std::vector<float>>& spans, int threads,
                                                  std::stop_token cancel);

// The result's JSON text, by its table.
std::string encode_voice_result(const VoiceEmbeddingResult& result);

}  // namespace speech::speaker
