// Frames over real pipes: the write order, the read bounds, early end of stream and the
// awaiting loop that matches replies to one request.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "ondevice/worker_codec/pipe_pair.hpp"
#include "ondevice/worker_codec/frame_io.hpp"

namespace talvorin::ondevice::worker_codec {
namespace {

using testing::frame;
using testing::PipePair;

// The body is raw JSON members without the leading comma, and nothing is escaped. For example,
// reply("req-1", "liveReady") gives {"id":"req-1","protocolVersion":30,"type":"liveReady"}.
std::string reply(std::string_view id, std::string_view type, std::string_view body = "") {
  return R"({"id":")" + std::string(id) + R"(","protocolVersion":30,"type":")" + std::string(type) + "\"" +
         (body.empty() ? "" : "," + std::string(body)) + "}";
}

TEST(WriteRequest, WritesTheHeaderThenThePayload) {
  PipePair pipe;
  FdWriter writer(pipe.write_fd);
  // Three 16-bit samples make six bytes, which agrees with the 3 and 6 announced in the request
  // below.
  const std::vector<std::byte> payload = encode_pcm16(std::vector<std::int16_t>{1, -2, 3});
  ASSERT_TRUE(write_request(writer, "req-4", request::AudioChunk{3, 6, SampleFormat::Pcm16}, payload));
  const std::string header =
      R"({"id":"req-4","protocolVersion":30,"type":"audioChunk","samples":3,"payloadBytes":6,"sampleFormat":"pcm16"})";
  // Drains the whole pipe, so stray bytes after the payload would fail the comparison too.
  EXPECT_EQ(pipe.drain(), frame(header, payload));
}

TEST(WriteRequest, AFailedCheckWritesNothingAndLeavesThePipeUsable) {
  PipePair pipe;
  FdWriter writer(pipe.write_fd);
  // Ten bytes against the six announced, so the payload check refuses the request.
  const std::vector<std::byte> payload(10);
  auto written = write_request(writer, "req-5", request::AudioChunk{3, 6, SampleFormat::Pcm16}, payload);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "audio payload out of bounds");
  auto too_large = write_request(writer, "req-5", request::StartCapture{std::string(70'000, 'x')});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "request header too large");
  // Both refusals must come before the first byte is written. Even a lone length prefix would
  // shift the next frame and make the stream unreadable, which the shutdown request sent through
  // the same writer would reveal.
  EXPECT_TRUE(pipe.drain().empty());
  ASSERT_TRUE(write_request(writer, "req-6", request::Shutdown{}));
  EXPECT_EQ(pipe.drain(), frame(R"({"id":"req-6","protocolVersion":30,"type":"shutdown"})"));
}

TEST(WriteRequest, AClosedPipeIsAnIoError) {
  PipePair pipe;
  pipe.close_read();
  // By default, writing to a pipe without a reader raises SIGPIPE and ends the process. Ignored,
  // the write fails with EPIPE and can be reported. The setting applies to the whole test process
  // and is not restored.
  std::signal(SIGPIPE, SIG_IGN);
  FdWriter writer(pipe.write_fd);
  auto written = write_request(writer, "req-1", request::Hello{});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is_io());
  EXPECT_EQ(written.error().io_error(), std::errc::broken_pipe);
}

// A length prefix with no header behind it. The write end stays open in the tests that use it, so
// a reader that accepted the length would wait for the header instead of returning an error.
std::vector<std::byte> length_only(std::uint32_t length) {
  std::vector<std::byte> out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((length >> (8 * i)) & 0xFF));
  return out;
}

TEST(ReadResponse, HeaderLengthIsBoundedBeforeAnythingIsAllocated) {
  // Zero, one byte more than 16 MiB, and the largest value the prefix can carry.
  for (const std::uint32_t length : {0u, 16'777'217u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    PipePair pipe;
    ASSERT_TRUE(pipe.put(length_only(length)));
    FdReader reader(pipe.read_fd);
    auto read = read_response(reader);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "response length out of bounds");
  }
  // The capture channel's reader uses the same routine with its smaller bound.
  PipePair pipe;
  // One more than 64 KiB, but well within the general response bound, so this refusal can only
  // come from the limit passed in.
  ASSERT_TRUE(pipe.put(length_only(65'537)));
  FdReader reader(pipe.read_fd);
  auto read = read_bounded_response(reader, kMaxCaptureHeaderBytes);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "response length out of bounds");
}

TEST(ReadResponse, AHeaderOfExactlySixteenMebibytesIsRead) {
  // The closing brace that reply() adds lands inside the open "pad" string and becomes its first
  // character. The next line fills up with p and ends string and object, with 2 bytes set aside
  // for those last two characters.
  std::string header = reply("req-2", "shutdown", R"("pad":")");
  header += std::string(kMaxResponseHeaderBytes - header.size() - 2, 'p') + "\"}";
  ASSERT_EQ(header.size(), kMaxResponseHeaderBytes);
  PipePair pipe;
  // The frame is far larger than a pipe buffer, so put() blocks until someone reads. Writing it on
  // the reading thread would deadlock.
  std::thread worker([&] {
    pipe.put(frame(header));
    pipe.close_write();
  });
  FdReader reader(pipe.read_fd);
  auto read = read_response(reader);
  // Joined before the assertions, because an early return with a joinable thread would terminate
  // the process.
  worker.join();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(std::holds_alternative<response::Shutdown>(read->message));
}

TEST(ReadResponse, EndOfStreamMidFrameIsAnEarlyEof) {
  const std::vector<std::byte> whole = frame(reply("req-1", "liveReady"));
  // The cuts fall before any byte, inside the four-byte length, and six bytes into the header.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{2}, std::size_t{10}}) {
    SCOPED_TRACE(cut);
    PipePair pipe;
    ASSERT_TRUE(pipe.put(std::span(whole).first(cut)));
    // Without this the reader would wait for more bytes instead of seeing the end of the stream.
    pipe.close_write();
    FdReader reader(pipe.read_fd);
    auto read = read_response(reader);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is_io());
    EXPECT_TRUE(read.error().is_unexpected_eof());
    EXPECT_EQ(read.error().message(), "early eof");
  }
}

TEST(ReadResponse, AShortPayloadFailsAtTheFrameLevel) {
  PipePair pipe;
  const std::string pdf = "%PDF-1.7 truncated";
  // Only 18 bytes, while the header announces 4096. The header itself is valid and is read
  // successfully; the shortage appears only when the payload is read.
  ASSERT_TRUE(pipe.put(frame(reply("document", "pdfDocument", R"("payloadBytes":4096,"pages":1)"),
                             std::as_bytes(std::span(pdf.data(), pdf.size())))));
  pipe.close_write();
  FdReader reader(pipe.read_fd);
  auto header = read_response(reader);
  ASSERT_TRUE(header);
  const auto announced = announced_payload_bytes(header->message);
  ASSERT_EQ(announced, 4096u);
  auto payload = read_payload(reader, *announced);
  ASSERT_FALSE(payload);
  EXPECT_TRUE(payload.error().is_unexpected_eof());
}

// One of want_type and want_error is filled in each case, and an empty want_error selects the
// success branch.
struct AwaitCase {
  const char* name;
  std::vector<std::string> frames;
  std::string_view want_type;   // the reply returned, or empty
  std::string_view want_error;  // the failure, or empty
  std::vector<EngineProgress> want_progress;
};

TEST(AwaitResponse, MatchesTheReplyToTheAwaitedRequest) {
  // An error with an empty id ends the wait as a reply, but progress with an empty id does not
  // belong to the request and fails it. Progress without completedFraction arrives as nullopt, and
  // a fraction of 2 is refused.
  const std::vector<AwaitCase> cases = {
      {"error with empty id answers", {reply("", "error", R"("message":"worker failed")")}, "error", "", {}},
      {"error for another request",
       {reply("req-6", "error", R"("message":"x")")},
       "",
       "response for another request",
       {}},
      {"progress with empty id",
       {reply("", "progress", R"("stage":"warmup")")},
       "",
       "response for another request",
       {}},
      {"error for the request is a reply", {reply("req-7", "error", R"("message":"x")")}, "error", "", {}},
      {"progress then reply",
       {reply("req-7", "progress", R"("stage":"loading_asr")"),
        reply("req-7", "progress", R"("stage":"transcribing","completedFraction":0.5)"),
        reply(
            "req-7", "transcribeResult",
            R"("vocabulary":{"preparationMs":0,"lookupMs":0,"ctcMs":0,"ctcLoadMs":0,"scoringMs":0,"tokenizerLoads":0,"ctcModelLoads":0,"ctcComputations":0,"ctcAudioSeconds":0,"ctcEncodedSeconds":0,"ctcAudioFraction":0},"words":[],"speakerTurns":[],"asrMs":0,"diarizeMs":0,"computeUnits":"cpuOnly")")},
       "transcribeResult",
       "",
       {{EngineStage::LoadingAsr, std::nullopt}, {EngineStage::Transcribing, 0.5}}},
      {"refused frame fails the wait",
       {reply("req-7", "progress", R"("stage":"warmup","completedFraction":2)")},
       "",
       "inference progress out of bounds",
       {}},
  };
  for (const AwaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    PipePair pipe;
    // The write end stays open, so the wait has to return on the reply itself and not on the end
    // of the stream.
    for (const std::string& f : c.frames) ASSERT_TRUE(pipe.put(frame(f)));
    FdReader reader(pipe.read_fd);
    std::vector<EngineProgress> seen;
    auto got = await_response_with_progress(reader, "req-7", [&](const EngineProgress& p) { seen.push_back(p); });
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(response_tag(*got), c.want_type);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
    }
    // Checked for failures as well: a refused progress frame must not reach the callback.
    EXPECT_EQ(seen, c.want_progress);
  }
}

TEST(AwaitResponse, StageCallbackGetsOnlyStages) {
  PipePair pipe;
  ASSERT_TRUE(pipe.put(frame(reply("req-2", "progress", R"("stage":"diarizing","completedFraction":0.1)"))));
  ASSERT_TRUE(pipe.put(frame(reply("req-2", "progress", R"("stage":"warmup")"))));
  ASSERT_TRUE(pipe.put(frame(reply("req-2", "liveReady"))));
  FdReader reader(pipe.read_fd);
  std::vector<EngineStage> stages;
  auto got = await_response(reader, "req-2", [&](EngineStage s) { stages.push_back(s); });
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<response::LiveReady>(*got));
  // The fraction 0.1 on the first frame is dropped, the stages keep their order, and the final
  // reply is not passed to the callback.
  EXPECT_EQ(stages, (std::vector<EngineStage>{EngineStage::Diarizing, EngineStage::Warmup}));
}

}  // namespace
}  // namespace talvorin::ondevice::worker_codec
