/*
 * Checks the bytes that frame writing puts on a pipe and the JSON text of reply bodies. A test
 * starts a reader thread on the pipe, sends through a FrameWriter, then closes the write end and
 * splits or walks the collected bytes. Draining has to start before the sends and finish has to
 * follow the last one, because closing the write end is what tells the reader to stop. Size and
 * number limits are tested on the header encoder first and then through the writer.
 */
#include "frames/frame_writer.hpp"

#include <array>
#include <cmath>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "frames.hpp"

namespace speech::frames {
namespace {

using testing::Bytes;

// Everything written to the pipe's write end, read after the writer is done.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int write_end() const { return fds_[1]; }
  // Drains on a thread so large frames cannot block the writer.
  void start_draining() {
    drain_ = std::thread([this] {
      std::uint8_t buf[65536];
      for (;;) {
        long n = ::read(fds_[0], buf, sizeof buf);
        // Zero means the write end is closed and the pipe is empty; a negative result is a read
        // error and ends the loop too.
        if (n <= 0) break;
        bytes_.insert(bytes_.end(), buf, buf + n);
      }
    });
  }
  Bytes finish() {
    ::close(fds_[1]);
    // Closing comes before the join, since the reader would otherwise wait for more input forever.
    // The -1 keeps the destructor from closing the same descriptor number twice. After the join no
    // other thread touches bytes_, so it can be read without a lock.
    fds_[1] = -1;
    drain_.join();
    return bytes_;
  }

 private:
  int fds_[2]{-1, -1};
  std::thread drain_;
  Bytes bytes_;
};

TEST(FrameWriter, WritesHeaderKeysFirstAndBodyKeysBeside) {
  Pipe pipe;
  pipe.start_draining();
  FrameWriter writer(pipe.write_end());
  ASSERT_TRUE(writer.send("req-1", talvorin::protocol::response::SummaryError{LanguageModelFailure::MemoryLimit}));
  ASSERT_TRUE(writer.send(ResponseType::ChatWarmCancelled, "req-2"));
  writer.send_progress("req-3", EngineStage::LoadingAsr, std::nullopt);
  writer.send_progress("req-3", EngineStage::Transcribing, 0.25);
  auto frames = testing::split_frames(pipe.finish());
  ASSERT_EQ(frames.size(), 4u);
  // Whole strings are compared, so the order of the keys is checked along with their values.
  EXPECT_EQ(frames[0].text, R"({"id":"req-1","protocolVersion":30,"type":"summaryError","code":"memoryLimit"})");
  EXPECT_EQ(frames[1].text, R"({"id":"req-2","protocolVersion":30,"type":"chatWarmCancelled"})");
  // With no fraction the completedFraction key is left out, not written as null.
  EXPECT_EQ(frames[2].text, R"({"id":"req-3","protocolVersion":30,"type":"progress","stage":"loading_asr"})");
  EXPECT_EQ(frames[3].header["completedFraction"], 0.25);
}

// The bodies the desktop reads, byte for byte: the microphone lists (monitors only when there is
// no microphone), the emotion model's preparation and its logits.
TEST(ReplyRecords, BodiesKeepTheirBytes) {
  using talvorin::protocol::Microphone;
  // 28 floats, of which only the first and last are non-zero. The expected text shows 0.1F widened
  // to double, which prints as 0.10000000149011612.
  std::array<float, 28> row{};
  row[0] = 0.1F;
  row[27] = -3.5F;
  const struct {
    const char* name;
    Body body;
    std::string_view bytes;
  } cases[] = {
      {"inputs",
       body_of(response::InputDevices{{{"alsa:1", "USB Mic", true}, {"alsa:2", "Built-in", false}},
                                      {{"out.monitor", "Monitor", false}}}),
       R"({"inputs":[{"id":"alsa:1","name":"USB Mic","isDefault":true},{"id":"alsa:2","name":"Built-in","isDefault":false}]})"},
      {"monitors", body_of(response::InputDevices{{}, {{"out.monitor", "Monitor", false}}}),
       R"({"inputs":[],"monitors":[{"id":"out.monitor","name":"Monitor","isDefault":false}]})"},
      {"nothing", body_of(response::InputDevices{}), R"({"inputs":[],"monitors":[]})"},
      {"preparation", body_of(response::EmotionPrepared{{1'500, 200, 30, "cpuAndGPU", "gpu:all"}}),
       R"({"compileMs":1500,"loadMs":200,"warmupMs":30,"computeUnits":"cpuAndGPU","devicePlan":"gpu:all"})"},
      {"logits", body_of(response::EmotionResult{{row}}),
       R"({"logits":[[0.10000000149011612,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,)"
       R"(0.0,0.0,0.0,0.0,0.0,0.0,-3.5]]})"},
      {"no logits", body_of(response::EmotionResult{}), R"({"logits":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.body.dump(), c.bytes) << c.name;
}

TEST(FrameWriter, RefusesHeadersAboveSixteenMiBAndNonFiniteNumbers) {
  // {"id":"","protocolVersion":30,"type":"level","s":"..."} around a string of the remaining size.
  const std::string frame_keys = R"({"id":"","protocolVersion":30,"type":"level","s":""})";
  // frame_keys already counts the empty quotes, so this many x characters, which need no escaping,
  // bring the header to exactly the limit. One more x must tip it over.
  const std::string exact(kMaxResponseHeaderBytes - frame_keys.size(), 'x');
  EXPECT_TRUE(encode_response_header(ResponseType::Level, "", Body{{"s", exact}}));
  auto over = encode_response_header(ResponseType::Level, "", Body{{"s", exact + "x"}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().description(), "The response is larger than the protocol allows.");
  // The bad number sits inside an array here and inside an object on the next line, so a check of
  // top-level values alone would miss both. The JSON library would otherwise write them as null.
  EXPECT_FALSE(encode_response_header(ResponseType::Level, "", Body{{"n", {1.0, std::nan("")}}}));
  EXPECT_FALSE(encode_response_header(ResponseType::Level, "", Body{{"n", {{"x", INFINITY}}}}));

  Pipe pipe;
  pipe.start_draining();
  FrameWriter writer(pipe.write_end());
  EXPECT_FALSE(writer.send(ResponseType::Level, "", Body{{"s", exact + "x"}}));
  // The refusal has to come before the first byte: a partial frame would leave the reader out of
  // step.
  EXPECT_TRUE(pipe.finish().empty());
}

TEST(FrameWriter, FramesFromManyThreadsNeverInterleave) {
  Pipe pipe;
  pipe.start_draining();
  FrameWriter writer(pipe.write_end());
  // 200 frames with 100,000 payload bytes each. That is far more than a pipe writes atomically, so
  // only ordering between the senders keeps the frames whole.
  constexpr int kThreads = 4, kFrames = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // The payload repeats the thread's index and the id carries the same number, so a byte from
      // another thread's frame shows up as a mismatch.
      const Bytes payload(100000, static_cast<std::uint8_t>(t));
      for (int i = 0; i < kFrames; ++i)
        ASSERT_TRUE(writer.send(ResponseType::VoiceEmbedded, std::to_string(t), Body{{"payloadBytes", payload.size()}},
                                payload));
    });
  for (auto& t : threads) t.join();
  const Bytes out = pipe.finish();
  std::size_t at = 0;
  int frames = 0;
  while (at < out.size()) {
    // The header length is four bytes, lowest first: 2C 01 00 00 reads as 300. The top byte is
    // widened to unsigned before the shift so that it cannot land in the sign bit of an int.
    std::uint32_t n = out[at] | out[at + 1] << 8 | out[at + 2] << 16 | std::uint32_t{out[at + 3]} << 24;
    auto header =
        nlohmann::json::parse(out.begin() + static_cast<long>(at + 4), out.begin() + static_cast<long>(at + 4 + n));
    const auto owner = static_cast<std::uint8_t>(std::stoi(header["id"].get<std::string>()));
    const std::size_t size = header["payloadBytes"];
    at += 4 + n;
    // Stops the test before the loop below reads past the collected bytes.
    ASSERT_LE(at + size, out.size());
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(out[at + i], owner);
    at += size;
    ++frames;
  }
  EXPECT_EQ(frames, kThreads * kFrames);
}

}  // namespace
}  // namespace speech::frames
