/*
 * Checks the pure logic behind dictation and mood analysis, with no microphone or model involved.
 * For dictation, samples are cut into fixed batches, pauses after speech are detected, and text
 * updates are checked and numbered for one running generation. For mood, token ids are split into
 * overlapping windows, raw scores per window become mean probabilities, and timed moments are
 * summed up into a view. Much of the input is invalid on purpose, because samples, updates and
 * scores have to be refused before they spread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "domain/dictation/dictation.hpp"
#include "domain/dictation/dictation_audio.hpp"
#include "domain/mood/mood.hpp"
#include "domain/mood/mood_windows.hpp"

namespace talvorin::domain {
namespace {

using dictation::DictationDelta;
using dictation::DictationError;
using dictation::DictationTextKind;

constexpr const char* kEditor = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
constexpr const char* kGeneration = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(DictationBatch, FirstFailureWins) {
  // The tab and the line feed are deliberate: both are allowed, while the carriage return in the
  // last case is not.
  const DictationDelta ok{1, DictationTextKind::Partial, "hello\tworld\n"};
  struct Case {
    const char* name;
    std::vector<DictationDelta> deltas;
    std::optional<DictationError> want;
  };
  // The order of checks shows in the fourth case. Its second delta has 30000 bytes, far beyond the
  // 4097 that are refused as UnsupportedText on their own, yet the batch reports TooMuchText
  // because the total is judged before the single deltas.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"two", {ok, ok}, std::nullopt},
      {"three", {ok, ok, ok}, DictationError::TooManyUpdates},
      {"too many bytes",
       {{1, DictationTextKind::Final, std::string(4000, 'a')}, {2, DictationTextKind::Final, std::string(30000, 'b')}},
       DictationError::TooMuchText},
      {"long delta", {{1, DictationTextKind::Final, std::string(4097, 'a')}}, DictationError::UnsupportedText},
      {"control", {{1, DictationTextKind::Final, "a\rb"}}, DictationError::UnsupportedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = dictation::validate_dictation_batch(c.deltas);
    if (c.want) {
      EXPECT_EQ(result.error(), *c.want);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
  EXPECT_EQ(dictation::message(DictationError::TooManyUpdates), "Dictation returned too many updates. Start it again.");
  EXPECT_FALSE(
      DictationDelta::from_json(nlohmann::json{{"segment", 1}, {"kind", "interim"}, {"text", ""}}).has_value());
}

TEST(DictationRun, AcceptsOnlyItsOwnRunningGeneration) {
  // The editor id must be a UUID; a plain word is refused before any run exists.
  EXPECT_EQ(dictation::DictationRun::create("editor", kGeneration).error(), DictationError::EditorChanged);
  auto run = *dictation::DictationRun::create(kEditor, kGeneration);
  const auto events =
      run.accept_batch(kGeneration, {{3, DictationTextKind::Final, "Hi."}, {4, DictationTextKind::Partial, "Th"}});
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 2u);
  // Events are numbered from 0 in the order accepted, whatever their segment: segments 3 and 4
  // become sequences 0 and 1.
  EXPECT_EQ((*events)[1].sequence, 1u);
  EXPECT_EQ((*events)[0].to_json().dump(), std::string(R"({"editorId":")") + kEditor + R"(","generation":")" +
                                               kGeneration +
                                               R"(","sequence":0,"segment":3,"kind":"final","text":"Hi."})");
  // The batch is empty, so the foreign generation alone causes the refusal. After stop() the run's
  // own generation gets the same answer.
  EXPECT_EQ(run.accept_batch("other", {}).error(), DictationError::Stopped);
  run.stop();
  EXPECT_EQ(run.accept_batch(kGeneration, {}).error(), DictationError::Stopped);
}

TEST(PcmBatcher, CutsFixedBatchesAndRefusesBadSamples) {
  dictation::PcmBatcher batcher;
  EXPECT_TRUE(batcher.append(std::vector<float>(1000, 0.1f))->empty());
  // The 1000 samples kept from the first call come first, giving 3500 in all: two batches of 1600
  // and 300 left over. The first batch therefore changes from 0.1 to 0.2 at index 1000.
  const auto batches = *batcher.append(std::vector<float>(2500, 0.2f));
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), dictation::kPcmBatchSamples);
  EXPECT_EQ(batches[0][999], 0.1f);
  EXPECT_EQ(batches[0][1000], 0.2f);
  EXPECT_EQ(batcher.pending().size(), 300u);
  // A chunk with one bad sample is refused whole. Its valid first sample is not kept either, which
  // is why 300 samples are still pending afterwards.
  EXPECT_EQ(batcher.append(std::vector<float>{0.0f, 1.5f}).error(), DictationError::InvalidAudio);
  EXPECT_EQ(batcher.append(std::vector<float>{std::numeric_limits<float>::quiet_NaN()}).error(),
            DictationError::InvalidAudio);
  EXPECT_EQ(batcher.take_pending().size(), 300u);
  EXPECT_TRUE(batcher.pending().empty());
}

TEST(DictationPause, QuietAfterSpeech) {
  dictation::DictationPause pause;
  const std::vector<float> quiet(1600, 0.0f);
  const std::vector<float> loud(1600, 0.3f);
  // Silence alone is not a pause: 32,000 quiet samples report nothing because no speech came
  // before them.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(*pause.append(quiet, true));  // no speech yet
  EXPECT_FALSE(*pause.append(loud, true));
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(*pause.append(quiet, true));
  EXPECT_TRUE(*pause.append(quiet, true));  // 16,000 quiet samples
  // A pause is reported once, and more silence does not repeat it.
  EXPECT_FALSE(*pause.append(quiet, true));
  EXPECT_FALSE(*pause.append(loud, false));
  // The same loud chunk and ten quiet ones reported a pause above; with the flag false they do
  // not.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(*pause.append(quiet, false));
  EXPECT_EQ(pause.append({}, true).error(), DictationError::InvalidAudio);
}

// Gives every label 0.01 and joy the chosen value, so joy leads whenever the value is larger.
// Values outside 0 to 1 are passed through on purpose to build invalid moments.
mood::MoodMoment moment(const char* id, double start, double end, float value) {
  mood::MoodMoment m{id, start, end, {}};
  m.probabilities.fill(0.01f);
  m.probabilities[17] = value;  // joy
  return m;
}

TEST(MoodAggregate, ChecksAndView) {
  const auto none = WorkspaceError::vault("Mood analysis has invalid timing or no moments.");
  const auto invalid = WorkspaceError::vault("Mood analysis contains invalid timings or scores.");
  EXPECT_EQ(mood::aggregate("s", "t", false, 0, {moment("a", 0, 1, 0.5)}).error(), none);
  // NAN compares false with every number, so a test for zero or less would let it through by
  // itself.
  EXPECT_EQ(mood::aggregate("s", "t", false, NAN, {moment("a", 0, 1, 0.5)}).error(), none);
  EXPECT_EQ(mood::aggregate("s", "t", false, 10, {}).error(), none);
  // One defect each: a start below zero, an end before the start, an end past the length of 10, a
  // score above 1 and an endless time.
  const mood::MoodMoment bad[] = {moment("a", -1, 1, 0.5), moment("a", 2, 1, 0.5), moment("a", 0, 11, 0.5),
                                  moment("a", 0, 1, 1.5), moment("a", 0, INFINITY, 0.5)};
  for (const auto& m : bad) EXPECT_EQ(mood::aggregate("s", "t", false, 10, {m}).error(), invalid);

  const auto view =
      mood::aggregate("speaker-1", "2026-01-01T00:00:00Z", true, 10, {moment("a", 0, 1, 0.9), moment("b", 1, 2, 0.5)});
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->moment_count, 2u);
  EXPECT_EQ(view->groups[0].label, "joy");
  // Joy scores 0.9 and 0.5 in two moments of equal length, so the mean is 0.7. The tolerance
  // allows for float rounding.
  EXPECT_NEAR(view->groups[0].mean, 0.7, 1e-6);
  EXPECT_EQ(view->timeline[1].label, "joy");
  EXPECT_EQ(view->legend.size(), 28u);
  std::vector<std::string> keys;
  const auto json = view->to_json();
  for (const auto& [key, _] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"speakerId", "analyzedAt", "stale", "policyVersion", "momentCount",
                                            "groups", "timeline", "legend", "moments"}));
}

TEST(MoodScores, LogisticMeanOverWindows) {
  std::array<float, mood::kLabelCount> a{};
  std::array<float, mood::kLabelCount> b{};
  // Each score goes through the logistic function before averaging: 0 gives 0.5 and 2 gives about
  // 0.881, with a mean near 0.690. Averaging the raw scores first would give about 0.731 and fail.
  a[0] = 0;
  b[0] = 2;
  a[1] = -800;  // the stable form must not overflow
  // The pair -800 and 800 must give 0 and 1, so 0.5 on average. A direct exp(800) is infinite even
  // in double and could turn the result into NaN.
  b[1] = 800;
  const auto p = *mood::mean_window_probabilities({a, b});
  EXPECT_NEAR(p[0], (0.5 + 1 / (1 + std::exp(-2.0))) / 2, 1e-6);
  EXPECT_NEAR(p[1], 0.5, 1e-6);
  EXPECT_EQ(mood::mean_window_probabilities({}).error(),
            WorkspaceError::internal("The emotion model returned no scores."));
  a[3] = NAN;
  EXPECT_EQ(mood::mean_window_probabilities({a}).error(),
            WorkspaceError::internal("The emotion model returned invalid scores."));
}

TEST(MoodWindows, SpansOverlapByThirtyTwo) {
  EXPECT_TRUE(mood::windows({})->empty());
  EXPECT_EQ(mood::windows({50265}).error(), WorkspaceError::internal("The transcript contains invalid token ids."));
  // The window reads 0, 7, 8, 2 and then 1: a start marker, the two ids, an end marker and
  // padding. The mask is 1 for the markers as well and 0 from the padding on.
  const auto one = *mood::windows({7, 8});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].ids[0], 0);
  EXPECT_EQ(one[0].ids[1], 7);
  EXPECT_EQ(one[0].ids[3], 2);
  EXPECT_EQ(one[0].ids[4], 1);
  EXPECT_EQ(one[0].mask[3], 1);
  EXPECT_EQ(one[0].mask[4], 0);

  struct Case {
    std::size_t length;
    std::size_t windows;
  };
  // A window holds up to 126 ids, and the next one starts 126 - 32 = 94 further on. Two windows
  // therefore reach 126 + 94 = 220 ids, and the 221st needs a third.
  for (const auto& c : {Case{126, 1}, Case{127, 2}, Case{220, 2}, Case{221, 3}}) {
    SCOPED_TRACE(c.length);
    std::vector<std::uint32_t> ids(c.length);
    // Each id is its position plus 3, which shows where a window begins and keeps clear of the
    // values 0, 1 and 2 used for markers and padding. The second window starts at position 94, so
    // its first id after the marker is 97.
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>(i + 3);
    const auto made = *mood::windows(ids);
    ASSERT_EQ(made.size(), c.windows);
    if (made.size() > 1) {
      EXPECT_EQ(made[1].ids[1], static_cast<std::int32_t>(126 - 32 + 3));  // 32 ids before the first span's end
    }
  }
}

}  // namespace
}  // namespace talvorin::domain
