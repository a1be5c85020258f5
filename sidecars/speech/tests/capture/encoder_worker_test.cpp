// The encoder role over real pipes: sessions, refusals and AAC that FFmpeg decodes back.
#include <gtest/gtest.h>

#include "audio_helpers.hpp"
#include "worker_process.hpp"

namespace speech::capture {
namespace {

using namespace speech::testing;
using nlohmann::json;

// Builds one encodeAudio request with the `utility` flag set. `samples` is whatever the caller
// claims and is not taken from the payload, so a test can send a count or a format that disagrees
// with the bytes.
Bytes encode_audio_request(const std::string& id, const Bytes& payload, std::int64_t samples, const std::string& format,
                           json extra = json::object()) {
  json header = {{"samples", samples}, {"sampleFormat", format}, {"utility", true}};
  // Merged last, so a key in `extra` replaces the default: r11 passes 1000 samples and then
  // overrides them with 999.
  header.update(extra);
  return request(id, "encodeAudio", header, payload);
}

// Drops the worker's own events, which carry the id "capture", and keeps the answers in the order
// they came. Tests can then index them by request: answers[0] belongs to the first request even
// when aacFrames events arrive in between.
std::vector<ResponseFrame> replies(const WorkerRun& run) {
  std::vector<ResponseFrame> out;
  for (const auto& f : run.frames)
    if (f.header["id"] != "capture") out.push_back(f);
  return out;
}

// Joins the payloads of the aacFrames events into one ADTS stream and sums their sample counts
// into `samples`. `last_total` is written only when such an event exists, so the caller must
// initialise it.
Bytes aac_stream(const WorkerRun& run, std::int64_t& samples, std::uint64_t& last_total) {
  Bytes stream;
  samples = 0;
  for (const auto& f : run.frames) {
    if (f.header["type"] != "aacFrames") continue;
    EXPECT_EQ(f.header["payloadBytes"], f.payload.size());
    // An AAC packet here holds 1024 samples, so an event carries whole packets, and the ADTS
    // headers counted in its payload must give the same number: 3 packets are 3072 samples.
    EXPECT_EQ(f.header["samples"].get<std::int64_t>() % 1024, 0);
    EXPECT_EQ(count_adts_frames(f.payload) * 1024, f.header["samples"].get<std::int64_t>());
    samples += f.header["samples"].get<std::int64_t>();
    // Assigned, not added: `frames` is the session's running total, and the caller compares its
    // last value with the sum of the single events.
    last_total = f.header["frames"].get<std::uint64_t>();
    stream.insert(stream.end(), f.payload.begin(), f.payload.end());
  }
  return stream;
}

TEST(EncoderWorker, ASessionEncodesWhatFfmpegDecodesBackAtTheRightLength) {
  struct Case {
    std::uint32_t rate;
    std::string format;
    std::size_t samples;
    std::uint64_t encoded;  // 48 kHz frames the encoder receives
  };
  // `encoded` is samples * 48000 / rate: 88200 at 44.1 kHz and 32000 at 16 kHz both become 96000.
  // The first case stays below one packet of 1024, so its audio comes out only if the end of the
  // session flushes a partly filled packet.
  const Case cases[] = {
      {48000, "pcm16", 1000, 1000},
      {48000, "float32", 96000, 96000},
      {44100, "float32", 88200, 96000},
      {16000, "pcm16", 32000, 96000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " " + c.format);
    auto samples = tone(c.rate, c.samples);
    Bytes payload = c.format == "pcm16" ? pcm16_payload(samples) : float_payload(samples);
    auto run = run_worker({"--encode"},
                          concat({request("b", "encodeBegin", {{"sampleRate", c.rate}}),
                                  encode_audio_request("a", payload, static_cast<std::int64_t>(c.samples), c.format),
                                  request("e", "encodeEnd")}));
    auto answers = replies(run);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].header["type"], "encodeReady");
    const auto delay = answers[0].header["encoderDelayFrames"].get<std::uint32_t>();
    EXPECT_GT(delay, 0u);
    EXPECT_EQ(answers[0].header["resamplerPaddingFrames"], 0);
    // The whole text is compared, which also pins the order of the keys.
    EXPECT_EQ(answers[1].text, R"({"id":"a","protocolVersion":30,"type":"encodeAccepted"})");
    EXPECT_EQ(answers[2].header["type"], "encodeFinished");
    EXPECT_EQ(answers[2].header["encodedPcmFrames"], c.encoded);

    std::int64_t aac_samples = 0;
    std::uint64_t last_total = 0;
    Bytes stream = aac_stream(run, aac_samples, last_total);
    EXPECT_EQ(static_cast<std::uint64_t>(aac_samples), last_total);
    // Priming plus the signal, rounded up to whole packets.
    EXPECT_GE(static_cast<std::uint64_t>(aac_samples), delay + c.encoded);
    // Allows less than two packets beyond the priming and the signal. Were the delay 1024, the
    // first case would need 2024 samples: 2048 and 3072 pass, 4096 does not.
    EXPECT_LT(static_cast<std::uint64_t>(aac_samples), delay + c.encoded + 2048);

    auto decoded = decode_aac(stream, "session-" + std::to_string(c.rate));
    EXPECT_EQ(decoded.size(), static_cast<std::size_t>(aac_samples));
    // The tone is there after the priming: its RMS is 0.5 / sqrt 2.
    if (c.encoded > 4096) {
      // Leaves out 512 frames at both ends, where the tone starts and stops. For the 1000-frame
      // case that window would end before it begins, hence the condition above.
      EXPECT_NEAR(rms(decoded, delay + 512, delay + c.encoded - 512), 0.3536, 0.05);
    }
  }
}

// One event per packet would cost the desktop a wake-up for every 21 ms of audio.
TEST(EncoderWorker, AWholeRequestsPacketsTravelInBatchesOfUpTo128) {
  // 256 packets of 1024 samples, and the largest request the worker takes: the next test has
  // 262145 samples refused.
  constexpr std::size_t kSamples = 262144;
  auto run = run_worker({"--encode"}, concat({request("b", "encodeBegin", {{"sampleRate", 48000}}),
                                              encode_audio_request("a", pcm16_payload(tone(48000, kSamples)),
                                                                   static_cast<std::int64_t>(kSamples), "pcm16"),
                                              request("e", "encodeEnd")}));
  // Packets sent before encodeAccepted come from the audio request itself; later ones are flushed
  // by encodeEnd and say nothing about how a request is batched.
  std::vector<std::int64_t> before_accepted;
  bool accepted = false;
  std::int64_t total = 0;
  for (const auto& f : run.frames) {
    if (f.header["type"] == "encodeAccepted") accepted = true;
    if (f.header["type"] != "aacFrames") continue;
    const std::int64_t packets = f.header["samples"].get<std::int64_t>() / 1024;
    EXPECT_LE(packets, 128);
    total += packets;
    if (!accepted) before_accepted.push_back(packets);
  }
  // The request's 256 packets (less the encoder's look-ahead) in two or three batches.
  ASSERT_FALSE(before_accepted.empty());
  EXPECT_LE(before_accepted.size(), 3u);
  EXPECT_EQ(before_accepted.front(), 128);
  // Counts the flushed packets too, so what the encoder held back during the request must have
  // come out by the end.
  EXPECT_GE(total, static_cast<std::int64_t>(kSamples / 1024));
}

TEST(EncoderWorker, BadRequestsAreRefusedAndTheSessionStaysOpen) {
  auto one = float_payload(tone(48000, 1000));
  // All requests go to one worker, so each answer depends on the state the earlier ones left. r1
  // to r5 come before a session exists: rates just outside 8000 to 192000, a rate sent as text,
  // then an end and audio with nothing begun. r6 opens the session. r7 to r13 are refused inside
  // it: a second begin, an end before any audio, one sample too many, 4000 bytes declared as 1000
  // pcm16 samples, 999 samples for 1000 floats, a NaN, and a request for the inputs. r14 to r16
  // then succeed.
  auto run = run_worker(
      {"--encode"},
      concat({request("r1", "encodeBegin", {{"sampleRate", 7999}}),
              request("r2", "encodeBegin", {{"sampleRate", 192001}}),
              request("r3", "encodeBegin", {{"sampleRate", "48000"}}), request("r4", "encodeEnd"),
              request("r5", "encodeAudio", {{"samples", 1000}, {"sampleFormat", "float32"}, {"utility", true}}, one),
              request("r6", "encodeBegin", {{"sampleRate", 48000}}),
              request("r7", "encodeBegin", {{"sampleRate", 48000}}), request("r8", "encodeEnd"),
              encode_audio_request("r9", pcm16_payload(std::vector<float>(262145)), 262145, "pcm16"),
              encode_audio_request("r10", one, 1000, "pcm16"),
              encode_audio_request("r11", one, 1000, "float32", {{"payloadBytes", 4000}, {"samples", 999}}),
              encode_audio_request("r12", float_payload({0.0f, std::nanf("")}), 2, "float32"),
              request("r13", "listInputs"), encode_audio_request("r14", one, 1000, "float32"),
              request("r15", "encodeEnd"), request("r16", "hello")}));
  // Entry i is the answer to r(i + 1); an empty code means the answer is not a failure. The rate
  // of the wrong JSON type, r3, has a different code from the rates out of range.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"captureFailure", "converterFailed"},
      {"captureFailure", "converterFailed"},
      {"captureFailure", "captureStopped"},
      {"captureFailure", "converterFailed"},
      {"captureFailure", "converterFailed"},
      {"encodeReady", ""},
      {"captureFailure", "converterFailed"},
      {"captureFailure", "converterFailed"},
      {"captureFailure", "converterFailed"},
      {"captureFailure", "converterFailed"},
      {"captureFailure", "converterFailed"},
      {"captureFailure", "converterFailed"},
      {"captureFailure", "converterFailed"},
      {"encodeAccepted", ""},
      {"encodeFinished", ""},
      {"captureHello", ""},
  };
  auto answers = replies(run);
  ASSERT_EQ(answers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(answers[i].header["id"], "r" + std::to_string(i + 1));
    EXPECT_EQ(answers[i].header["type"], expected[i].first);
    if (!expected[i].second.empty()) {
      EXPECT_EQ(answers[i].header["code"], expected[i].second);
    }
  }
  // The answer to r15. Only r14's 1000 samples are counted, so the refused chunks left nothing in
  // the encoder.
  EXPECT_EQ(answers[14].header["encodedPcmFrames"], 1000);
}

TEST(EncoderWorker, TheEdgeRatesAreAccepted) {
  for (std::uint32_t rate : {8000u, 192000u}) {
    SCOPED_TRACE(rate);
    auto run = run_worker({"--encode"}, request("b", "encodeBegin", {{"sampleRate", rate}}));
    // Counts the raw frames, not the filtered replies: opening a session that gets no audio must
    // not cause any event either.
    ASSERT_EQ(run.frames.size(), 1u);
    EXPECT_EQ(run.frames[0].header["type"], "encodeReady");
  }
}

TEST(EncoderWorker, AnAudioChunkWithoutItsFlagsEndsTheWorkerAfterTheFailure) {
  auto one = float_payload(tone(48000, 10));
  // Calls request() directly because encode_audio_request would add the `utility` flag whose
  // absence is tested.
  auto run =
      run_worker({"--encode"}, concat({request("b", "encodeBegin", {{"sampleRate", 48000}}),
                                       request("a", "encodeAudio", {{"samples", 10}, {"sampleFormat", "float32"}}, one),
                                       request("h", "hello")}));
  EXPECT_EQ(run.exit_status, 0);
  // encodeReady and the failure, but no answer to the hello that follows: the worker has stopped
  // reading, yet exits with status 0.
  ASSERT_EQ(run.frames.size(), 2u);
  EXPECT_EQ(run.frames[1].text, R"({"id":"a","protocolVersion":30,"type":"captureFailure","code":"converterFailed"})");
}

TEST(EncoderWorker, ShutdownDropsTheEncoderButLeavesTheSessionOpen) {
  auto one = float_payload(tone(48000, 2048));
  auto run = run_worker({"--encode"}, concat({request("b", "encodeBegin", {{"sampleRate", 48000}}),
                                              request("s", "shutdown"), encode_audio_request("a", one, 2048, "float32"),
                                              request("b2", "encodeBegin", {{"sampleRate", 48000}})}));
  auto answers = replies(run);
  // Four answers show that the worker goes on reading after shutdown. The audio fails because the
  // encoder is gone, the second begin because the session still counts as open.
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[1].text, R"({"id":"s","protocolVersion":30,"type":"shutdown"})");
  EXPECT_EQ(answers[2].header["code"], "converterFailed");
  EXPECT_EQ(answers[3].header["code"], "converterFailed");
}

}  // namespace
}  // namespace speech::capture
