/*
 * Reads one request at a time from a byte stream: a four-byte little-endian length, a JSON header
 * of that many bytes, then a raw payload of the size the header declares. read_request runs these
 * steps in order and checks the protocol version and the type's size rule before it reads the
 * payload, so a declared size is bounded before read_exact allocates for it. The parsed JSON is
 * passed from the header decoding to the size rule, which reads further fields for some types. A
 * stream that ends before the first length byte gives an empty optional, not a failure.
 */
#include "frame_reader.hpp"

#include <cerrno>
#include <limits>

namespace speech {
namespace {

using nlohmann::json;

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kDocumentMax = 147456;
constexpr std::uint64_t kChatMax = 524288;
constexpr std::uint64_t kLargeMax = 2 * kMiB;
constexpr std::uint64_t kAudioMax = kMiB;

// nlohmann::json reports unsigned values as integers too, so the unsigned case is tested first;
// otherwise a value above the int64 maximum would be converted to a wrong number. Fractional
// notation such as 4.0 is a float and gives nullopt.
std::optional<std::int64_t> integer_of(const json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

bool is_audio(RequestType t) {
    return t == RequestType::audio_chunk || t == RequestType::encode_audio || t == RequestType::live_audio ||
           t == RequestType::dictation_audio;
}

// Sizes compare as unsigned numbers, so a negative declaration fails every range.
bool within(std::int64_t size, std::uint64_t low, std::uint64_t high) {
    // A size of -1 becomes 18446744073709551615 and so exceeds each upper limit used here.
    auto u = static_cast<std::uint64_t>(size);
    return u >= low && u <= high;
}

Status bounded(bool holds, RequestType type) {
    if (holds) return ok();
    return bounds_failure(type);
}

Failure not_known() { return Failure::worker("A request is not a known message."); }

}  // namespace

// Used when the header is valid but the record its type needs cannot be read from the JSON.
Failure missing_field(RequestType type) {
    return Failure::worker("The " + std::string{wire_name(type)} + " request is missing a field.");
}

// Summary, voice and knowledge types answer with a code from their own enumeration, the others
// with a sentence. The default sentence fits the types whose only accepted size is zero.
Failure bounds_failure(RequestType type) {
    using T = RequestType;
    switch (type) {
    case T::render_document:
    case T::copy_document: return Failure::worker("The document exceeds the protocol bounds.");
    case T::print_recovery_key: return Failure::worker("The recovery print request exceeds the protocol bounds.");
    case T::set_vocabulary: return Failure::worker("The vocabulary payload exceeds the protocol bounds.");
    case T::generate_summary:
    case T::chat_generate:
    case T::warm_chat: return Failure::of(SummaryFailure::invalid_request);
    case T::classify_emotion: return Failure::worker("The emotion batch exceeds the protocol bounds.");
    case T::audio_chunk:
    case T::encode_audio:
    case T::live_audio:
    case T::dictation_audio: return Failure::worker("An audio chunk is larger than the protocol allows.");
    case T::play_enrollment_clip:
    case T::voice_diarize:
    case T::voice_embed: return Failure::of(VoiceFailure::invalid_request);
    case T::knowledge_embed: return Failure::of(KnowledgeFailure::invalid_request);
    case T::knowledge_rerank: return Failure::of(KnowledgeRerankFailure::invalid_request);
    default: return Failure::worker("This request does not accept a binary payload.");
    }
}

// Decides from the header alone, before a payload byte is read, whether the declared size suits
// the type. Types with a count in the JSON also have that count checked, and where the size
// follows from the count it must match exactly.
Status check_payload_rule(const RequestHeader& header, const json& object) {
    using T = RequestType;
    const T type = header.type;
    const std::int64_t size = header.payload_bytes;
    switch (type) {
    case T::render_document:
    case T::copy_document: return bounded(within(size, 1, kDocumentMax), type);
    case T::print_recovery_key: return bounded(size == 69, type);
    case T::set_vocabulary:
    case T::generate_summary: return bounded(within(size, 1, kLargeMax), type);
    case T::chat_generate:
    case T::warm_chat: return bounded(within(size, 1, kChatMax), type);
    case T::classify_emotion: {
        auto batch = read_record<EmotionBatch>(object);
        if (!batch) return missing_field(type);
        // The count is checked before the multiplication, so the product cannot overflow. Three
        // windows need exactly 3,072 bytes.
        return bounded(batch->windows >= 1 && batch->windows <= 16 && size == batch->windows * 1024, type);
    }
    case T::audio_chunk:
    case T::encode_audio:
    case T::live_audio:
    case T::dictation_audio: return bounded(within(size, 0, kAudioMax), type);
    case T::play_enrollment_clip:
    case T::voice_diarize: {
        auto clip = read_record<EnrollmentPlaybackRequest>(object);
        if (!clip) return missing_field(type);
        // Four bytes per sample, so the largest clip accepted is 1,920,000 bytes. The range test
        // comes first here too and keeps the product small.
        return bounded(clip->samples >= 1 && clip->samples <= 480000 && size == clip->samples * 4, type);
    }
    case T::knowledge_embed: {
        auto texts = read_record<KnowledgeHeader>(object);
        if (!texts) return missing_field(type);
        // Only the number of texts and the total size are checked; how the payload divides into
        // texts is not examined here.
        return bounded(texts->texts >= 1 && texts->texts <= 32 && within(size, 1, kLargeMax), type);
    }
    case T::knowledge_rerank: {
        auto pairs = read_record<RerankHeader>(object);
        if (!pairs) return missing_field(type);
        return bounded(pairs->pairs >= 1 && pairs->pairs <= 20 && within(size, 1, kLargeMax), type);
    }
    case T::voice_embed: {
        auto batch = read_record<VoiceBatchHeader>(object);
        if (!batch) return missing_field(type);
        const auto& spans = batch->span_samples;
        // At most 8 spans of at most 160,000 samples bound the sum at 1,280,000, so neither the
        // sum nor its product with 4 can overflow. Spans of 32,000 and 48,000 samples need a
        // payload of 320,000 bytes.
        if (spans.empty() || spans.size() > 8) return bounds_failure(type);
        std::int64_t samples = 0;
        for (std::int64_t span : spans) {
            if (span < 32000 || span > 160000) return bounds_failure(type);
            samples += span;
        }
        return bounded(size == samples * 4, type);
    }
    // A type not listed above must declare no payload at all.
    default: return bounded(size == 0, type);
    }
}

// Has three outcomes: the full `count` bytes, an empty optional if the stream ends before the
// first byte, or a failure if it ends partway or cannot be read. A count of zero succeeds with an
// empty vector without touching the stream, so it never reports the end.
Result<std::optional<std::vector<std::uint8_t>>> read_exact(InputStream& in, std::int64_t count) {
    using Bytes = std::optional<std::vector<std::uint8_t>>;
    if (count < 0) return Failure::worker("The request size is invalid.");
    if (count == 0) return Bytes{std::vector<std::uint8_t>{}};
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(count));
    std::size_t filled = 0;
    // One read may return fewer bytes than asked for, so the loop continues from `filled` until
    // the buffer is full.
    while (filled < buffer.size()) {
        long n = in.read_some(buffer.data() + filled, buffer.size() - filled);
        if (n < 0) {
            // A signal interrupted the read before any data arrived; nothing was consumed, so the
            // same read is tried again.
            if (errno == EINTR) continue;
            return Failure::worker("The request could not be read.");
        }
        if (n == 0) {
            if (filled == 0) return Bytes{};
            return Failure::worker("The request ended early.");
        }
        filled += static_cast<std::size_t>(n);
    }
    return Bytes{std::move(buffer)};
}

Result<RequestHeader> decode_request_header(std::string_view text, json& parsed) {
    // With exceptions turned off, malformed text yields a discarded value instead of a throw.
    // `parsed` belongs to the caller, which needs the object again for the size rule.
    parsed = json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return not_known();
    RequestHeader header;
    auto id = parsed.find("id");
    if (id == parsed.end() || !id->is_string()) return not_known();
    header.id = id->get<std::string>();
    auto version = parsed.find("protocolVersion");
    if (version == parsed.end()) return not_known();
    auto version_number = integer_of(*version);
    if (!version_number) return not_known();
    header.protocol_version = *version_number;
    auto type = parsed.find("type");
    if (type == parsed.end() || !type->is_string()) return not_known();
    // The type is resolved before the caller compares versions, so an unknown type is reported as
    // an unknown message even when the version differs as well.
    auto known = parse_request_type(type->get_ref<const std::string&>());
    if (!known) return not_known();
    header.type = *known;
    auto payload = parsed.find("payloadBytes");
    // An absent or null payloadBytes leaves the header's default in place; any other value that is
    // not an integer rejects the request.
    if (payload != parsed.end() && !payload->is_null()) {
        auto bytes = integer_of(*payload);
        if (!bytes) return not_known();
        header.payload_bytes = *bytes;
    }
    return header;
}

// After a failure the stream stays where reading stopped, possibly in the middle of a request, so
// the next bytes need not be a length prefix.
Result<std::optional<Request>> read_request(InputStream& in) {
    using Read = std::optional<Request>;
    auto length_bytes = TRY(read_exact(in, 4));
    if (!length_bytes) return Read{};
    const auto& b = *length_bytes;
    // The bytes 2C 01 00 00 give 300. Each byte is widened to 32 unsigned bits before its shift,
    // so a high last byte does not shift into a sign bit.
    const std::uint32_t length = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                                 std::uint32_t{b[3]} << 24;
    const Failure invalid_length = Failure::worker("A request header has an invalid length.");
    if (length < 1 || length > kMaxRequestHeaderBytes) return invalid_length;
    auto header_bytes = TRY(read_exact(in, length));
    // The length was already read, so an end of stream here is a failure and not the ordinary end.
    if (!header_bytes) return invalid_length;

    Request request;
    request.json.assign(header_bytes->begin(), header_bytes->end());
    json parsed;
    request.header = TRY(decode_request_header(request.json, parsed));
    if (request.header.protocol_version != kProtocolVersion)
        return Failure::worker("Unsupported protocol version " + std::to_string(request.header.protocol_version) +
                               ".");
    TRY(check_payload_rule(request.header, parsed));

    auto payload = TRY(read_exact(in, request.header.payload_bytes));
    // Only an end before the first payload byte arrives here; a payload cut off later has already
    // failed inside read_exact with "The request ended early."
    if (!payload) {
        const RequestType t = request.header.type;
        if (is_audio(t) || t == RequestType::classify_emotion)
            return Failure::worker("An audio chunk ended early.");
        return bounds_failure(t);
    }
    request.payload = std::move(*payload);
    return Read{std::move(request)};
}

}  // namespace speech
