/*
 * Judges one request together with the payload bytes that go with it, and answers with success or
 * one fixed diagnostic text. check_request visits the request variant with a Checker that holds
 * the payload, and the overload for the request's type applies its rules. Small predicates test
 * texts and ranges, while helpers returning Check hold the rules that several request types share.
 * Where a header announces a payload size, that size must fit its limits and equal the length of
 * the bytes in hand. Nothing is kept between calls, and the payload is only viewed, so it must
 * outlive the call.
 */
#include <bit>
#include <cmath>
#include <cstring>

#include "core/base/try.hpp"
#include "domain/uuid.hpp"
#include "protocol/limits.hpp"
#include "ondevice/worker_codec/envelope.hpp"
#include "ondevice/worker_codec/knowledge_payloads.hpp"
#include "ondevice/worker_codec/text_rules.hpp"
#include "platform/log/log.hpp"

namespace talvorin::ondevice::worker_codec {
namespace {

namespace rq = request;
namespace limits = ::talvorin::protocol;
using Check = ProtocolResult<void>;

Check fail(platform::log::Token message) { return std::unexpected(ProtocolError::fixed(message)); }

// Also applied to component, preset and kernel library texts, so unlike is_path it does not ask
// for a leading slash.
bool is_model_dir(std::string_view text) { return is_clean_text(text, 1, 4'096); }

// The leading slash makes the path absolute and also rules out the empty text. Only the text is
// judged; the file system is not touched.
bool is_path(std::string_view path) { return path.size() <= 4'096 && path.starts_with('/') && has_no_control(path); }

// Exactly 64 hexadecimal digits in lower case. Upper-case digits are refused, so one fingerprint
// has one spelling and can be compared as text.
bool is_fingerprint(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Takes 1 to 128 ASCII letters, digits and hyphens, plus the underscore when the caller allows it:
// "a_b" passes as a cache key but fails as a cancel target. The explicit ranges keep the result
// independent of the locale.
bool is_identifier(std::string_view text, bool underscore) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                    (underscore && c == '_');
    if (!ok) return false;
  }
  return true;
}

bool is_cache_key(std::string_view text) { return is_identifier(text, true); }

// A dictation generation as the desktop makes it: a UUID in its lower-case text form.
bool is_generation(std::string_view text) {
  // Parsing alone would not settle the spelling. Printing the parsed value and comparing it with
  // the input admits just the form that to_string gives.
  const auto uuid = domain::Uuid::parse(text);
  return uuid && uuid->to_string() == text;
}
// An absent key passes, but a key that is present must be valid, so an empty string is refused.
bool is_optional_cache_key(const std::optional<std::string>& key) { return !key || is_cache_key(*key); }
bool is_kv_bits(const std::optional<std::uint8_t>& bits) { return !bits || *bits == 8; }

// Consecutive little-endian binary32 samples, each finite with magnitude at most 1.
bool is_clean_pcm(std::span<const std::byte> payload) {
  // Visits whole samples only; one to three bytes left over at the end would not be looked at.
  // Callers therefore first establish that the payload is four bytes for each sample.
  for (std::size_t i = 0; i + 4 <= payload.size(); i += 4) {
    std::uint32_t bits = 0;
    // Assembling by shifts fixes the byte order whatever the host's own is: 00 00 80 3F becomes
    // 0x3F800000, which is 1.0 and still passes.
    for (int k = 0; k < 4; ++k) bits |= static_cast<std::uint32_t>(payload[i + k]) << (8 * k);
    const float sample = std::bit_cast<float>(bits);
    // The finite test is needed for NaN, since comparing NaN with 1.0 is false and would let it
    // through.
    if (!std::isfinite(sample) || std::fabs(sample) > 1.0F) return false;
  }
  return true;
}

bool payload_is(std::span<const std::byte> payload, std::uint64_t bytes) { return payload.size() == bytes; }

bool in(std::uint64_t value, std::uint64_t low, std::uint64_t high) { return value >= low && value <= high; }

Check enrollment_pcm(std::uint64_t samples, std::uint64_t payload_bytes, std::span<const std::byte> payload) {
  // The range test comes first, so the multiplication is reached only with a bounded count. The
  // header must agree with itself (4 bytes a sample) and with the real payload.
  if (!in(samples, 1, limits::kMaxEnrollmentSamples) || payload_bytes != 4 * samples ||
      !payload_is(payload, payload_bytes)) {
    return fail("enrollment playback payload out of bounds");
  }
  // Scans each sample, so it runs only once the sizes agree.
  if (!is_clean_pcm(payload)) return fail("enrollment playback PCM out of bounds");
  return {};
}

// Shared by the live, dictation, encoding and chunk requests. With 160 samples, Pcm16 needs
// exactly 320 bytes and the other width 640. Sample values are not examined, unlike in
// enrollment_pcm.
Check audio(std::uint64_t samples, std::uint64_t payload_bytes, SampleFormat format,
            std::span<const std::byte> payload) {
  const std::uint64_t width = format == SampleFormat::Pcm16 ? 2 : 4;
  if (!in(samples, 1, limits::kMaxAudioChunkSamples) || payload_bytes != samples * width ||
      !payload_is(payload, payload_bytes)) {
    return fail("audio payload out of bounds");
  }
  return {};
}

// Looks only at the number of parallel chunks, which must be 1 to 8; zero is refused.
Check speech_profile(const ModelPaths& paths) {
  if (!in(paths.asr_parallel_chunks, 1, 8)) return fail("speech execution profile is out of bounds");
  return {};
}

Check generation(std::string_view text) {
  if (!is_generation(text)) return fail("dictation generation is invalid");
  return {};
}

// Bounds the size alone; an empty document is refused and the content is not parsed here.
Check document(std::uint64_t payload_bytes, std::span<const std::byte> payload) {
  if (!in(payload_bytes, 1, limits::kMaxDocumentBytes) || !payload_is(payload, payload_bytes))
    return fail("document payload out of bounds");
  return {};
}

// A non-template overload wins over the template for its own request type, so adding a rule means
// adding one overload. An overload may assume nothing about the payload until it has compared its
// size.
struct Checker {
  std::span<const std::byte> payload;

  // Request types without an overload pass here, whatever their payload. A new type compiles
  // without any rule, so its bounds have to be added deliberately.
  template <class Other>
  Check operator()(const Other&) const {
    return {};
  }

  Check operator()(const rq::BeginLive& r) const { return speech_profile(r.paths); }
  Check operator()(const rq::Load& r) const { return speech_profile(r.paths); }
  Check operator()(const rq::Prepare& r) const { return speech_profile(r.models); }

  Check operator()(const rq::VoiceDiarize& r) const {
    // Paths are judged before the audio, so a request that breaks both rules reports the paths.
    if (!is_model_dir(r.diarizer_dir) || !is_model_dir(r.diarizer_component) || !is_model_dir(r.diarizer_preset) ||
        !is_model_dir(r.voice_activity_dir)) {
      return fail("enrollment diarizer paths out of bounds");
    }
    return enrollment_pcm(r.samples, r.payload_bytes, payload);
  }
  Check operator()(const rq::PlayEnrollmentClip& r) const {
    return enrollment_pcm(r.samples, r.payload_bytes, payload);
  }

  Check operator()(const rq::RenderDocument& r) const { return document(r.payload_bytes, payload); }
  Check operator()(const rq::CopyDocument& r) const { return document(r.payload_bytes, payload); }

  Check operator()(const rq::PrintRecoveryKey& r) const {
    // The size is fixed rather than a range, and both the announced and the actual length must
    // match it.
    if (r.payload_bytes != limits::kRecoveryKeyPrintBytes || payload.size() != limits::kRecoveryKeyPrintBytes)
      return fail("recovery print payload out of bounds");
    return {};
  }

  Check operator()(const rq::RemuxAudio& r) const {
    // Both ends of the job are files named by path, so a payload is refused. The two paths must
    // differ as text, and a delay of zero frames is allowed.
    const bool ok = is_path(r.input_path) && is_path(r.output_path) && r.input_path != r.output_path &&
                    in(r.frames, 1, 432'000'000) && r.encoder_delay_frames <= 432'000'000 && payload.empty();
    if (!ok) return fail("stored audio export request out of bounds");
    return {};
  }

  Check operator()(const rq::SetVocabulary& r) const {
    if (!in(r.payload_bytes, 1, limits::kMaxLargePayloadBytes) || !payload_is(payload, r.payload_bytes)) {
      return fail("vocabulary payload out of bounds");
    }
    return {};
  }

  Check operator()(const rq::CancelRequest& r) const {
    // Passing false keeps underscores out of the target, and an empty target fails too.
    if (!is_identifier(r.target_id, false)) return fail("cancel target is invalid");
    return {};
  }

  Check operator()(const rq::DictationStart& r) const {
    if (!is_generation(r.generation)) return fail("dictation generation is invalid");
    // This is an exact match, not a ceiling: 2,048 is refused just as 8,192 is.
    if (r.max_text_characters != 4'096) return fail("dictation text limit is not supported");
    return {};
  }
  Check operator()(const rq::DictationAudio& r) const {
    if (!is_generation(r.generation)) return fail("dictation generation is invalid");
    return audio(r.samples, r.payload_bytes, r.sample_format, payload);
  }
  Check operator()(const rq::DictationFlush& r) const { return generation(r.generation); }
  Check operator()(const rq::DictationStop& r) const { return generation(r.generation); }

  Check operator()(const rq::KnowledgeEmbed& r) const {
    // The cheap header tests come first, so parsing below only meets a payload of bounded and
    // matching size.
    if (!in(r.payload_bytes, 1, limits::kMaxLargePayloadBytes) || !in(r.texts, 1, limits::kMaxKnowledgeTexts) ||
        !payload_is(payload, r.payload_bytes) || !is_fingerprint(r.model_fingerprint)) {
      return fail("knowledge payload out of bounds");
    }
    const auto input = KnowledgeEmbeddingInput::parse(as_text_view(payload));
    if (!input) return fail("knowledge input is invalid");
    TRY_VOID(input->validate());
    // The header's count must equal what the payload really holds: announcing 3 texts and sending
    // 2 is refused.
    if (input->texts.size() != r.texts) return fail("knowledge text count differs");
    return {};
  }

  Check operator()(const rq::KnowledgeRerank& r) const {
    if (!in(r.payload_bytes, 1, limits::kMaxLargePayloadBytes) || !in(r.pairs, 1, limits::kMaxRerankPairs) ||
        !payload_is(payload, r.payload_bytes) || !is_fingerprint(r.model_fingerprint) || !is_model_dir(r.model_dir) ||
        !is_model_dir(r.kernel_library)) {
      return fail("rerank payload out of bounds");
    }
    const auto input = KnowledgeRerankInput::parse(as_text_view(payload));
    if (!input) return fail("rerank input is invalid");
    TRY_VOID(input->validate());
    // Pairs are counted by documents, so a header announcing 10 pairs needs 10 documents in the
    // payload.
    if (input->documents.size() != r.pairs) return fail("rerank pair count differs");
    return {};
  }

  Check operator()(const rq::VoiceEmbed& r) const {
    // Failures gather in ok while the loop sums the spans, so one diagnostic covers the header and
    // the payload size.
    bool ok = in(r.span_samples.size(), 1, limits::kMaxVoiceSpans) && is_fingerprint(r.model_fingerprint) &&
              is_model_dir(r.model_dir);
    std::uint64_t total = 0;
    for (std::uint64_t span : r.span_samples) {
      ok = ok && in(span, limits::kMinVoiceSpanSamples, limits::kMaxVoiceSpanSamples);
      total += span;  // a wrapped sum only follows a span that already failed
    }
    // The payload must hold exactly the samples of all spans together: spans totalling 40,000
    // samples need 160,000 bytes.
    if (!ok || r.payload_bytes != 4 * total || !payload_is(payload, r.payload_bytes)) {
      return fail("voice payload out of bounds");
    }
    if (!is_clean_pcm(payload)) return fail("voice PCM out of bounds");
    return {};
  }

  Check operator()(const rq::EncodeAudio& r) const {
    return audio(r.samples, r.payload_bytes, r.sample_format, payload);
  }
  Check operator()(const rq::LiveAudio& r) const { return audio(r.samples, r.payload_bytes, r.sample_format, payload); }
  Check operator()(const rq::AudioChunk& r) const {
    return audio(r.samples, r.payload_bytes, r.sample_format, payload);
  }

  Check operator()(const rq::ClassifyEmotion& r) const {
    // The window count is bounded before it is multiplied, and the payload must be a whole number
    // of windows, with none left out.
    if (!in(r.windows, 1, limits::kMaxEmotionWindows) || r.payload_bytes != r.windows * limits::kEmotionWindowBytes ||
        !payload_is(payload, r.payload_bytes)) {
      return fail("emotion payload out of bounds");
    }
    return {};
  }

  Check operator()(const rq::WarmChat& r) const {
    if (!in(r.payload_bytes, 1, limits::kMaxChatPayloadBytes) || !is_kv_bits(r.kv_bits) ||
        !payload_is(payload, r.payload_bytes)) {
      return fail("chat warm-up payload out of bounds");
    }
    return {};
  }

  Check operator()(const rq::ChatGenerate& r) const {
    // A cache key is required here, while releasing a chat and writing a summary may go without
    // one. A thinking budget of zero is valid, but zero tokens to generate is not.
    const bool ok = is_cache_key(r.cache_key) && in(r.max_tokens, 1, limits::kMaxGeneratedTokens) &&
                    is_kv_bits(r.kv_bits) && r.thinking_budget <= 64 &&
                    in(r.payload_bytes, 1, limits::kMaxChatPayloadBytes) && payload_is(payload, r.payload_bytes);
    if (!ok) return fail("chat request out of bounds");
    return {};
  }

  Check operator()(const rq::ChatRelease& r) const {
    // A release that names no key passes; one that names a malformed key fails.
    if (!is_optional_cache_key(r.cache_key)) return fail("chat cache identity out of bounds");
    return {};
  }

  Check operator()(const rq::GenerateSummary& r) const {
    // No schema is fine, but a schema that is present must have 1 to 32,768 bytes, so an empty one
    // is refused.
    const bool schema_ok = !r.output_schema || in(r.output_schema->size(), 1, 32'768);
    const bool ok = in(r.payload_bytes, 1, limits::kMaxLargePayloadBytes) && is_optional_cache_key(r.cache_key) &&
                    in(r.max_tokens, 1, limits::kMaxGeneratedTokens) && is_kv_bits(r.kv_bits) &&
                    std::isfinite(r.temperature) && r.temperature >= 0.0F && r.temperature <= 1.0F && schema_ok &&
                    payload_is(payload, r.payload_bytes);
    if (!ok) return fail("summary payload out of bounds");
    return {};
  }
};

}  // namespace

// Reports one broken rule, the first its overload meets, and leaves both the request and the
// payload unchanged.
ProtocolResult<void> check_request(const Request& request, std::span<const std::byte> payload) {
  return std::visit(Checker{payload}, request);
}

}  // namespace talvorin::ondevice::worker_codec
