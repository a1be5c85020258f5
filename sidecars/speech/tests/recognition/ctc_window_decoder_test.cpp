// Live drafts on the vocabulary model: greedy reading of CTC rows into timed tokens, the window
// decoder on a random-weight file under the streaming recogniser, and the one shared read of the
// file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <random>
#include <string>

#include "ctc_test_model.hpp"
#include "recognition/ctc_keyword_model.hpp"
#include "recognition/ctc_window_decoder.hpp"
#include "streaming/streaming_recognizer.hpp"

namespace speech::recognition {
namespace {

namespace fs = std::filesystem;

struct Expected {
  // The text is empty for a piece that is not written out, yet its token is still expected in the
  // list.
  std::string text;
  int frame;
  double start, end;
  float confidence;
};

TEST(GreedyCtcTokens, ARunIsOneTokenABlankSeparatesRepeatsAndControlPiecesCarryNoText) {
  // A piece's index is its class number, and the blank is the class just past the last piece, here
  // 3. The false flag on "<unk>" goes with the empty text expected of class 0 below.
  const std::vector<ctc::Piece> pieces = {{"<unk>", 0, false}, {"\u2581a", -1, true}, {"b", -2, true}};
  constexpr int kBlank = 3;
  struct Case {
    const char* name;
    std::vector<int> best;  // the likeliest class per frame
    double audio_seconds;
    std::vector<Expected> tokens;
  };
  // In the first case class 1 wins frames 1 and 2, so its token starts at 1 * 0.08 = 0.08 and ends
  // where frame 3 begins, at 0.24. The blank at frame 3 makes frame 4 a second token, while class
  // 2 at frame 5 needs no blank before it and ends at 7 * 0.08 = 0.56. In the last case two frames
  // would end at 0.16, past the 0.1 seconds of audio.
  const Case cases[] = {
      {"runs, a repeat after a blank, a change without one",
       {kBlank, 1, 1, kBlank, 1, 2, 2},
       10.0,
       {{"\u2581a", 1, 0.08, 0.24, 0.9F}, {"\u2581a", 4, 0.32, 0.40, 0.9F}, {"b", 5, 0.40, 0.56, 0.9F}}},
      {"only blanks", {kBlank, kBlank}, 10.0, {}},
      {"a control piece", {0}, 10.0, {{"", 0, 0.0, 0.08, 0.9F}}},
      {"times clamped to the audio", {1, 1}, 0.1, {{"\u2581a", 0, 0.0, 0.1, 0.9F}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The winner at probability 0.9, the rest sharing what is left.
    std::vector<float> rows;
    // Rows lie end to end, four log-probabilities to a frame. The three losers share 0.1, so each
    // row sums to one and the expected confidence is the winner's 0.9.
    for (int best : c.best)
      for (int k = 0; k <= kBlank; ++k) rows.push_back(std::log(k == best ? 0.9F : 0.1F / kBlank));
    const auto tokens = ctc::greedy_tokens(rows, std::ssize(c.best), pieces, 0.08, c.audio_seconds);
    // The loop indexes both lists with one counter, so a difference in length has to end the test
    // here.
    ASSERT_EQ(tokens.size(), c.tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      EXPECT_EQ(tokens[i].token.text, c.tokens[i].text) << i;
      EXPECT_EQ(tokens[i].frame, c.tokens[i].frame) << i;
      EXPECT_NEAR(tokens[i].token.start, c.tokens[i].start, 1e-9) << i;
      EXPECT_NEAR(tokens[i].token.end, c.tokens[i].end, 1e-9) << i;
      EXPECT_NEAR(tokens[i].token.confidence, c.tokens[i].confidence, 1e-5) << i;
    }
  }
}

// Each test gets a newly written model and removes it afterwards, so a test may replace the file
// without touching the next. The process id keeps test processes running side by side out of each
// other's folder.
class CtcWindowDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("talvorin-ctc-live-" + std::to_string(::getpid()));
    testing::write_ctc_model(dir_ / std::string(ctc::kCtcModelFile), testing::tiny_ctc_shape());
    paths_.ctc_dir = dir_.string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  frames::ModelPaths paths_;
};

// A steady tone whose loudness swells and fades, with noise on top. The seed is fixed, so the same
// length gives the same samples on each call.
std::vector<float> noisy_tone(std::size_t n) {
  std::mt19937 random(5);
  std::normal_distribution<float> d(0.0F, 0.05F);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = 0.3F * static_cast<float>(std::sin(0.03 * double(i)) * std::sin(0.0004 * double(i))) + d(random);
  return out;
}

TEST_F(CtcWindowDecoderTest, AWindowGivesTokensInsideItsFramesTheSameEachTime) {
  ctc::SharedModelFile files;
  auto decoder = ctc::load_ctc_window_decoder(paths_, 1, files);
  ASSERT_TRUE(decoder) << decoder.error().description();
  ASSERT_EQ((*decoder)->samples_per_frame(), 1'280);
  // 46 frames of 1,280 samples are 46 * 0.08 = 3.68 seconds, the limit for token ends below.
  const auto window = noisy_tone(46 * 1'280);
  const auto tokens = (*decoder)->decode(window, {});
  ASSERT_TRUE(tokens) << tokens.error().description();
  ASSERT_FALSE(tokens->empty());
  const auto frames = ctc::ctc_frame_count(std::ssize(window), testing::tiny_ctc_shape().settings);
  // Starting at -1 lets a token sit on frame 0, while the strict comparison forbids two tokens on
  // one frame.
  int last_frame = -1;
  for (const auto& t : *tokens) {
    EXPECT_GT(t.frame, last_frame);
    EXPECT_LT(t.frame, frames);
    EXPECT_LE(0.0, t.token.start);
    EXPECT_LE(t.token.start, t.token.end);
    EXPECT_LE(t.token.end, 46 * 0.08 + 1e-9);
    EXPECT_TRUE(t.token.confidence > 0.0F && t.token.confidence <= 1.0F);
    last_frame = t.frame;
  }
  // The same decoder takes the same window again, so anything carried over from the first call
  // would show as a difference.
  const auto again = (*decoder)->decode(window, {});
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), tokens->size());
  for (std::size_t i = 0; i < tokens->size(); ++i) {
    EXPECT_EQ((*again)[i].token.id, (*tokens)[i].token.id);
    EXPECT_EQ((*again)[i].frame, (*tokens)[i].frame);
  }
  EXPECT_TRUE((*decoder)->decode({}, {})->empty());
  std::stop_source stop;
  // The stop is requested before the call, so the outcome does not depend on timing: a
  // cancellation failure, not an empty list.
  stop.request_stop();
  const auto cancelled = (*decoder)->decode(window, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), frames::Failure::cancellation());
}

TEST_F(CtcWindowDecoderTest, TheStreamingRecognizerOnItHandsOutTokensInOrderWithinTheAudio) {
  ctc::SharedModelFile files;
  auto decoder = ctc::load_ctc_window_decoder(paths_, 1, files);
  ASSERT_TRUE(decoder) << decoder.error().description();
  streaming::StreamingRecognizer recognizer(*decoder, streaming::kLiveGeometry);
  // The extra 333 samples make the last of the fifteen pieces shorter than 8,000, which is why the
  // piece length below is capped.
  const auto audio = noisy_tone(7 * 16'000 + 333);
  std::vector<TokenTiming> tokens;
  for (std::size_t at = 0; at < audio.size(); at += 8'000) {
    ASSERT_TRUE(recognizer.append(std::span(audio).subspan(at, std::min<std::size_t>(8'000, audio.size() - at))));
    ASSERT_TRUE(recognizer.process({}));
    for (auto& t : recognizer.take_new_tokens()) tokens.push_back(std::move(t));
  }
  // Finishing can release further tokens, so they are taken once more afterwards.
  ASSERT_TRUE(recognizer.finish({}));
  for (auto& t : recognizer.take_new_tokens()) tokens.push_back(std::move(t));
  ASSERT_FALSE(tokens.empty());
  double last = 0;
  for (const auto& t : tokens) {
    // Only starts are ordered: equal starts pass, and a token may end after the next one begins.
    EXPECT_GE(t.start, last);
    EXPECT_LE(t.end, static_cast<double>(audio.size()) / kSpeechSampleRate);
    last = t.start;
  }
}

TEST_F(CtcWindowDecoderTest, TheFileIsReadOnceWhileHeldAndAMissingOneIsNotInstalled) {
  ctc::SharedModelFile files;
  const auto file = dir_ / std::string(ctc::kCtcModelFile);
  auto first = files.read(file);
  ASSERT_TRUE(first);
  auto decoder = ctc::load_ctc_window_decoder(paths_, 1, files);
  auto keywords = ctc::load_ctc_keyword_model(paths_, 1, &files);
  ASSERT_TRUE(decoder && keywords);
  // The handle from this second read is a temporary, gone at the end of the statement, so it does
  // not hold the file through the resets below.
  EXPECT_EQ(first->get(), files.read(file)->get());
  // Let go of, the file is read again: a replaced file is seen.
  first->reset();
  // The decoder and the keyword model share the loaded file too, so they must go as well before a
  // new read can see the replacement.
  decoder->reset();
  keywords->reset();
  auto shape = testing::tiny_ctc_shape();
  shape.pieces = 70;
  testing::write_ctc_model(file, shape);
  auto replaced = files.read(file);
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)->pieces().size(), 70u);

  frames::ModelPaths nowhere;
  nowhere.ctc_dir = (dir_ / "absent").string();
  const auto missing = ctc::load_ctc_window_decoder(nowhere, 1, files);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            frames::Failure::worker("The vocabulary model is not installed. Prepare speech processing and try again."));
}

}  // namespace
}  // namespace speech::recognition
