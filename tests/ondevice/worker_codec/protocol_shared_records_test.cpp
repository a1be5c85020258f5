// The desktop's request writer against the worker's request readers, and the worker's reply
// writers against the desktop's reply reader, in one process: a record one program writes at the
// bounds both check is, field for field, the record the other reads back, for every request and
// every reply; and words the worker builds are words the desktop accepts. The two programs share
// the records; this is where a reader or writer drifting from them shows.
#include <gtest/gtest.h>

#include <bitset>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ondevice/worker_codec/envelope.hpp"
#include "ondevice/worker_codec/frame_io.hpp"
#include "ondevice/worker_codec/knowledge_payloads.hpp"
#include "ondevice/worker_codec/requests.hpp"
#include "protocol/limits.hpp"

// Each program has its own early-return TRY; this file uses neither, and reads the worker's last.
#undef TRY
#include "engine/hardware_profile.hpp"
#include "engine/live_transcript.hpp"
#include "engine/speech_engines.hpp"
#include "frames/frame_reader.hpp"
#include "frames/frame_writer.hpp"
#include "frames/reply_records.hpp"
#include "language/chat/chat_records.hpp"
#include "recognition/word_timing.hpp"
#include "speaker/enrollment_diarization.hpp"
#include "streaming/dictation_segments.hpp"
#include "streaming/streaming_word_buffer.hpp"

namespace {

namespace codec = talvorin::ondevice::worker_codec;
namespace rq = talvorin::protocol::request;
namespace rs = talvorin::protocol::response;
using talvorin::protocol::ResponseType;
namespace limits = talvorin::protocol;
using talvorin::protocol::ComputeUnits;
using talvorin::protocol::LanguageModelPrecision;
using talvorin::protocol::ModelPaths;
using talvorin::protocol::PrepareScope;
using talvorin::protocol::SampleFormat;

// Takes the place of the pipe. Each write appends, so however many calls the desktop's writer
// makes, the bytes end up as one contiguous run in order. It reports success every time, so an
// error from the writer is the writer's own refusal of the record, not a failed write.
class Collected final : public codec::ByteWriter {
 public:
  std::expected<void, std::error_code> write_all(std::span<const std::byte> bytes) override {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::vector<std::byte> out;
};

// The request the worker reads from the one frame the desktop writes for `sent`.
template <class Record>
std::optional<speech::frames::Request> written_frame(const Record& sent, std::span<const std::byte> payload = {}) {
  Collected pipe;
  // A refusal is recorded with ADD_FAILURE and the test goes on. The empty optional returned here
  // compares unequal to the record, so the caller's EXPECT_EQ fails as well and shows which
  // request it was.
  if (auto written = codec::write_request(pipe, "shared-1", sent, payload); !written) {
    ADD_FAILURE() << "the desktop refused to write: " << written.error().message();
    return std::nullopt;
  }
  // The writer deals in std::byte and the worker's reader in std::uint8_t, so the frame is copied
  // across before it is read.
  std::vector<std::uint8_t> bytes(pipe.out.size());
  std::memcpy(bytes.data(), pipe.out.data(), bytes.size());
  speech::frames::MemoryInput input(bytes);
  auto read = speech::frames::read_request(input);
  // The result has two layers: the outer one is empty when reading failed, the inner one when the
  // input ended before a frame. error() may be called only in the first case, which is why the
  // message is chosen by testing the outer layer again.
  if (!read || !*read) {
    ADD_FAILURE() << "the worker refused the frame: " << (read ? "end of input" : read.error().description());
    return std::nullopt;
  }
  // The worker's type value is compared with the position of the record in the desktop's request
  // variant. The enum and the variant must therefore keep the same order: moving an entry in one
  // alone fails here.
  EXPECT_EQ(static_cast<std::size_t>((*read)->type()), talvorin::protocol::Request(sent).index());
  EXPECT_EQ((*read)->payload.size(), payload.size());
  // The first dereference opens the read result, the second the optional frame. Moving takes the
  // header text and payload out without a copy, which is fine because nothing uses them here
  // afterwards.
  return std::move(**read);
}

// What the worker reads, as `Record`, from the one frame the desktop writes for `sent`.
template <class Record>
std::optional<Record> written_then_read(const Record& sent, std::span<const std::byte> payload = {}) {
  auto request = written_frame(sent, payload);
  if (!request) return std::nullopt;
  // The decode targets the same record type the desktop sent, so callers can compare the two with
  // the record's own equality. The template keyword is needed because the type of request depends
  // on Record.
  auto record = request->template decode<Record>();
  if (!record) {
    ADD_FAILURE() << record.error().description();
    return std::nullopt;
  }
  return std::move(*record);
}

// For the requests whose handlers read nothing of the header but its type and the payload it
// announces: that type and that payload.
template <class Record>
void written_then_typed(const Record& sent, std::span<const std::byte> payload = {}) {
  const auto request = written_frame(sent, payload);
  // ASSERT_TRUE returns from the function it stands in, so this helper has to return void. A frame
  // that could not be read ends this one check, and the calling test continues with its next
  // request.
  ASSERT_TRUE(request);
  // The type was already compared in written_frame. The header holds its size as a signed number,
  // so the payload's size is cast to match it.
  EXPECT_EQ(request->header.payload_bytes, static_cast<std::int64_t>(payload.size()));
}

// Value-initialised bytes, all zero. The round trips that use them compare the records and the
// payload's size, so the content does not matter.
std::vector<std::byte> zeros(std::uint64_t bytes) { return std::vector<std::byte>(bytes); }

// Returns its own copy, so the payload does not depend on the text staying alive.
std::vector<std::byte> text_bytes(std::string_view text) {
  const auto* data = reinterpret_cast<const std::byte*>(text.data());
  // The braces choose the constructor from a pair of iterators, since a pointer cannot be an
  // element of a vector of std::byte.
  return {data, data + text.size()};
}

// The fields are filled by position. The path strings all differ, and so do the three compute
// units, so a writer or reader that swaps two of them gives an unequal record. Keep them distinct
// when adding a field.
ModelPaths paths() {
  return {"/m/ctc",
          "/m/asr",
          "/m/live",
          "/m/d",
          "c",
          "p",
          "/m/v",
          ComputeUnits::CpuOnly,
          ComputeUnits::All,
          ComputeUnits::CpuAndGpu,
          8};
}

// Covers three shapes of the request: every optional present, and twice every optional absent,
// with a different precision each time.
TEST(SharedRecords, TheDraftRequestReadsBackAtItsBounds) {
  const std::string prompt(1'024, 'x');
  // A view into prompt, which must stay alive and unchanged for all three round trips below.
  const std::span<const std::byte> bytes{reinterpret_cast<const std::byte*>(prompt.data()), prompt.size()};
  // The largest unsigned 64-bit value has to come through the JSON header exactly. Passed through
  // a double it would round up to 2^64, and a signed 64-bit integer could not hold it.
  const rq::GenerateSummary guided{"note_1",
                                   "{}",
                                   prompt.size(),
                                   1'536,
                                   0.0F,
                                   std::numeric_limits<std::uint64_t>::max(),
                                   LanguageModelPrecision::SelectiveFloat16,
                                   std::uint8_t{8}};
  EXPECT_EQ(written_then_read(guided, bytes), guided);
  // Absent optionals have to come back as absent, not as empty text or zero. The other numbers sit
  // at the opposite end from the guided request: 1 instead of 1,536, 1.0 instead of 0.0, and 0
  // instead of the largest unsigned value.
  const rq::GenerateSummary free{std::nullopt, std::nullopt, prompt.size(), 1, 1.0F, 0, LanguageModelPrecision::Float16,
                                 std::nullopt};
  EXPECT_EQ(written_then_read(free, bytes), free);
  // 0.2F has no exact binary form, so this equality holds only if the reader ends up with the very
  // same float the desktop held.
  const rq::GenerateSummary warm{
      std::nullopt, std::nullopt, prompt.size(), 700, 0.2F, 42, LanguageModelPrecision::Checkpoint, std::nullopt};
  EXPECT_EQ(written_then_read(warm, bytes), warm);
}

TEST(SharedRecords, SpeechRequestsReadBackAtTheirBounds) {
  const rq::AudioChunk chunk{limits::kMaxAudioChunkSamples, limits::kMaxAudioChunkBytes, SampleFormat::Float32};
  EXPECT_EQ(written_then_read(chunk, zeros(chunk.payload_bytes)), chunk);
  // A Pcm16 sample takes two bytes, so the payload is twice the sample count. The size announced
  // in the record and the zeros sent with it both come from payload_bytes and cannot disagree.
  const rq::LiveAudio live{limits::kMaxAudioChunkSamples, 2 * limits::kMaxAudioChunkSamples, SampleFormat::Pcm16};
  EXPECT_EQ(written_then_read(live, zeros(live.payload_bytes)), live);
  // The field is unsigned, but the value is the largest a signed 64-bit integer holds, the highest
  // count that both kinds of integer can represent.
  const rq::TranscribeBegin begin{static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), true, true};
  EXPECT_EQ(written_then_read(begin), begin);
  const rq::AudioEnd end{144'160'000};
  EXPECT_EQ(written_then_read(end), end);
  const rq::Load load{paths()};
  EXPECT_EQ(written_then_read(load), load);
  const rq::Prepare prepare{PrepareScope::LiveRecording, paths()};
  EXPECT_EQ(written_then_read(prepare), prepare);
  const rq::DictationStart start{"0f8fad5b-d9cb-469f-a165-70867728950e", paths(), 4'096};
  EXPECT_EQ(written_then_read(start), start);
  // Three Pcm16 samples of two bytes make the six bytes announced, and six zeros are sent.
  const rq::DictationAudio dictated{start.generation, 3, 6, SampleFormat::Pcm16};
  EXPECT_EQ(written_then_read(dictated, zeros(6)), dictated);
}

TEST(SharedRecords, VoiceEmotionAndCaptureRequestsReadBackAtTheirBounds) {
  const std::string fingerprint(64, 'a');
  // The list has the maximum number of spans, each of the maximum length, so the payload is four
  // bytes for each sample of their sum. A change to either limit carries through to the list and
  // to the size together.
  const rq::VoiceEmbed voices{"/v", fingerprint,
                              std::vector<std::uint64_t>(limits::kMaxVoiceSpans, limits::kMaxVoiceSpanSamples),
                              4 * limits::kMaxVoiceSpans * limits::kMaxVoiceSpanSamples};
  EXPECT_EQ(written_then_read(voices, zeros(voices.payload_bytes)), voices);
  const rq::VoiceDiarize diarize{
      "/d", "c", "p", "/v", ComputeUnits::CpuOnly, limits::kMaxEnrollmentSamples, 4 * limits::kMaxEnrollmentSamples};
  EXPECT_EQ(written_then_read(diarize, zeros(diarize.payload_bytes)), diarize);
  // The smallest clip: one sample of four bytes.
  const rq::PlayEnrollmentClip clip{1, 4};
  EXPECT_EQ(written_then_read(clip, zeros(4)), clip);
  // The payload is a whole number of windows, so its size is derived from the window count rather
  // than written out.
  const rq::ClassifyEmotion emotion{limits::kMaxEmotionWindows,
                                    limits::kMaxEmotionWindows * limits::kEmotionWindowBytes};
  EXPECT_EQ(written_then_read(emotion, zeros(emotion.payload_bytes)), emotion);
  const rq::EncodeBegin encoder{std::numeric_limits<std::uint32_t>::max()};
  EXPECT_EQ(written_then_read(encoder), encoder);
  const rq::EncodeAudio encoded{limits::kMaxAudioChunkSamples, 2 * limits::kMaxAudioChunkSamples, SampleFormat::Pcm16,
                                true};
  EXPECT_EQ(written_then_read(encoded, zeros(encoded.payload_bytes)), encoded);
  const rq::StartCapture capture{"alsa_input.usb-mic"};
  EXPECT_EQ(written_then_read(capture), capture);
  // Without an input the optional must come back empty. The same request with an input named is
  // read back among the model and document requests.
  const rq::MonitorInput stop_monitoring{std::nullopt};
  EXPECT_EQ(written_then_read(stop_monitoring), stop_monitoring);
  const rq::CancelRequest cancel{"req-12"};
  EXPECT_EQ(written_then_read(cancel), cancel);
}

TEST(SharedRecords, ChatRequestsReadBackAtTheirBounds) {
  // Blanks are enough, because nothing here parses the conversation: what counts is that its
  // length is the largest allowed and equals the size in the record.
  const std::string conversation(limits::kMaxChatPayloadBytes, ' ');
  const rq::WarmChat warm{conversation.size(), LanguageModelPrecision::Float16, std::uint8_t{8}};
  EXPECT_EQ(written_then_read(warm, text_bytes(conversation)), warm);
  // The lower end: a payload of a single byte and no value for the last optional.
  const rq::WarmChat plain{1, LanguageModelPrecision::Checkpoint, std::nullopt};
  EXPECT_EQ(written_then_read(plain, text_bytes(" ")), plain);
  // The chat reads a turn's settings itself (language/chat/chat_records.hpp), into the same record.
  const rq::ChatGenerate turn{"chat-1",
                              conversation.size(),
                              limits::kMaxGeneratedTokens,
                              64,
                              true,
                              LanguageModelPrecision::SelectiveFloat16,
                              std::uint8_t{8}};
  // The short counterpart of the turn above: one-byte payload, smallest counts, the flag off and
  // the optional absent, so each of these fields is seen with two values.
  const rq::ChatGenerate short_turn{"c", 1, 1, 0, false, LanguageModelPrecision::Float16, std::nullopt};
  // Both pairs must have the same type for the braced list to compile, which text_bytes ensures by
  // returning a vector each time. The list lives until the loop ends, so the references bound here
  // stay valid.
  for (const auto& [sent, payload] :
       {std::pair{turn, text_bytes(conversation)}, std::pair{short_turn, text_bytes(" ")}}) {
    const auto request = written_frame(sent, payload);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header.payload_bytes, static_cast<std::int64_t>(sent.payload_bytes));
    // The worker's frame reader supplies the header as text, and the chat's own function parses
    // it. This takes the place of decode, so written_then_read would not exercise the code the
    // chat uses.
    const auto read = speech::language::chat::read_parameters(nlohmann::json::parse(request->json));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, sent);
  }
  const rq::ChatRelease one{"chat-1"};
  EXPECT_EQ(written_then_read(one), one);
  // An absent conversation id is a different request from a named one and must not come back as an
  // empty string.
  const rq::ChatRelease every{std::nullopt};
  EXPECT_EQ(written_then_read(every), every);
}

// The conversation goes in the template's own form; the rest of the payload by its table.
TEST(SharedRecords, TheChatPayloadReadsBackAsTheDesktopWroteIt) {
  // Three messages: a user's, an assistant's that calls a tool, and the tool's answer. The call's
  // arguments are JSON held in a JSON string, so their quotes are escaped once more here and come
  // back unescaped as {"q":1}.
  const std::string messages =
      R"([{"content":"Hello","role":"user"},)"
      R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"q\":1}","name":"search"},)"
      R"("id":"call-1","type":"function"}]},{"content":"found","role":"tool","tool_call_id":"call-1"}])";
  const std::string tools = R"([{"name":"search","parameters":{"type":"object"}}])";
  for (const auto& static_system : {std::optional<std::string>("Static."), std::optional<std::string>()}) {
    // The two flags are neighbours with opposite values, and the two permission lists have
    // different lengths, one entry and two, so an exchange of either pair would show.
    const talvorin::protocol::ChatGeneratePayload sent{messages,     tools, true, false, {{"q1"}, {"p1", "p2"}},
                                                       static_system};
    // The desktop's field table builds the payload and dump turns it into text, so the worker's
    // reader parses it from text as it would a received one.
    const auto read = speech::language::chat::read_payload(codec::payload_fields(sent).dump());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->static_system, static_system);
    EXPECT_TRUE(read->require_tool_call);
    EXPECT_FALSE(read->final_answer_only);
    EXPECT_EQ(read->permissions, sent.source_permissions);
    // The size has to be asserted, not just expected, because the lines below index into the
    // messages. The same holds for the tool calls, which are dereferenced, and for the tools.
    ASSERT_EQ(read->messages.size(), 3U);
    ASSERT_TRUE(read->messages[1].tool_calls);
    EXPECT_EQ((*read->messages[1].tool_calls)[0].arguments, R"({"q":1})");
    EXPECT_EQ(read->messages[2].tool_call_id, std::optional<std::string>("call-1"));
    ASSERT_EQ(read->tools.size(), 1U);
    // dump writes compact text. The keys already stand in alphabetical order, so the comparison
    // holds whether the JSON type sorts its keys or keeps them as received.
    EXPECT_EQ(read->tools[0].dump(), R"({"name":"search","parameters":{"type":"object"}})");
  }
}

// The payloads of the knowledge and voice replies, as the worker writes them, are the records the
// desktop reads by the same tables.
TEST(SharedRecords, TheEmbeddingPayloadsReadBackAsTheWorkerWroteThem) {
  // 0.25 and 1.0 are exact in binary, as are the values of the voice vectors below, so equality
  // after the trip through text does not hang on rounding.
  const talvorin::protocol::KnowledgeRerankResult reranked{std::string(64, 'a'), {0.25, 1.0}, 3, 4};
  EXPECT_EQ(codec::parse_payload<codec::KnowledgeRerankResult>(speech::frames::body_of(reranked).dump()), reranked);
  // Two vectors of two values each, all of them different, so a reader that changed the order or
  // the grouping would give another record.
  const talvorin::protocol::VoiceEmbeddingResult voice{std::string(64, 'b'), {{0.5F, -0.25F}, {1.0F, 0.0F}}, 1, 2};
  EXPECT_EQ(codec::parse_payload<codec::VoiceEmbeddingResult>(speech::frames::body_of(voice).dump()), voice);
}

TEST(SharedRecords, ModelAndDocumentRequestsReadBackAtTheirBounds) {
  const std::string fingerprint(64, 'f');
  const std::string texts = R"({"role":"document","texts":["a note","b","c"]})";
  // The count matches the three texts in the payload, and the size is taken from the text itself,
  // so editing the text means adjusting only the count. The rerank request below pairs two
  // documents with a count of 2 in the same way.
  const rq::KnowledgeEmbed embed{"/k", "/k/lib", fingerprint, texts.size(), 3};
  EXPECT_EQ(written_then_read(embed, text_bytes(texts)), embed);
  const std::string pairs = R"({"query":"sleep","documents":["one","two"]})";
  const rq::KnowledgeRerank rerank{"/r", "/r/lib", fingerprint, pairs.size(), 2};
  EXPECT_EQ(written_then_read(rerank, text_bytes(pairs)), rerank);
  const rq::LoadLanguageModel summary{"/m/summary", "/m/kernels"};
  EXPECT_EQ(written_then_read(summary), summary);
  // The inner braces build a record nested in the request. The load request below has the same
  // shape with another compute unit.
  const rq::PrepareEmotion prepare{{"/m/emotion", ComputeUnits::CpuAndGpu}};
  EXPECT_EQ(written_then_read(prepare), prepare);
  const rq::LoadEmotion load{{"/m/emotion", ComputeUnits::CpuOnly}};
  EXPECT_EQ(written_then_read(load), load);
  const rq::BeginLive live{paths()};
  EXPECT_EQ(written_then_read(live), live);
  const rq::DictationFlush flush{"0f8fad5b-d9cb-469f-a165-70867728950e"};
  EXPECT_EQ(written_then_read(flush), flush);
  const rq::DictationStop stop{flush.generation};
  EXPECT_EQ(written_then_read(stop), stop);
  const rq::CopyDocument copy{limits::kMaxDocumentBytes, true};
  EXPECT_EQ(written_then_read(copy, zeros(copy.payload_bytes)), copy);
  const rq::StartDictationCapture dictation{"alsa_input.usb-mic"};
  EXPECT_EQ(written_then_read(dictation), dictation);
  const rq::StartEnrollmentCapture enrollment{"alsa_input.usb-mic"};
  EXPECT_EQ(written_then_read(enrollment), enrollment);
  const rq::MonitorInput monitor{"alsa_input.usb-mic"};
  EXPECT_EQ(written_then_read(monitor), monitor);
  const rq::RemuxAudio remux{"/home/a/in.m4a", "/home/a/out.m4a", 432'000'000, 2'112};
  EXPECT_EQ(written_then_read(remux), remux);
}

// The rest carry nothing a handler reads but their type and their payload.
TEST(SharedRecords, RequestsOfATypeAndAPayloadReachTheWorkerAsThatType) {
  written_then_typed(rq::Hello{});
  // The limit is given twice, once as the size the record announces and once as the bytes really
  // sent, because written_then_typed compares the header against the payload it was handed.
  written_then_typed(rq::RenderDocument{limits::kMaxDocumentBytes}, zeros(limits::kMaxDocumentBytes));
  written_then_typed(rq::PrintRecoveryKey{limits::kRecoveryKeyPrintBytes}, zeros(limits::kRecoveryKeyPrintBytes));
  written_then_typed(rq::SetVocabulary{limits::kMaxLargePayloadBytes}, zeros(limits::kMaxLargePayloadBytes));
  written_then_typed(rq::ListInputs{});
  written_then_typed(rq::RequestMicrophoneAccess{});
  written_then_typed(rq::MicrophoneAccessStatus{});
  written_then_typed(rq::StopDictationCapture{});
  written_then_typed(rq::StopEnrollmentCapture{});
  written_then_typed(rq::StopEnrollmentPlayback{});
  written_then_typed(rq::PauseCapture{});
  written_then_typed(rq::ResumeCapture{});
  written_then_typed(rq::StopCapture{});
  written_then_typed(rq::EncodeEnd{});
  written_then_typed(rq::LiveSnapshot{});
  written_then_typed(rq::EndLive{});
  written_then_typed(rq::UnloadLanguageModel{});
  written_then_typed(rq::Shutdown{});
}

// ---- replies: the worker's writer against the desktop's reader

// Every reply type read back so far: the reply case checks that none was left out.
std::bitset<talvorin::protocol::kResponseTypeCount>& replies_read_back() {
  // Created empty on first use and shared by every caller in the process. Nothing clears it, so
  // bits only accumulate.
  static std::bitset<talvorin::protocol::kResponseTypeCount> seen;
  return seen;
}

// What the desktop reads, as `Record`, from the header the worker writes for `type` and `body`.
template <class Record>
std::optional<Record> replied_then_read(ResponseType type, const speech::frames::Body& body) {
  // Only the header is encoded and decoded. Replies that announce a payload are checked for the
  // size they state, with no payload bytes involved.
  auto header = speech::frames::encode_response_header(type, "shared-1", body);
  if (!header) {
    ADD_FAILURE() << "the worker refused to write: " << header.error().description();
    return std::nullopt;
  }
  auto decoded = codec::decode_response_header(*header);
  if (!decoded) {
    ADD_FAILURE() << "the desktop refused " << talvorin::protocol::wire_name(type) << ": " << decoded.error().message();
    return std::nullopt;
  }
  EXPECT_EQ(decoded->id, "shared-1");
  // get_if gives null when the header was decoded as some other reply, so a mistaken type is
  // reported by name instead of throwing.
  const auto* record = std::get_if<Record>(&decoded->message);
  if (record == nullptr) {
    ADD_FAILURE() << "read as another reply: " << codec::response_tag(decoded->message);
    return std::nullopt;
  }
  // The bit means that the reply was decoded as the right type. It is set before the caller
  // compares the fields, so a wrong field fails at the caller's EXPECT_EQ and not in the final
  // count.
  replies_read_back().set(static_cast<std::size_t>(type));
  return *record;
}

// A record the worker sends as itself.
template <class Record>
std::optional<Record> replied_then_read(const Record& sent) {
  // Passing a type and a body selects the overload above. The type is worked out from the record,
  // so a reply cannot be sent under another record's name.
  return replied_then_read<Record>(talvorin::protocol::response_type_of<Record>(), speech::frames::body_of(sent));
}

const std::string kGenerationText = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The replies the worker sends as records (frames/reply_records.hpp), at the bounds the desktop checks.
void replies_sent_as_records() {
  const talvorin::protocol::LoadTimings timings{"cpuAndGpu", "all", true, 1'200, 340, "cpuOnly"};
  // Filled by name because of the many numeric fields, which would be easy to misplace by
  // position.
  rs::ChatDone done;
  done.text = std::string(65'536, 'a');
  done.wire_prompt_tokens = 32'768;
  done.prompt_tokens = 32'768;
  done.generated_tokens = limits::kMaxGeneratedTokens;
  done.first_token_ms = 10;
  done.total_ms = 900;
  done.prefill_ms = 400;
  done.decode_ms = 480;
  done.grammar_compile_ms = 900;
  done.thinking_tokens = limits::kMaxGeneratedTokens;
  done.wire_prefix_reused = true;
  done.grammar_reused = true;
  // 2^40 does not fit in 32 bits, so a narrower integer on either side would change it.
  done.peak_rss_bytes = std::uint64_t{1} << 40;
  done.reused_cache = true;
  done.rejected_calls = 64;
  done.recovered_calls = 64;
  done.precision = LanguageModelPrecision::Float16;
  rs::SummaryText draft;
  draft.text = std::string(65'536, 'n');
  draft.prompt_tokens = 49'152;
  draft.generated_tokens = limits::kMaxGeneratedTokens;
  draft.prefill_ms = 1;
  draft.decode_ms = 2;
  draft.load_ms = 3;
  draft.grammar_setup_ms = 4;
  draft.first_token_ms = 5;
  draft.cache_limit_bytes = 6;
  draft.reached_token_limit = true;
  // 28 values, all zero but the last. A list cut short or shifted loses or moves the -3.5, which
  // is also exact in binary and so compares equal after the trip.
  std::array<float, 28> logits{};
  logits[27] = -3.5F;

  // A new reply that the worker sends as a plain record needs an entry here, or the final check
  // reports its type as not read back. Dictation text, live text, diarization, transcription, the
  // end of a live session and the hello are covered by replies_built_from_worker_records.
  const std::vector<talvorin::protocol::Response> sent{
      rs::ChatWarmed{},
      rs::ChatWarmCancelled{},
      rs::DictationReady{kGenerationText},
      rs::DictationCaptureStarted{"USB microphone", true},
      rs::EnrollmentCaptureStarted{"Built-in microphone", false},
      rs::EnrollmentPlaybackStarted{},
      rs::EnrollmentPlaybackStopped{},
      rs::VoiceEmbedded{65'536, limits::kMaxVoiceSpans},
      rs::KnowledgeEmbedded{limits::kMaxEmbeddingReplyBytes, limits::kMaxKnowledgeTexts},
      rs::KnowledgeReranked{limits::kMaxRerankReplyBytes, limits::kMaxRerankPairs},
      rs::PdfDocument{8'388'608, 100},
      rs::DocumentCopied{4'194'304, 2'097'152, 2'097'152},
      rs::RecoveryPrinted{true},
      rs::AudioRemuxed{},
      rs::VocabularyReady{},
      rs::LiveReady{},
      rs::CaptureHello{},
      rs::CaptureMemoryPressure{true},
      rs::EncodeReady{48'000, 48'000, 48'000},
      rs::EncodeAccepted{},
      rs::EncodeFinished{432'000'000},
      rs::InputDevices{{{"alsa_input.usb-mic", "USB microphone", true}, {"alsa_input.pci", "Built-in", false}}, {}},
      rs::MicrophoneAccess{true},
      rs::MicrophoneAccessStatus{talvorin::protocol::MicrophoneAccessStatus::Authorized},
      rs::CaptureMonitoring{},
      rs::CaptureStarted{"USB microphone", true, 48'000},
      rs::CapturePaused{},
      rs::CaptureResumed{},
      rs::CaptureStopped{144'160'000},
      rs::AacFrames{1'048'576, 432'529'024, 266'240},
      rs::Pcm16k{65'536, 144'160'000, 16'384},
      rs::Level{1.0F, 144'160'000},
      rs::MicMode{true},
      rs::DeviceLost{},
      rs::CaptureFailure{talvorin::protocol::CaptureFailureCode::DeviceUnavailable},
      rs::SummaryPreview{std::string(65'536, 'p')},
      rs::SummaryError{talvorin::protocol::LanguageModelFailureCode::MemoryLimit},
      rs::KnowledgeError{talvorin::protocol::KnowledgeFailureCode::Cancelled},
      rs::Progress{talvorin::protocol::EngineStage::Transcribing, 0.25, std::nullopt, std::nullopt},
      rs::ChatProgress{talvorin::protocol::ChatProgressStage::Prefill, 32'768, 32'768},
      rs::ChatToolProgress{std::string(16'640, 't')},
      rs::ChatDelta{std::string(65'536, 'd')},
      rs::ChatToolCall{"search_records", std::string(16'384, ' '), "call-1"},
      rs::ChatReleased{},
      done,
      rs::LanguageModelLoaded{},
      rs::LanguageModelUnloaded{},
      draft,
      rs::Loaded{timings},
      rs::EmotionLoaded{},
      rs::EmotionPrepared{{1'500, 200, 30, "cpuAndGpu", "gpu"}},
      rs::EmotionResult{{logits, logits}},
      rs::Prepared{talvorin::protocol::PrepareScope::Dictation, 99, timings},
      rs::Shutdown{},
      rs::Error{"The document action could not be completed."},
  };
  for (const auto& reply : sent) {
    // The variant hides the record's type, and visit brings it back, so replied_then_read is
    // instantiated for exactly that type and the comparison is between two records of it.
    std::visit(
        [](const auto& record) {
          using Record = std::decay_t<decltype(record)>;
          // visit compiles this lambda for every alternative of the variant, including those
          // without a writer. The compile-time branch keeps those from breaking the build; one of
          // them fails at run time if it is put in the list.
          if constexpr (speech::frames::WrittenReply<Record>) {
            EXPECT_EQ(replied_then_read(record), record)
                << talvorin::protocol::wire_name(talvorin::protocol::response_type_of<Record>());
          } else {
            ADD_FAILURE() << "no writer in frames/: "
                          << talvorin::protocol::wire_name(talvorin::protocol::response_type_of<Record>());
          }
        },
        reply);
  }

  // The lists that change shape: monitors travel only when there is no microphone, and the
  // token counts of a draft's stages only when it has them.
  const rs::InputDevices monitors_only{{}, {{"alsa_output.monitor", "Monitor of speakers", false}}};
  EXPECT_EQ(replied_then_read(monitors_only), monitors_only);
  EXPECT_EQ(replied_then_read(rs::InputDevices{}), rs::InputDevices{});
  // With a microphone present the monitors are not sent, so the record that comes back differs
  // from the one written: one input stays and the monitor list is empty.
  const rs::InputDevices both{{{"alsa_input.usb-mic", "USB microphone", true}},
                              {{"alsa_output.monitor", "Monitor of speakers", false}}};
  EXPECT_EQ(replied_then_read(both), (rs::InputDevices{both.inputs, {}}));
  // The counterpart of the progress in the list above, which has a fraction of 0.25 and no counts.
  // Here the fraction is absent and both counts are at their limit.
  const rs::Progress draft_tokens{talvorin::protocol::EngineStage::WritingDraft, std::nullopt,
                                  limits::kMaxGeneratedTokens, limits::kMaxGeneratedTokens};
  EXPECT_EQ(replied_then_read(draft_tokens), draft_tokens);
}

// Sets the text and times and leaves the other fields at their defaults, so each test word adds
// only what it is about.
speech::recognition::WireWord wire_word(std::string text, double start, double end) {
  speech::recognition::WireWord word;
  word.text = std::move(text);
  word.start = start;
  word.end = end;
  return word;
}

// The desktop's twin of wire_word. The two programs have separate word types, so an expected word
// is built from the same arguments instead of being copied.
talvorin::protocol::WordTiming word_timing(std::string text, double start, double end) {
  talvorin::protocol::WordTiming word;
  word.text = std::move(text);
  word.start = start;
  word.end = end;
  return word;
}

// The replies the worker writes from records of its own, through the writers beside them.
void replies_built_from_worker_records() {
  // Words of every shape: a confidence and speaker probabilities, or a vocabulary replacement.
  auto scored = wire_word("slept", 1.0, 1.5);
  scored.confidence = 0.75F;
  // The first and last of the eight probabilities are the ones that are not zero, so a reversed,
  // shifted or shortened list would be noticed.
  scored.speaker_probabilities = std::array<float, 8>{1.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.5F};
  auto replaced = wire_word("sertraline", 2.0, 2.5);
  replaced.vocabulary = speech::recognition::VocabularyReplacement{"sir tra lean", "sertraline"};
  // What the desktop should hold for the two words above. Each value is repeated by hand, so a
  // change to a worker word needs the same change here.
  auto scored_read = word_timing("slept", 1.0, 1.5);
  scored_read.confidence = 0.75F;
  scored_read.speaker_probabilities = std::array<float, 8>{1.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.5F};
  auto replaced_read = word_timing("sertraline", 2.0, 2.5);
  replaced_read.vocabulary = talvorin::protocol::VocabularyReplacement{"sir tra lean", "sertraline"};

  const speech::streaming::DictationUpdate update{kGenerationText,
                                                  {{0, talvorin::protocol::DictationTextKind::Final, "She slept."},
                                                   {1, talvorin::protocol::DictationTextKind::Partial, "Then"}},
                                                  true};
  const rs::DictationText dictated{kGenerationText, update.events, true};
  EXPECT_EQ(replied_then_read<rs::DictationText>(ResponseType::DictationText, speech::streaming::encode(update)),
            dictated);

  // Each list holds a different word, so a writer or reader that exchanged the two lists would
  // give another result.
  const speech::streaming::LiveSnapshot snapshot{3, {scored}, {replaced}};
  const talvorin::protocol::LiveWords live_words{3, {scored_read}, {replaced_read}};
  EXPECT_EQ(replied_then_read<rs::LiveText>(ResponseType::LiveText, speech::streaming::encode(snapshot)),
            rs::LiveText{live_words});
  // The same reply is also written straight from the shared record. Both ways must give the
  // desktop the same thing, and the diarization, transcription and live-end replies below are
  // checked twice for the same reason.
  EXPECT_EQ(replied_then_read(rs::LiveText{live_words}), rs::LiveText{live_words});

  const speech::speaker::EnrollmentDiarization enrollment{{{0, 0.0, 1.5}, {63, 1.5, 30.0}}, 12, 34};
  const rs::VoiceDiarized diarized{{{0, 0.0, 1.5}, {63, 1.5, 30.0}}, 12, 34};
  EXPECT_EQ(replied_then_read<rs::VoiceDiarized>(ResponseType::VoiceDiarized,
                                                 speech::speaker::encode_enrollment_diarization(enrollment)),
            diarized);
  EXPECT_EQ(replied_then_read(diarized), diarized);

  const talvorin::protocol::VocabularyMeasurement measurement{1.5, 2.5, 3.5, 4.5, 5.5, 1, 1, 1, 6.5, 7.5, 0.5};
  // The worker's result is filled by field name and the expected record by position, so the order
  // of the expected values has to follow the shared record's declaration.
  speech::engine::TranscribeResult transcribed;
  transcribed.vocabulary = measurement;
  transcribed.words = {scored, replaced};
  transcribed.speaker_turns = {{0, 0.0, 1.5}, {1, 1.5, 2.5}};
  transcribed.asr_ms = 100;
  transcribed.diarize_ms = 200;
  transcribed.compute_units = "cpuOnly";
  const rs::TranscribeResult transcription{
      measurement, {scored_read, replaced_read}, {{0, 0.0, 1.5}, {1, 1.5, 2.5}}, 100, 200, "cpuOnly"};
  EXPECT_EQ(
      replied_then_read<rs::TranscribeResult>(ResponseType::TranscribeResult, speech::engine::encode(transcribed)),
      transcription);
  EXPECT_EQ(replied_then_read(transcription), transcription);

  // The live-end reply is put together from three sources: this result, the pair {4, 12.5} and the
  // snapshot from above, whose words are expected as live_words.
  speech::engine::LiveFinishResult finished;
  finished.turns = std::vector<speech::speaker::WireTurn>{{2, 0.5, 1.0}};
  finished.coverage = {48'000, 32'000, 1};
  finished.restart_required = true;
  // Two flags are expected to be true, but only restart_required is set by this function. The
  // other does not come from an assignment here, so it depends on the result's default or on the
  // encoder.
  const rs::LiveEnded ended{{4, 12.5}, true, true, {48'000, 32'000, 1}, {{2, 0.5, 1.0}}, live_words};
  EXPECT_EQ(replied_then_read<rs::LiveEnded>(ResponseType::LiveEnded,
                                             speech::engine::encode_live_ended(finished, {4, 12.5}, snapshot)),
            ended);
  EXPECT_EQ(replied_then_read(ended), ended);

  // The hello reply, as the dispatcher sends it: the version and the machine's profile.
  speech::engine::HardwareExecutionProfile machine;
  machine.physical_memory_bytes = 32 * speech::engine::kGiB;
  machine.performance_cores = 8;
  machine.gpu_family = 2;
  machine.gpu_working_set_bytes = 4 * speech::engine::kGiB;
  const rs::Hello hello{"1.4.0", machine.wire()};
  const auto greeted = replied_then_read(hello);
  // Covers two things before the dereferences below: that the reply was read and that it holds a
  // profile. A failure returns from this helper alone, skipping the stage update at its end, and
  // the calling test goes on.
  ASSERT_TRUE(greeted && greeted->hardware);
  // hello was itself built from machine.wire(), so this equality cannot tell whether wire() filled
  // the fields correctly. The checks that follow compare each one with the machine's own values.
  EXPECT_EQ(*greeted, hello);
  EXPECT_EQ(greeted->hardware->metal_working_set_bytes, 4 * speech::engine::kGiB);
  EXPECT_EQ(greeted->speech_engine_version, "1.4.0");
  EXPECT_EQ(greeted->hardware->physical_memory_bytes, machine.physical_memory_bytes);
  EXPECT_EQ(greeted->hardware->performance_cores, 8U);
  EXPECT_EQ(greeted->hardware->gpu_family, 2U);
  EXPECT_EQ(greeted->hardware->ram_tier, talvorin::protocol::as_str(machine.ram_tier()));
  EXPECT_EQ(greeted->hardware->idle_seconds, machine.idle_seconds());
  EXPECT_TRUE(greeted->hardware->retain_language_alongside_speech);

  // The summary's stage updates, as the draft's progress writes them.
  speech::frames::Body stage = speech::frames::Body::object();
  stage["stage"] = "reading_conversation";
  stage["completedTokens"] = 49'152;
  stage["totalTokens"] = 49'152;
  // The body is written by hand with the wire's names, so the stage text must map to
  // ReadingConversation. No fraction is in the body, hence the absent optional, and a completed
  // count equal to the total is accepted.
  EXPECT_EQ(replied_then_read<rs::Progress>(ResponseType::Progress, stage),
            (rs::Progress{talvorin::protocol::EngineStage::ReadingConversation, std::nullopt, 49'152, 49'152}));
}

// The two helpers must run before the loop, because they set the bits it tests. Reply types are
// taken as consecutive values from 0, so a newly added one fails here by name until one of the
// helpers reads it back.
TEST(SharedRecords, EveryReplyReadsBackAsTheWorkerWroteIt) {
  replies_sent_as_records();
  replies_built_from_worker_records();
  for (std::size_t type = 0; type < talvorin::protocol::kResponseTypeCount; ++type) {
    EXPECT_TRUE(replies_read_back().test(type)) << "no case reads back " << talvorin::protocol::kResponseNames[type];
  }
}

// A transcribeResult reply around `words`, each already encoded as the worker sends it.
std::string transcribe_result(const nlohmann::ordered_json& words) {
  nlohmann::ordered_json reply;
  reply["id"] = "t-1";
  reply["protocolVersion"] = limits::kProtocolVersion;
  reply["type"] = "transcribeResult";
  // A braced list whose elements are all pairs beginning with a string becomes a JSON object, not
  // an array.
  reply["vocabulary"] = {{"preparationMs", 0},     {"lookupMs", 0},        {"ctcMs", 0},
                         {"ctcLoadMs", 0},         {"scoringMs", 0},       {"tokenizerLoads", 0},
                         {"ctcModelLoads", 0},     {"ctcComputations", 0}, {"ctcAudioSeconds", 0},
                         {"ctcEncodedSeconds", 0}, {"ctcAudioFraction", 0}};
  reply["words"] = words;
  // An explicit empty array, since a default-constructed value would be written as null.
  reply["speakerTurns"] = nlohmann::ordered_json::array();
  reply["asrMs"] = 0;
  reply["diarizeMs"] = 0;
  reply["computeUnits"] = "cpuOnly";
  return reply.dump();
}

// What the desktop makes of the reply, checked against an hour of audio.
std::string desktop_verdict(const std::string& reply) {
  auto decoded = codec::decode_response_header(reply);
  if (!decoded) return decoded.error().message();
  // std::get throws if the reply is of another type, so this function is only for replies built by
  // transcribe_result.
  const auto& result = std::get<codec::response::TranscribeResult>(decoded->message);
  auto checked = codec::validate(result, 3'600.0);
  return checked ? "" : checked.error().message();
}

TEST(SharedRecords, AnHourLongRunWithoutSpacesReachesTheDesktopAsWordsItAccepts) {
  // 500 pieces of 7 characters over the hour, only the first marked as a word start.
  const std::string e_acute_piece = std::string("abc") + "\xC3\xA9" + "def";  // é: two bytes, one character
  std::vector<speech::recognition::TokenTiming> tokens;
  std::string run;
  for (int k = 0; k < 500; ++k) {
    const std::string piece = k % 2 == 0 ? e_acute_piece : "ghijklm";
    // Each piece lasts 7.2 seconds and begins where the previous one ended, so the last, k = 499,
    // runs from 3,592.8 to 3,600 seconds, the length of audio that desktop_verdict checks against.
    tokens.push_back({(k == 0 ? "\u2581" : "") + piece, 1, k * 7.2, (k + 1) * 7.2, 0.5F});
    // The word-start mark is left out, so the run is the bare text: 3,500 characters in 3,750
    // bytes, as half the pieces have one two-byte letter.
    run += piece;
  }
  auto words = nlohmann::ordered_json::array();
  std::string received;
  for (const auto& word : speech::recognition::wire_words(tokens)) {
    words.push_back(speech::recognition::encode(word));
    // The words are joined with nothing between them, so the result can be compared directly with
    // the run.
    received += word.text;
  }
  EXPECT_GT(words.size(), 1U);
  // Splitting must neither drop nor repeat text, and the word-start mark must not appear in it.
  EXPECT_EQ(received, run);
  // Turning the reply into text also checks the cuts: the JSON library throws on invalid UTF-8, so
  // a word ending between the two bytes of the accented letter could not be written.
  EXPECT_EQ(desktop_verdict(transcribe_result(words)), "");

  // The same run as one word is what the desktop refuses.
  auto whole = nlohmann::ordered_json::array();
  // All 3,500 characters as a single word lasting the whole hour. Its end is exactly the audio's
  // length, as it is for the last token above.
  whole.push_back({{"text", run}, {"start", 0.0}, {"end", 3'600.0}});
  // The message is compared word for word, so rewording it in the desktop's validation means
  // changing it here too.
  EXPECT_EQ(desktop_verdict(transcribe_result(whole)), "a word timing is out of range");
}

}  // namespace
