#include "speaker/voice_embedding.hpp"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "frames/reply_records.hpp"
#include "protocol/limits.hpp"
#include "speaker/speaker_model.hpp"
#include "platform/log/log.hpp"

namespace speech::speaker {
namespace {

namespace limits = talvorin::protocol;
using Steady = std::chrono::steady_clock;

frames::Failure invalid_request() { return frames::Failure::of(frames::VoiceFailure::InvalidRequest); }

std::int64_t whole_ms(Steady::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

frames::Result<std::uint64_t> voice_payload_bytes(std::span<const std::uint64_t> span_samples) {
  if (span_samples.empty() || span_samples.size() > limits::kMaxVoiceSpans) return invalid_request();
  std::uint64_t total = 0;
  for (std::uint64_t n : span_samples) {
    if (n < limits::kMinVoiceSpanSamples || n > limits::kMaxVoiceSpanSamples) return invalid_request();
    total += n;
  }
  return total * 4;
}

frames::Result<std::vector<std::vector<float>>> decode_voice_spans(std::span<const std::uint64_t> span_samples,
                                                                   std::span<const std::uint8_t> payload) {
  const auto bytes = TRY(voice_payload_bytes(span_samples));
  if (payload.size() != bytes) return invalid_request();
  std::vector<std::vector<float>> spans;
  std::size_t at = 0;
  for (std::uint64_t n : span_samples) {
    std::vector<float> samples(static_cast<std::size_t>(n));
    for (auto& s : samples) {
      std::uint32_t bits = 0;
      for (int b = 3; b >= 0; --b) bits = (bits << 8) | payload[at + std::size_t(b)];
      at += 4;
      s = std::bit_cast<float>(bits);
      if (!std::isfinite(s) || std::fabs(s) > 1.0F) return invalid_request();
    }
    spans.push_back(std::move(samples));
  }
  return spans;
}

frames::Status validate_voice_fingerprint(std::string_view fingerprint) {
  if (fingerprint.size() != 64) return invalid_request();
  for (char c : fingerprint)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return invalid_request();
  return frames::ok();
}

frames::Status validate_voice_vector(std::span<const float> vector) {
  if (vector.size() != speaker::kEmbeddingSize) return frames::Failure::of(frames::VoiceFailure::InvalidVector);
  double squares = 0.0;
  for (float v : vector) {
    if (!std::isfinite(v)) return frames::Failure::of(frames::VoiceFailure::InvalidVector);
    squares += double(v) * double(v);
  }
  if (std::fabs(std::sqrt(squares) - 1.0) > 0.001) return frames::Failure::of(frames::VoiceFailure::InvalidVector);
  return frames::ok();
}

frames::Result<VoiceEmbeddingResult> embed_voices(const frames::request::VoiceEmbed& paths,
                                                  const std::vector<std::vector<float>>& spans, int threads,
                                                  std::stop_token cancel) {
  TRY(validate_voice_fingerprint(paths.model_fingerprint));
  std::vector<std::uint64_t> counts;
  for (const auto& s : spans) {
    counts.push_back(s.size());
    for (float v : s)
      if (!std::isfinite(v) || std::fabs(v) > 1.0F) return invalid_request();
  }
  TRY(voice_payload_bytes(counts));
  if (cancel.stop_requested()) return frames::Failure::cancellation();

  const auto file = std::filesystem::path(paths.model_dir) / kSpeakerModelFile;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec)))
    return frames::Failure::of(frames::VoiceFailure::ModelUnavailable);

  // Model and computation errors reach the desktop as embeddingFailed; the reason goes to the log.
  auto engine_failure = [](const frames::Failure& f) {
    if (f.kind == frames::FailureKind::Cancelled || f.kind == frames::FailureKind::Voice) return f;
    talvorin::platform::log::error("voice embedding failed kind={} code={}", f.kind, f.code_name());
    return frames::Failure::of(frames::VoiceFailure::EmbeddingFailed);
  };
  const auto t0 = Steady::now();
  auto model = speaker::SpeakerModel::load(file, threads);
  if (!model) return engine_failure(model.error());
  const auto t1 = Steady::now();
  VoiceEmbeddingResult result{paths.model_fingerprint, {}, static_cast<std::uint64_t>(whole_ms(t1 - t0)), 0};
  for (const auto& span : spans) {
    if (cancel.stop_requested()) return frames::Failure::cancellation();
    auto vector = (*model)->embed(span, cancel);
    if (!vector) return engine_failure(vector.error());
    TRY(validate_voice_vector(*vector));
    result.vectors.push_back(std::move(*vector));
  }
  result.embedding_ms = static_cast<std::uint64_t>(whole_ms(Steady::now() - t1));
  return result;
}

std::string encode_voice_result(const VoiceEmbeddingResult& result) { return frames::body_of(result).dump(); }

}  // namespace speech::speaker
