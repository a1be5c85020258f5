/*
 * Turns the header text of a worker's reply into a typed envelope, or into one fixed protocol
 * error. The text is parsed strictly, its tag is looked up, and the reader at the same index
 * builds the body from the whole header; then the protocol version is checked and Bounds judges
 * the values. The name table, the reader table and the Response variant are tied together by index
 * alone, so their order must agree. Payload bytes are not read here: announced_payload_bytes only
 * tells how many a decoded reply claims.
 */
#include <array>
#include <cmath>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

#include "ondevice/worker_codec/envelope.hpp"
#include "ondevice/worker_codec/json_reading.hpp"
#include "ondevice/worker_codec/record_reader.hpp"
#include "ondevice/worker_codec/text_rules.hpp"
#include "platform/log/log.hpp"
#include "protocol/fields.hpp"
#include "protocol/limits.hpp"

namespace talvorin::ondevice::worker_codec {
namespace {

using nlohmann::json;
using namespace detail;
namespace rs = response;
using ::talvorin::protocol::kResponseNames;
namespace limits = ::talvorin::protocol;

// ---- bodies, by their field tables (record_reader.hpp) ----

using BodyReader = Response (*)(const Fields&);

// Gives each record's reader the same signature, so that they all fit in one array of function
// pointers; the record converts to the variant on return.
template <class Record>
Response read_table(const Fields& f) {
  return read_reply<Record>(f);
}

// Every reply has its table: a new one without it does not build.
template <class Record>
constexpr BodyReader body_reader() {
  static_assert(::talvorin::protocol::TableDriven<Record>, "a reply without a field table");
  return read_table<Record>;
}

template <std::size_t... I>
constexpr std::array<BodyReader, kResponseTypeCount> body_readers(std::index_sequence<I...>) {
  return {body_reader<std::variant_alternative_t<I, Response>>()...};
}

// One reader per type, in declaration order; each reads its body from the whole header.
constexpr auto kBodyReaders = body_readers(std::make_index_sequence<kResponseTypeCount>{});

// ---- header bounds ----

using Bound = std::optional<platform::log::Token>;

bool in(std::uint64_t value, std::uint64_t low, std::uint64_t high) { return value >= low && value <= high; }

// Mind the direction: a rule that holds gives an empty Bound, and an engaged Bound carries the
// text of the broken rule.
Bound when(bool ok, platform::log::Token message) { return ok ? Bound{} : Bound{message}; }

// The fraction and the token counts are judged apart, because different stages may carry them.
Bound progress_bound(const rs::Progress& p) {
  // Only transcribing and diarizing may report a fraction, from 0.0 to 1.0 inclusive. The finite
  // test turns away NaN, which would slip past both comparisons.
  if (p.completed_fraction) {
    const double v = *p.completed_fraction;
    const bool stage_ok = p.stage == EngineStage::Transcribing || p.stage == EngineStage::Diarizing;
    if (!stage_ok || !std::isfinite(v) || v < 0.0 || v > 1.0)
      return platform::log::Token("inference progress out of bounds");
  }
  // The largest total a stage may announce. Stages without a ceiling leave through the default
  // case.
  std::uint64_t ceiling = 0;
  switch (p.stage) {
    case EngineStage::LoadingLanguageModel:
      ceiling = 1;
      break;
    case EngineStage::ReadingConversation:
      ceiling = 49'152;
      break;
    case EngineStage::WritingDraft:
      ceiling = limits::kMaxGeneratedTokens;
      break;
    default:
      // These stages must carry neither count; a fraction, if there was one, has already been
      // judged above.
      return when(!p.completed_tokens && !p.total_tokens, "unexpected inference token progress");
  }
  // A draft may be announced before there is anything to count. The loading and reading stages
  // have no such exception and need both counts.
  const bool bare_draft =
      p.stage == EngineStage::WritingDraft && !p.completed_tokens && !p.total_tokens && !p.completed_fraction;
  if (bare_draft) return {};
  // Both counts must be present before they are dereferenced. While reading a conversation, 10 of
  // 49,152 passes, but 0 of 0 fails because the total must be at least 1.
  const bool ok =
      p.completed_tokens && p.total_tokens && *p.completed_tokens <= *p.total_tokens && in(*p.total_tokens, 1, ceiling);
  return when(ok, "summary progress out of bounds");
}

// Visited with the decoded message; the overload for its type returns the broken rule, if there is
// one. Replies without an overload take the template and pass unbounded.
struct Bounds {
  template <class Other>
  Bound operator()(const Other&) const {
    return {};
  }

  Bound operator()(const rs::DictationText& r) const {
    return when(validate_dictation_batch(r.events), "dictation result out of bounds");
  }
  Bound operator()(const rs::VoiceEmbedded& r) const {
    return when(in(r.payload_bytes, 1, 65'536) && in(r.spans, 1, 8), "voice result out of bounds");
  }
  Bound operator()(const rs::VoiceDiarized& r) const {
    // An empty timeline passes. Each turn must lie within 0 to 30.0 and may have no length: 2.5 to
    // 2.5 passes, 2.5 to 2.0 does not. Turns are not compared with one another, so overlaps and
    // any order are accepted.
    bool ok = r.speaker_turns.size() <= 24'000;
    for (const SpeakerTurn& t : r.speaker_turns) {
      ok = ok && t.channel <= 63 && std::isfinite(t.start) && t.start >= 0.0 && std::isfinite(t.end) &&
           t.start <= t.end && t.end <= 30.0;
    }
    return when(ok, "enrollment timeline out of bounds");
  }
  Bound operator()(const rs::KnowledgeEmbedded& r) const {
    return when(in(r.payload_bytes, 1, limits::kMaxEmbeddingReplyBytes) && in(r.texts, 1, limits::kMaxKnowledgeTexts),
                "knowledge result out of bounds");
  }
  Bound operator()(const rs::KnowledgeReranked& r) const {
    return when(in(r.payload_bytes, 1, limits::kMaxRerankReplyBytes) && in(r.pairs, 1, limits::kMaxRerankPairs),
                "rerank result out of bounds");
  }
  Bound operator()(const rs::PdfDocument& r) const {
    return when(in(r.payload_bytes, 20, 8'388'608) && in(r.pages, 1, 100), "document result out of bounds");
  }
  Bound operator()(const rs::DocumentCopied& r) const {
    // Each part is bounded before the two are added, so the sum cannot wrap. Either part may be
    // empty, but the payload must be exactly both together.
    return when(r.plain_text_bytes <= 2'097'152 && r.html_bytes <= 2'097'152 &&
                    r.payload_bytes == r.plain_text_bytes + r.html_bytes,
                "document copy out of bounds");
  }
  Bound operator()(const rs::EncodeReady& r) const {
    // Each count has its own text, so the error tells which one was out of bounds.
    if (r.encoder_delay_frames > 48'000) return platform::log::Token("encoder priming out of bounds");
    if (r.encoder_trailing_frames > 48'000) return platform::log::Token("encoder trailing frames out of bounds");
    return when(r.resampler_padding_frames <= 48'000, "resampler padding out of bounds");
  }
  Bound operator()(const rs::EncodeFinished& r) const {
    return when(in(r.encoded_pcm_frames, 1, 432'000'000), "encoded PCM duration out of bounds");
  }
  Bound operator()(const rs::InputDevices& r) const {
    // Both lists may be empty and follow the same rules; one bad entry in either refuses the whole
    // reply.
    bool ok = r.inputs.size() <= 128 && r.monitors.size() <= 128;
    for (const auto* list : {&r.inputs, &r.monitors})
      for (const Microphone& m : *list)
        ok = ok && validate_device_id(m.id).has_value() && is_clean_text(m.name, 1, 512);
    return when(ok, "microphone list out of bounds");
  }
  Bound operator()(const rs::CaptureStarted& r) const {
    return when(r.encoder_delay_frames <= 48'000, "encoder priming out of bounds");
  }
  Bound operator()(const rs::CaptureStopped& r) const {
    return when(r.recorded_samples <= 144'160'000, "capture duration out of bounds");
  }
  Bound operator()(const rs::AacFrames& r) const {
    // Samples come in 1 to 260 whole blocks of 1,024, and the payload must be 8 to 8,191 bytes a
    // block on average: one block allows 8 to 8,191 bytes. At 260 blocks that would allow
    // 2,129,660 bytes, so the fixed ceiling of 1,048,576 decides instead. The running frame count
    // cannot be smaller than the samples in this reply.
    const bool ok = in(r.samples, 1'024, 266'240) && r.samples % 1'024 == 0 && r.payload_bytes >= r.samples / 128 &&
                    r.payload_bytes <= 8 * r.samples - r.samples / 1'024 && r.payload_bytes <= 1'048'576 &&
                    r.frames >= r.samples && r.frames <= 432'529'024;
    return when(ok, "capture AAC payload out of bounds");
  }
  Bound operator()(const rs::Pcm16k& r) const {
    // Four bytes a sample, so the largest reply of 16,384 samples announces 65,536 bytes.
    const bool ok = in(r.samples, 1, 16'384) && r.payload_bytes == 4 * r.samples && r.frames <= 144'160'000;
    return when(ok, "capture PCM payload out of bounds");
  }
  Bound operator()(const rs::Level& r) const {
    const bool ok = std::isfinite(r.level) && r.level >= 0.0F && r.level <= 1.0F && r.recorded_samples <= 144'160'000;
    return when(ok, "capture level out of bounds");
  }
  Bound operator()(const rs::SummaryPreview& r) const {
    return when(r.text.size() <= 65'536, "summary preview out of bounds");
  }
  Bound operator()(const rs::Progress& r) const { return progress_bound(r); }
  Bound operator()(const rs::ChatProgress& r) const {
    // Only the prefill stage may count tokens; in other stages both numbers must be zero. Prefill
    // itself may also report 0 of 0.
    const bool counted = r.stage == ChatProgressStage::Prefill;
    const bool ok = r.total_tokens <= 32'768 && r.completed_tokens <= r.total_tokens &&
                    (counted || (r.completed_tokens == 0 && r.total_tokens == 0));
    return when(ok, "chat progress out of bounds");
  }
  Bound operator()(const rs::ChatToolProgress& r) const {
    return when(r.text.size() <= 16'640, "chat tool prefix out of bounds");
  }
  Bound operator()(const rs::ChatDelta& r) const { return when(r.text.size() <= 65'536, "chat delta out of bounds"); }
  Bound operator()(const rs::ChatToolCall& r) const {
    // The name and call id must be non-empty clean text, while the arguments are only limited in
    // size and are not parsed here.
    const bool ok = is_clean_text(r.name, 1, 64) && r.arguments.size() <= 16'384 && is_clean_text(r.call_id, 1, 128);
    return when(ok, "chat tool call out of bounds");
  }
  Bound operator()(const rs::ChatDone& r) const {
    // Besides the ceilings, the figures must agree with one another: thinking tokens are part of
    // the generated ones, and neither grammar compilation nor the first token may take longer than
    // the whole. With 100 generated tokens, 101 thinking tokens are refused.
    const bool ok = r.text.size() <= 65'536 && r.prompt_tokens <= 32'768 && r.wire_prompt_tokens <= 32'768 &&
                    r.generated_tokens <= limits::kMaxGeneratedTokens && r.thinking_tokens <= r.generated_tokens &&
                    r.grammar_compile_ms <= r.total_ms && r.first_token_ms <= r.total_ms && r.rejected_calls <= 64 &&
                    r.recovered_calls <= 64;
    return when(ok, "chat completion out of bounds");
  }
  Bound operator()(const rs::SummaryText& r) const {
    const bool ok =
        r.text.size() <= 65'536 && r.prompt_tokens <= 49'152 && r.generated_tokens <= limits::kMaxGeneratedTokens;
    return when(ok, "summary result out of bounds");
  }
};

// The match is exact, and the index found is also the reader's and the variant's.
std::optional<std::size_t> find_tag(std::string_view tag) {
  for (std::size_t i = 0; i < kResponseNames.size(); ++i) {
    if (kResponseNames[i] == tag) return i;
  }
  return std::nullopt;
}

// Malformed JSON, a missing or mistyped key and an unknown tag all end as nullopt, so the caller
// reports them with one text.
std::optional<Envelope<Response>> parse_envelope(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::nullopt;
  try {
    const Fields f(*parsed);
    Envelope<Response> envelope;
    envelope.id = as_text(f.need("id"));
    envelope.protocol_version = as_u32(f.need("protocolVersion"));
    const auto index = find_tag(as_text(f.need("type")));
    // Leaving here keeps the table lookup below within its range.
    if (!index) return std::nullopt;
    envelope.message = kBodyReaders[*index](f);
    return envelope;
  } catch (const Undecodable&) {
    return std::nullopt;
  } catch (const json::exception&) {
    // The JSON library's own exceptions are treated like Undecodable, so neither kind reaches the
    // caller.
    return std::nullopt;
  }
}

}  // namespace

std::string_view response_tag(std::size_t declaration_index) {
  return declaration_index < kResponseNames.size() ? kResponseNames[declaration_index] : std::string_view{};
}

std::string_view response_tag(const Response& response) { return response_tag(response.index()); }

// An empty result means the reply announces no payload, which differs from announcing zero bytes.
// A new reply with a payload must be added to this list by hand, or it is reported as having none.
std::optional<std::uint64_t> announced_payload_bytes(const Response& response) {
  return std::visit(
      [](const auto& body) -> std::optional<std::uint64_t> {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, rs::VoiceEmbedded> || std::is_same_v<T, rs::KnowledgeEmbedded> ||
                      std::is_same_v<T, rs::KnowledgeReranked> || std::is_same_v<T, rs::PdfDocument> ||
                      std::is_same_v<T, rs::DocumentCopied> || std::is_same_v<T, rs::AacFrames> ||
                      std::is_same_v<T, rs::Pcm16k>) {
          return body.payload_bytes;
        } else {
          return std::nullopt;
        }
      },
      response);
}

ProtocolResult<Envelope<Response>> decode_response_header(std::string_view header) {
  // The body is read before the version is compared. A reply of another version is therefore named
  // as such only if its header still decodes; otherwise it counts as an unknown message.
  auto envelope = parse_envelope(header);
  if (!envelope) return std::unexpected(ProtocolError::fixed("response is not a known message"));
  if (envelope->protocol_version != kProtocolVersion) {
    return std::unexpected(ProtocolError::fixed("unsupported protocol version"));
  }
  // Bounds come last, as they need the typed message; one broken rule discards the whole envelope.
  if (const Bound broken = std::visit(Bounds{}, envelope->message))
    return std::unexpected(ProtocolError::fixed(*broken));
  return std::move(*envelope);
}

ProtocolResult<Envelope<Response>> decode_response_header(std::span<const std::byte> header) {
  // Views the same bytes as characters without copying them.
  return decode_response_header(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
}

std::optional<EmotionPreparation> read_emotion_preparation(const json& value) {
  try {
    // Reads the record that emotion_preparation_json writes. The closed reading refuses any key
    // outside the record's table, so one extra key gives nullopt, as a missing or mistyped one
    // does.
    return read_closed<EmotionPreparation>(Fields(value));
  } catch (const Undecodable&) {
    return std::nullopt;
  }
}

}  // namespace talvorin::ondevice::worker_codec
