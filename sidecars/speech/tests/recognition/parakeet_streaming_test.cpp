// Live recognition over the Parakeet window decoder on a tiny random-weight model: the windowed
// recogniser's output is the same however the audio is split, every window it decodes fits the
// streaming geometry, and every time lies inside the audio.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "parakeet_test_model.hpp"
#include "recognition/parakeet_recognizer.hpp"
#include "streaming/dictation_engine.hpp"
#include "streaming/streaming_recognizer.hpp"

namespace speech::recognition {
namespace {

namespace fs = std::filesystem;

// Passes windows through and keeps their lengths.
class RecordingDecoder final : public WindowDecoder {
 public:
  explicit RecordingDecoder(std::shared_ptr<WindowDecoder> inner) : inner_(std::move(inner)) {}
  int samples_per_frame() const override { return inner_->samples_per_frame(); }
  frames::Result<std::vector<WindowToken>> decode(std::span<const float> window, std::stop_token cancel) override {
    lengths.push_back(window.size());
    return inner_->decode(window, cancel);
  }
  std::vector<std::size_t> lengths;

 private:
  std::shared_ptr<WindowDecoder> inner_;
};

std::vector<float> voice_like_audio(std::size_t samples) {
  std::mt19937 random(9);
  std::normal_distribution<float> noise(0.0F, 0.05F);
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = double(i) / kSpeechSampleRate;
    const double envelope = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
    out[i] =
        std::clamp(float(envelope * 0.4 * std::sin(2.0 * std::numbers::pi * 180.0 * t)) + noise(random), -1.0F, 1.0F);
  }
  return out;
}

TEST(ParakeetStreaming, WindowedRecognitionIsAppendOnlyOnTheTinyModel) {
  const fs::path dir = fs::temp_directory_path() / ("talvorin-parakeet-streaming-" + std::to_string(::getpid()));
  const fs::path file = dir / kParakeetModelFile;
  testing::write_parakeet_model(file, testing::tiny_parakeet_shape());
  // One thread: ggml's threads wait for each other on every small decoder step, which a busy
  // machine turns into minutes; what the windows give does not depend on the thread count.
  auto models = load_parakeet_file(file, {.threads = 1, .voice_activity = nullptr});
  ASSERT_TRUE(models) << models.error().description();
  auto window_decoder = (*models)->window_decoder();
  ASSERT_TRUE(window_decoder) << window_decoder.error().description();
  ASSERT_EQ((*window_decoder)->samples_per_frame(), 1'280);

  constexpr std::size_t kSamples = 8 * 16'000 + 321;
  const std::vector<float> audio = voice_like_audio(kSamples);
  std::vector<std::vector<TokenTiming>> runs;
  for (const std::size_t batch : {kSamples, std::size_t{4'000}}) {
    SCOPED_TRACE(batch);
    auto recording = std::make_shared<RecordingDecoder>(*window_decoder);
    streaming::StreamingRecognizer recognizer(recording);
    std::vector<TokenTiming> tokens;
    for (std::size_t at = 0; at < kSamples; at += batch) {
      ASSERT_TRUE(recognizer.append(std::span(audio).subspan(at, std::min(batch, kSamples - at))));
      ASSERT_TRUE(recognizer.process({}));
      for (TokenTiming& t : recognizer.take_new_tokens()) tokens.push_back(std::move(t));
    }
    ASSERT_TRUE(recognizer.finish({}));
    for (TokenTiming& t : recognizer.take_new_tokens()) tokens.push_back(std::move(t));

    for (const std::size_t length : recording->lengths) {
      EXPECT_EQ(length % 1'280, 0U);
      EXPECT_LE(length, 96U * 1'280U);
    }
    for (const TokenTiming& t : tokens) {
      EXPECT_GE(t.start, 0.0);
      EXPECT_LE(t.start, t.end);
      EXPECT_LE(t.end, double(kSamples) / kSpeechSampleRate);
    }
    runs.push_back(std::move(tokens));
  }
  // Random weights still emit tokens; an empty run would prove nothing.
  EXPECT_FALSE(runs[0].empty());
  for (std::size_t r = 1; r < runs.size(); ++r) {
    ASSERT_EQ(runs[r].size(), runs[0].size());
    for (std::size_t i = 0; i < runs[0].size(); ++i) {
      EXPECT_EQ(runs[r][i].text, runs[0][i].text);
      EXPECT_EQ(runs[r][i].start, runs[0][i].start);
      EXPECT_EQ(runs[r][i].end, runs[0][i].end);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A dictation run on the tiny model: events only ever concern the open segment, a final one
// closes it for good, and the segments come out the same however the audio is batched.
TEST(ParakeetStreaming, DictationSegmentsKeepTheirOrderOnTheTinyModel) {
  const fs::path dir = fs::temp_directory_path() / ("talvorin-parakeet-dictation-" + std::to_string(::getpid()));
  const fs::path file = dir / kParakeetModelFile;
  testing::write_parakeet_model(file, testing::tiny_parakeet_shape());
  // One thread: ggml's threads wait for each other on every small decoder step, which a busy
  // machine turns into minutes; what the windows give does not depend on the thread count.
  auto models = load_parakeet_file(file, {.threads = 1, .voice_activity = nullptr});
  ASSERT_TRUE(models) << models.error().description();
  auto window_decoder = (*models)->window_decoder();
  ASSERT_TRUE(window_decoder) << window_decoder.error().description();

  // Two phrases with a flush between them, then the stop.
  constexpr std::size_t kFirst = 3 * 16'000 + 77, kSecond = 2 * 16'000 + 500;
  const std::vector<float> audio = voice_like_audio(kFirst + kSecond);
  const std::string generation = "6f1c2b0e-8d3a-4c5b-9e7f-0a1b2c3d4e5f";
  std::vector<std::vector<frames::DictationDelta>> finals;
  for (const std::size_t batch : {std::size_t{100'000}, std::size_t{7'001}}) {
    SCOPED_TRACE(batch);
    auto engine = streaming::DictationEngine::begin(std::make_shared<streaming::StreamingRecognizer>(*window_decoder),
                                                    generation, 4'096, false);
    ASSERT_TRUE(engine);
    std::uint32_t open = 0;
    std::vector<frames::DictationDelta> closed;
    auto take = [&](const frames::Result<streaming::DictationUpdate>& update) {
      ASSERT_TRUE(update) << update.error().description();
      for (const frames::DictationDelta& event : update->events) {
        EXPECT_EQ(event.segment, open);
        if (event.kind == frames::DictationTextKind::Final) {
          closed.push_back(event);
          ++open;
        }
      }
    };
    auto feed = [&](std::size_t from, std::size_t count) {
      for (std::size_t at = from; at < from + count; at += batch) {
        const std::size_t n = std::min(batch, from + count - at);
        const auto bytes = std::as_bytes(std::span(audio).subspan(at, n));
        const std::span payload(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        take((*engine)->append(generation, payload, static_cast<std::int64_t>(n), frames::SampleFormat::Float32));
      }
    };
    feed(0, kFirst);
    take((*engine)->flush_segment(generation));
    feed(kFirst, kSecond);
    auto stopped = (*engine)->finish(generation);
    take(stopped);
    EXPECT_TRUE(stopped->stopped);
    finals.push_back(std::move(closed));
  }
  // Random weights still emit words; no segment at all would prove nothing.
  EXPECT_FALSE(finals[0].empty());
  EXPECT_EQ(finals[1], finals[0]);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace speech::recognition
