/*
 * Takes a byte stream apart into requests. read_request drives the work: it reads a 4-byte length,
 * then that many bytes of JSON, lets decode_request_header pick out the envelope fields, applies
 * check_payload_rule, and only then reads the payload. read_exact does the reading for all three
 * parts and keeps an input that ended before the first byte apart from one that ended midway. The
 * parsed JSON object passes from the decoder to the payload rule, so the header is parsed once
 * here.
 */
#include "frames/frame_reader.hpp"

#include <cerrno>
#include <limits>

#include "protocol/envelope.hpp"

namespace speech::frames {
namespace {

using nlohmann::json;

namespace limits = talvorin::protocol;
namespace request = talvorin::protocol::request;

// Accepts JSON integers only: a float such as 4.0 or a numeric string yields nothing.
std::optional<std::int64_t> integer_of(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Above the signed maximum the cast would wrap: 9223372036854775808 would come out as a
    // negative number, so it is refused instead.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

bool is_audio(RequestType t) {
  return t == RequestType::AudioChunk || t == RequestType::EncodeAudio || t == RequestType::LiveAudio ||
         t == RequestType::DictationAudio;
}

// Sizes compare as unsigned numbers, so a negative declaration fails every range.
bool within(std::int64_t size, std::uint64_t low, std::uint64_t high) {
  auto u = static_cast<std::uint64_t>(size);
  return u >= low && u <= high;
}

// Pairs a check with the failure of its request type, so that each rule below is a single
// condition.
Status bounded(bool holds, RequestType type) {
  if (holds) return ok();
  return bounds_failure(type);
}

// The key of a record's member, in the form the reader's helpers take.
template <class Record, class Member>
std::string key(Member Record::*member) {
  return std::string{talvorin::protocol::key_of(member)};
}

Failure not_known() { return Failure::worker("A request is not a known message."); }

}  // namespace

Failure missing_field(RequestType type) {
  return Failure::worker("The " + std::string{wire_name(type)} + " request is missing a field.");
}

// Serves two callers: check_payload_rule for a declared size out of range, and read_request when
// the input ends before the first byte of a declared payload. Language model, voice and knowledge
// types answer with their own enumerations, the others with a worker text.
Failure bounds_failure(RequestType type) {
  using T = RequestType;
  switch (type) {
    case T::RenderDocument:
    case T::CopyDocument:
      return Failure::worker("The document exceeds the protocol bounds.");
    case T::PrintRecoveryKey:
      return Failure::worker("The recovery print request exceeds the protocol bounds.");
    case T::SetVocabulary:
      return Failure::worker("The vocabulary payload exceeds the protocol bounds.");
    case T::GenerateSummary:
    case T::ChatGenerate:
    case T::WarmChat:
      return Failure::of(LanguageModelFailure::InvalidRequest);
    case T::ClassifyEmotion:
      return Failure::worker("The emotion batch exceeds the protocol bounds.");
    case T::AudioChunk:
    case T::EncodeAudio:
    case T::LiveAudio:
    case T::DictationAudio:
      return Failure::worker("An audio chunk is larger than the protocol allows.");
    case T::PlayEnrollmentClip:
    case T::VoiceDiarize:
    case T::VoiceEmbed:
      return Failure::of(VoiceFailure::InvalidRequest);
    case T::KnowledgeEmbed:
      return Failure::of(KnowledgeFailure::InvalidRequest);
    case T::KnowledgeRerank:
      return Failure::of(KnowledgeRerankFailure::InvalidRequest);
    // Matches the default rule of check_payload_rule, where a type without a case of its own must
    // declare zero bytes.
    default:
      return Failure::worker("This request does not accept a binary payload.");
  }
}

Status check_payload_rule(const RequestHeader& header, const json& object) {
  using T = RequestType;
  const T type = header.type;
  const std::int64_t size = header.payload_bytes;
  switch (type) {
    case T::RenderDocument:
    case T::CopyDocument:
      return bounded(within(size, 1, limits::kMaxDocumentBytes), type);
    case T::PrintRecoveryKey:
      // An exact size, not a range: one byte more or less is refused.
      return bounded(size == limits::kRecoveryKeyPrintBytes, type);
    case T::SetVocabulary:
    case T::GenerateSummary:
      return bounded(within(size, 1, limits::kMaxLargePayloadBytes), type);
    case T::ChatGenerate:
    case T::WarmChat:
      return bounded(within(size, 1, limits::kMaxChatPayloadBytes), type);
    case T::ClassifyEmotion: {
      auto windows = read_integer(object, key(&request::ClassifyEmotion::windows).c_str());
      if (!windows) return missing_field(type);
      // The window count is ranged before it is multiplied, so the product stays small whatever
      // number the header holds. With windows = 2 the payload must be exactly twice
      // kEmotionWindowBytes.
      return bounded(*windows >= 1 && *windows <= std::int64_t{limits::kMaxEmotionWindows} &&
                         size == *windows * std::int64_t{limits::kEmotionWindowBytes},
                     type);
    }
    case T::AudioChunk:
    case T::EncodeAudio:
    case T::LiveAudio:
    case T::DictationAudio:
      // Zero is allowed here, unlike for documents: an audio request may carry no bytes.
      return bounded(within(size, 0, limits::kMaxAudioChunkBytes), type);
    case T::PlayEnrollmentClip:
    case T::VoiceDiarize: {
      auto samples = read_integer(object, key(&request::VoiceDiarize::samples).c_str());
      // An absent or null payload size has already become 0 in the header record, so the JSON is
      // asked again. That way the omission is reported as a missing field and not as a size out of
      // bounds.
      if (!samples || !read_integer(object, std::string{limits::kPayloadBytesKey}.c_str())) return missing_field(type);
      // Four payload bytes per sample: samples = 1000 needs a size of 4000. The range test comes
      // first and keeps the multiplication from overflowing.
      return bounded(*samples >= 1 && *samples <= std::int64_t{limits::kMaxEnrollmentSamples} && size == *samples * 4,
                     type);
    }
    case T::KnowledgeEmbed: {
      auto texts = read_integer(object, key(&request::KnowledgeEmbed::texts).c_str());
      if (!texts) return missing_field(type);
      // The number of texts does not fix the payload size, so count and size are bounded
      // separately.
      return bounded(*texts >= 1 && *texts <= std::int64_t{limits::kMaxKnowledgeTexts} &&
                         within(size, 1, limits::kMaxLargePayloadBytes),
                     type);
    }
    case T::KnowledgeRerank: {
      auto pairs = read_integer(object, key(&request::KnowledgeRerank::pairs).c_str());
      if (!pairs) return missing_field(type);
      return bounded(*pairs >= 1 && *pairs <= std::int64_t{limits::kMaxRerankPairs} &&
                         within(size, 1, limits::kMaxLargePayloadBytes),
                     type);
    }
    case T::VoiceEmbed: {
      auto listed = read_integers(object, key(&request::VoiceEmbed::span_samples).c_str());
      if (!listed) return missing_field(type);
      const auto& spans = *listed;
      // The list length is limited before the sum, and each span before it is added, so the total
      // cannot exceed kMaxVoiceSpans times kMaxVoiceSpanSamples.
      if (spans.empty() || spans.size() > limits::kMaxVoiceSpans) return bounds_failure(type);
      std::int64_t samples = 0;
      for (std::int64_t span : spans) {
        if (span < std::int64_t{limits::kMinVoiceSpanSamples} || span > std::int64_t{limits::kMaxVoiceSpanSamples})
          return bounds_failure(type);
        samples += span;
      }
      // The spans must account for the whole payload: two allowed spans of 16000 and 8000 samples
      // require (16000 + 8000) * 4 = 96000 bytes.
      return bounded(size == samples * 4, type);
    }
    default:
      return bounded(size == 0, type);
  }
}

// Loops because one read may deliver fewer bytes than asked for. The buffer is allocated at full
// size up front, so a caller must bound the count first, as read_request does for both header and
// payload.
Result<std::optional<std::vector<std::uint8_t>>> read_exact(InputStream& in, std::int64_t count) {
  using Bytes = std::optional<std::vector<std::uint8_t>>;
  if (count < 0) return Failure::worker("The request size is invalid.");
  // Returns an empty vector, not an empty optional, and leaves the stream untouched; otherwise a
  // request without payload would look like the end of input.
  if (count == 0) return Bytes{std::vector<std::uint8_t>{}};
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(count));
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    long n = in.read_some(buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      // A signal interrupted the read before it delivered anything; the fill position is
      // unchanged, so the same read is tried again.
      if (errno == EINTR) continue;
      return Failure::worker("The request could not be read.");
    }
    if (n == 0) {
      // Ending before the first byte is not an error at this level; the caller decides what it
      // means. After at least one byte it is a failure.
      if (filled == 0) return Bytes{};
      return Failure::worker("The request ended early.");
    }
    filled += static_cast<std::size_t>(n);
  }
  return Bytes{std::move(buffer)};
}

Result<RequestHeader> decode_request_header(std::string_view text, json& parsed) {
  // Parsing runs with exceptions off, so malformed text gives a discarded value that the next line
  // tests. The result goes into the caller's object, which check_payload_rule needs later.
  parsed = json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return not_known();
  RequestHeader header;
  auto id = parsed.find(std::string{limits::kIdKey});
  if (id == parsed.end() || !id->is_string()) return not_known();
  header.id = id->get<std::string>();
  auto version = parsed.find(std::string{limits::kProtocolVersionKey});
  if (version == parsed.end()) return not_known();
  auto version_number = integer_of(*version);
  if (!version_number) return not_known();
  header.protocol_version = *version_number;
  auto type = parsed.find(std::string{limits::kTypeKey});
  if (type == parsed.end() || !type->is_string()) return not_known();
  // Borrows the string inside the parsed object; the is_string test above is what keeps get_ref
  // from throwing.
  auto known = parse_request_type(type->get_ref<const std::string&>());
  if (!known) return not_known();
  header.type = *known;
  auto payload = parsed.find(std::string{limits::kPayloadBytesKey});
  // An absent or null size keeps the default of 0. A size that is present but no integer makes the
  // whole header unknown.
  if (payload != parsed.end() && !payload->is_null()) {
    auto bytes = integer_of(*payload);
    if (!bytes) return not_known();
    header.payload_bytes = *bytes;
  }
  return header;
}

// The order of steps matters: each declared size is checked before memory is allocated for it.
Result<std::optional<Request>> read_request(InputStream& in) {
  using Read = std::optional<Request>;
  auto length_bytes = TRY(read_exact(in, 4));
  // The input ended between two frames, which is the normal end and no failure.
  if (!length_bytes) return Read{};
  const auto& b = *length_bytes;
  // The length is little-endian: bytes 2C 01 00 00 give 0x2C + (0x01 << 8) = 44 + 256 = 300. Each
  // byte is widened to 32 bits first, so the shift by 24 stays within an unsigned type.
  const std::uint32_t length =
      std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  const Failure invalid_length = Failure::worker("A request header has an invalid length.");
  if (length < 1 || length > kMaxRequestHeaderBytes) return invalid_length;
  auto header_bytes = TRY(read_exact(in, length));
  // The input stopped right after the length. Here that is a broken frame, not a normal end,
  // because a header was announced.
  if (!header_bytes) return invalid_length;

  Request request;
  request.json.assign(header_bytes->begin(), header_bytes->end());
  json parsed;
  request.header = TRY(decode_request_header(request.json, parsed));
  // Checked before the payload rule, so a mismatch is reported as such even when the fields or
  // sizes differ from what this version expects.
  if (request.header.protocol_version != kProtocolVersion)
    return Failure::worker("Unsupported protocol version " + std::to_string(request.header.protocol_version) + ".");
  TRY(check_payload_rule(request.header, parsed));

  auto payload = TRY(read_exact(in, request.header.payload_bytes));
  // Reached only when a payload of at least one byte was declared and none arrived. One that
  // breaks off midway has already failed inside read_exact.
  if (!payload) {
    const RequestType t = request.header.type;
    if (is_audio(t) || t == RequestType::ClassifyEmotion) return Failure::worker("An audio chunk ended early.");
    return bounds_failure(t);
  }
  request.payload = std::move(*payload);
  return Read{std::move(request)};
}

}  // namespace speech::frames
