// The desktop's request writer against the worker's request reader, in one process: a body the
// desktop writes at the bounds both programs check is, field for field, the record the worker
// reads back; and words the worker builds are words the desktop accepts. The two programs share
// the records; this is where a reader or writer drifting from them shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ondevice/worker_codec/envelope.hpp"
#include "ondevice/worker_codec/frame_io.hpp"
#include "protocol/limits.hpp"

// Each program has its own early-return TRY; this file uses neither, and reads the worker's last.
#undef TRY
#include "frames/frame_reader.hpp"
#include "recognition/word_timing.hpp"

namespace {

namespace codec = talvorin::ondevice::worker_codec;
namespace rq = talvorin::protocol::request;
namespace limits = talvorin::protocol;
using talvorin::protocol::ComputeUnits;
using talvorin::protocol::ModelPaths;
using talvorin::protocol::PrepareScope;
using talvorin::protocol::SampleFormat;
using talvorin::protocol::SummaryPrecision;

class Collected final : public codec::ByteWriter {
 public:
  std::expected<void, std::error_code> write_all(std::span<const std::byte> bytes) override {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::vector<std::byte> out;
};

// What the worker reads, as `Record`, from the one frame the desktop writes for `sent`.
template <class Record>
std::optional<Record> written_then_read(const Record& sent, std::span<const std::byte> payload = {}) {
  Collected pipe;
  if (auto written = codec::write_request(pipe, "shared-1", sent, payload); !written) {
    ADD_FAILURE() << "the desktop refused to write: " << written.error().message();
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(pipe.out.size());
  std::memcpy(bytes.data(), pipe.out.data(), bytes.size());
  speech::frames::MemoryInput input(bytes);
  auto read = speech::frames::read_request(input);
  if (!read || !*read) {
    ADD_FAILURE() << "the worker refused the frame: " << (read ? "end of input" : read.error().description());
    return std::nullopt;
  }
  EXPECT_EQ((*read)->payload.size(), payload.size());
  auto record = (*read)->template decode<Record>();
  if (!record) {
    ADD_FAILURE() << record.error().description();
    return std::nullopt;
  }
  return std::move(*record);
}

std::vector<std::byte> zeros(std::uint64_t bytes) { return std::vector<std::byte>(bytes); }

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

TEST(SharedRecords, TheDraftRequestReadsBackAtItsBounds) {
  const std::string prompt(1'024, 'x');
  const std::span<const std::byte> bytes{reinterpret_cast<const std::byte*>(prompt.data()), prompt.size()};
  const rq::GenerateSummary guided{"note_1",
                                   "{}",
                                   prompt.size(),
                                   1'536,
                                   0.0F,
                                   std::numeric_limits<std::uint64_t>::max(),
                                   SummaryPrecision::SelectiveFloat16,
                                   std::uint8_t{8}};
  EXPECT_EQ(written_then_read(guided, bytes), guided);
  const rq::GenerateSummary free{std::nullopt, std::nullopt, prompt.size(), 1, 1.0F, 0, SummaryPrecision::Float16,
                                 std::nullopt};
  EXPECT_EQ(written_then_read(free, bytes), free);
  const rq::GenerateSummary warm{std::nullopt, std::nullopt, prompt.size(), 700, 0.2F, 42, SummaryPrecision::Checkpoint,
                                 std::nullopt};
  EXPECT_EQ(written_then_read(warm, bytes), warm);
}

TEST(SharedRecords, SpeechRequestsReadBackAtTheirBounds) {
  const rq::AudioChunk chunk{limits::kMaxAudioChunkSamples, limits::kMaxAudioChunkBytes, SampleFormat::Float32};
  EXPECT_EQ(written_then_read(chunk, zeros(chunk.payload_bytes)), chunk);
  const rq::LiveAudio live{limits::kMaxAudioChunkSamples, 2 * limits::kMaxAudioChunkSamples, SampleFormat::Pcm16};
  EXPECT_EQ(written_then_read(live, zeros(live.payload_bytes)), live);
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
  const rq::DictationAudio dictated{start.generation, 3, 6, SampleFormat::Pcm16};
  EXPECT_EQ(written_then_read(dictated, zeros(6)), dictated);
}

TEST(SharedRecords, VoiceEmotionAndCaptureRequestsReadBackAtTheirBounds) {
  const std::string fingerprint(64, 'a');
  const rq::VoiceEmbed voices{"/v", fingerprint,
                              std::vector<std::uint64_t>(limits::kMaxVoiceSpans, limits::kMaxVoiceSpanSamples),
                              4 * limits::kMaxVoiceSpans * limits::kMaxVoiceSpanSamples};
  EXPECT_EQ(written_then_read(voices, zeros(voices.payload_bytes)), voices);
  const rq::VoiceDiarize diarize{
      "/d", "c", "p", "/v", ComputeUnits::CpuOnly, limits::kMaxEnrollmentSamples, 4 * limits::kMaxEnrollmentSamples};
  EXPECT_EQ(written_then_read(diarize, zeros(diarize.payload_bytes)), diarize);
  const rq::PlayEnrollmentClip clip{1, 4};
  EXPECT_EQ(written_then_read(clip, zeros(4)), clip);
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
  const rq::MonitorInput stop_monitoring{std::nullopt};
  EXPECT_EQ(written_then_read(stop_monitoring), stop_monitoring);
  const rq::CancelRequest cancel{"req-12"};
  EXPECT_EQ(written_then_read(cancel), cancel);
}

// A transcribeResult reply around `words`, each already encoded as the worker sends it.
std::string transcribe_result(const nlohmann::ordered_json& words) {
  nlohmann::ordered_json reply;
  reply["id"] = "t-1";
  reply["protocolVersion"] = limits::kProtocolVersion;
  reply["type"] = "transcribeResult";
  reply["vocabulary"] = {{"preparationMs", 0},     {"lookupMs", 0},        {"ctcMs", 0},
                         {"ctcLoadMs", 0},         {"scoringMs", 0},       {"tokenizerLoads", 0},
                         {"ctcModelLoads", 0},     {"ctcComputations", 0}, {"ctcAudioSeconds", 0},
                         {"ctcEncodedSeconds", 0}, {"ctcAudioFraction", 0}};
  reply["words"] = words;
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
    tokens.push_back({(k == 0 ? "\u2581" : "") + piece, 1, k * 7.2, (k + 1) * 7.2, 0.5F});
    run += piece;
  }
  auto words = nlohmann::ordered_json::array();
  std::string received;
  for (const auto& word : speech::recognition::wire_words(tokens)) {
    words.push_back(speech::recognition::encode(word));
    received += word.text;
  }
  EXPECT_GT(words.size(), 1U);
  EXPECT_EQ(received, run);
  EXPECT_EQ(desktop_verdict(transcribe_result(words)), "");

  // The same run as one word is what the desktop refuses.
  auto whole = nlohmann::ordered_json::array();
  whole.push_back({{"text", run}, {"start", 0.0}, {"end", 3'600.0}});
  EXPECT_EQ(desktop_verdict(transcribe_result(whole)), "a word timing is out of range");
}

}  // namespace
