// A dictation run over the windowed recogniser and a scripted window decoder: segment events
// phrase by phrase, flushes and stops, and the run's refusals.
#include "streaming/dictation_engine.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "scripted_window_decoder.hpp"

namespace speech::streaming {
namespace {

using testing::positional_audio;
using testing::ScriptedWindowDecoder;
using testing::ScriptToken;
using K = frames::DictationTextKind;

// The same identifier in both cases. Runs begin with the upper-case form and are answered in lower
// case, so the tests show that generations match regardless of case.
constexpr std::string_view kUpper = "6F1C1E0E-AB12-4CDE-8F00-00000000BEEF";
constexpr std::string_view kLower = "6f1c1e0e-ab12-4cde-8f00-00000000beef";

// Phrase-relative positions: chunks of 13 frames end at 16,640, 33,280 and 49,920 samples, and
// each is decoded once 13 more frames have arrived.
std::vector<ScriptToken> phrase_script() {
  // "gen" falls in the second chunk and "eral", without a word mark, in the third. The word is
  // thus split over two decodes, which is why the last word of a result can't be confirmed at
  // once.
  return {{.sample = 640, .text = "\u2581hel"},      {.sample = 3'000, .text = "lo"},
          {.sample = 20'000, .text = "\u2581there"}, {.sample = 30'000, .text = "\u2581gen"},
          {.sample = 34'000, .text = "eral"},        {.sample = 45'000, .text = "\u2581kenobi"}};
}

// Copies the floats in the host's byte order, four bytes for each sample.
std::vector<std::uint8_t> payload(const std::vector<float>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// One dictation run with its decoder and recogniser. Tests drive the engine directly, or through
// append for audio that follows the script.
struct Harness {
  explicit Harness(bool vocabulary, std::string_view generation = kUpper)
      : decoder(std::make_shared<ScriptedWindowDecoder>(phrase_script())),
        asr(std::make_shared<StreamingRecognizer>(decoder)) {
    auto begun = DictationEngine::begin(asr, generation, 4'096, vocabulary);
    // A constructor can't use ASSERT, which returns a value. If begin fails, engine stays null and
    // the failure is recorded.
    EXPECT_TRUE(begun);
    if (begun) engine = std::move(*begun);
  }
  // Appends the next `count` samples of the current phrase.
  frames::Result<DictationUpdate> append(std::int64_t count, std::string_view generation = kLower) {
    // Audio is generated from the position in the phrase, which the scripted decoder's tokens are
    // placed by. The position moves on even when the engine refuses the chunk.
    const auto bytes = payload(positional_audio(phrase_at, count));
    phrase_at += count;
    return engine->append(generation, bytes, count, frames::SampleFormat::Float32);
  }
  // Declared before asr because members are initialised in this order and asr is built from it.
  // Tests also reach it to make a decode fail.
  std::shared_ptr<ScriptedWindowDecoder> decoder;
  std::shared_ptr<StreamingRecognizer> asr;
  std::unique_ptr<DictationEngine> engine;
  // Has to be set back to 0 after a flush, since the script counts from the start of each phrase.
  std::int64_t phrase_at = 0;
};

TEST(DictationEngine, PhrasesBecomeNumberedSegments) {
  enum class Do { Append, Flush, Stop };
  struct Step {
    const char* name;
    Do action;
    std::int64_t samples;
    std::vector<frames::DictationDelta> want;
  };
  // After 20,000 samples no chunk has its following 13 frames. At 34,000, past 33,280, the first
  // is decoded and gives "hello". At 50,000, past 49,920, the second adds "there" and "gen": the
  // first two words become final and "gen" opens segment 1. The flush decodes the rest and
  // completes "general". The last phrase ends at 34,000 samples, so "eral" at that very position
  // isn't heard and stop gives "gen".
  const Step steps[] = {
      {"no chunk decoded yet", Do::Append, 20'000, {}},
      {"a single word so far is tentative", Do::Append, 14'000, {{0, K::Partial, "hello"}}},
      {"two words confirmed", Do::Append, 16'000, {{0, K::Final, "hello there"}, {1, K::Partial, "gen"}}},
      {"nothing new recognised", Do::Append, 100, {}},
      {"flush confirms the rest in the open segment", Do::Flush, 0, {{1, K::Final, "general kenobi"}}},
      {"flush with no new audio", Do::Flush, 0, {}},
      {"the next phrase goes on numbering", Do::Append, 34'000, {{2, K::Partial, "hello"}}},
      {"stop closes the phrase", Do::Stop, 0, {{2, K::Final, "hello there gen"}}},
  };
  // The script holds nothing a vocabulary should alter, so both settings must give the same
  // events.
  for (const bool vocabulary : {false, true}) {
    SCOPED_TRACE(vocabulary ? "with vocabulary" : "without vocabulary");
    Harness run(vocabulary);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      frames::Result<DictationUpdate> update = step.action == Do::Append  ? run.append(step.samples)
                                               : step.action == Do::Flush ? run.engine->flush_segment(kLower)
                                                                          : run.engine->finish(kUpper);
      // The flush closed the phrase, so the next audio starts the script again while segment
      // numbers go on.
      if (step.action == Do::Flush) run.phrase_at = 0;
      ASSERT_TRUE(update);
      EXPECT_EQ(update->generation, kLower);
      EXPECT_EQ(update->events, step.want);
      EXPECT_EQ(update->stopped, step.action == Do::Stop);
    }
    // A finished run takes no more audio, even with the right generation.
    const auto after = run.append(1'000);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), frames::Failure::of(frames::DictationFailure::Stopped));
  }
}

// The flush has already used up the audio, so finish has no text to report but still has to mark
// the run as stopped.
TEST(DictationEngine, StopWithoutNewAudioAnswersNoEvents) {
  Harness run(false);
  ASSERT_TRUE(run.append(34'000));
  ASSERT_TRUE(run.engine->flush_segment(kLower));
  const auto stopped = run.engine->finish(kLower);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->events.empty());
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(run.engine->flush_segment(kLower).error(), frames::Failure::of(frames::DictationFailure::Stopped));
}

TEST(DictationEngine, BeginRefusesBadGenerationsAndMaximums) {
  struct Case {
    const char* name;
    std::string generation;
    std::int64_t maximum;
    bool accepted;
  };
  // A maximum may run from 1 to 2^60 - 1. The misplaced hyphen keeps the total at 36 characters,
  // so a check of length alone wouldn't catch it; the groups must be 8, 4, 4, 4 and 12 digits.
  const Case cases[] = {
      {"upper case", std::string(kUpper), 4'096, true},
      {"largest maximum", std::string(kLower), (std::int64_t{1} << 60) - 1, true},
      {"maximum past the limit", std::string(kLower), std::int64_t{1} << 60, false},
      {"maximum zero", std::string(kLower), 0, false},
      {"braces", "{" + std::string(kLower) + "}", 4'096, false},
      {"no hyphens", "6f1c1e0eab124cde8f0000000000beef", 4'096, false},
      {"hyphen misplaced", "6f1c1e0-eab12-4cde-8f00-00000000beef", 4'096, false},
      {"not hexadecimal", "6f1c1e0e-ab12-4cde-8f00-00000000beeg", 4'096, false},
      {"empty", "", 4'096, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recogniser for each case, so no run begun earlier can influence the answer.
    auto asr = std::make_shared<StreamingRecognizer>(std::make_shared<ScriptedWindowDecoder>(phrase_script()));
    const auto begun = DictationEngine::begin(asr, c.generation, c.maximum, false);
    EXPECT_EQ(static_cast<bool>(begun), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(begun.error(), frames::Failure::of(frames::DictationFailure::InvalidRequest));
    }
  }
}

TEST(DictationEngine, RefusalsAndFailures) {
  const auto float_bytes = payload(positional_audio(0, 100));
  struct Case {
    const char* name;
    std::function<frames::Result<DictationUpdate>(Harness&)> request;
    frames::Failure want;
    // Tells whether the run survives the refusal. A malformed or foreign request leaves it open,
    // while a failed decode or a cancel ends it.
    bool run_continues;
  };
  // float_bytes holds 100 samples, or 400 bytes, so declaring 101 asks for 404 and must be
  // refused.
  const Case cases[] = {
      {"no samples", [&](Harness& h) { return h.engine->append(kLower, {}, 0, frames::SampleFormat::Float32); },
       frames::Failure::of(frames::DictationFailure::InvalidRequest), true},
      {"payload shorter than declared",
       [&](Harness& h) { return h.engine->append(kLower, float_bytes, 101, frames::SampleFormat::Float32); },
       frames::Failure::worker("An audio chunk does not match its declared format."), true},
      {"another generation", [&](Harness& h) { return h.append(100, "00000000-0000-4000-8000-000000000000"); },
       frames::Failure::of(frames::DictationFailure::Stopped), true},
      {"the recogniser fails",
       [&](Harness& h) {
         // Makes the first decode fail. The 40,000 samples that follow are past the 33,280 needed
         // to trigger one.
         h.decoder->fail_on_call = 0;
         return h.append(40'000);
       },
       frames::Failure::runtime("scripted decode failure"), false},
      {"after cancel",
       [&](Harness& h) {
         EXPECT_TRUE(h.engine->cancel());
         return h.append(100);
       },
       frames::Failure::of(frames::DictationFailure::Stopped), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness run(false);
    const auto refused = c.request(run);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.want);
    // 34,000 samples are enough for a decode, so a surviving run proves that it still works, not
    // just that it takes audio.
    const auto next = run.append(34'000);
    EXPECT_EQ(static_cast<bool>(next), c.run_continues);
    if (!c.run_continues) {
      EXPECT_EQ(next.error(), frames::Failure::of(frames::DictationFailure::Stopped));
    }
  }
}

TEST(DictationEngine, AnOldGenerationIsRefusedOnceANewRunBegan) {
  auto decoder = std::make_shared<ScriptedWindowDecoder>(phrase_script());
  auto asr = std::make_shared<StreamingRecognizer>(decoder);
  // The first engine is released at the end of this statement. What counts is that its generation
  // was once current on the same recogniser.
  ASSERT_TRUE(DictationEngine::begin(asr, kLower, 4'096, false));
  auto second = DictationEngine::begin(asr, "11111111-2222-4333-8444-555555555555", 4'096, false);
  ASSERT_TRUE(second);
  // The request reaches the second engine with the first run's generation, and the answer is
  // Stopped, the same as for a run that has ended.
  EXPECT_EQ((*second)->flush_segment(kLower).error(), frames::Failure::of(frames::DictationFailure::Stopped));
}

}  // namespace
}  // namespace speech::streaming
