// The arithmetic of final recognition over long audio with scripted tokens: engine times in
// seconds and their clamp at the end, where windows and seams fall, the merge at the seams, and
// the seams whose gap is decoded again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "recognition/recognition_windows.hpp"

namespace speech::recognition {
namespace {

TEST(EngineToken, TimesAreMelHopsClampedToTheBuffer) {
  struct Case {
    std::int64_t t0, t1;
    float p;
    std::int64_t samples;
    double start, end;
    float confidence;
  };
  const Case cases[] = {
      {0, 8, 0.5F, 16'000, 0.0, 0.08, 0.5F},             // one encoder frame
      {24, 56, 0.9F, 16'000, 0.24, 0.56, 0.9F},          // a multiple of 0.08 s each
      {96, 136, 0.7F, 16'000, 0.96, 1.0, 0.7F},          // a duration that runs past the end
      {104, 120, 0.7F, 16'000, 1.0, 1.0, 0.7F},          // a token past the end, on the last frame
      {8, 8, 0.7F, 16'001, 0.08, 0.08, 0.7F},            // punctuation: no duration
      {8, 16, std::nanf(""), 16'000, 0.08, 0.16, 0.0F},  // a probability that overflowed
      {8, 16, 1.5F, 16'000, 0.08, 0.16, 1.0F},
      {8, 16, -0.5F, 16'000, 0.08, 0.16, 0.0F},
  };
  for (const auto& c : cases) {
    const auto t = engine_token("\u2581a", 3, c.t0, c.t1, c.p, c.samples);
    SCOPED_TRACE(std::to_string(c.t0) + ".." + std::to_string(c.t1));
    EXPECT_DOUBLE_EQ(t.start, c.start);
    EXPECT_DOUBLE_EQ(t.end, c.end);
    EXPECT_FLOAT_EQ(t.confidence, c.confidence);
    EXPECT_EQ(t.text, "\u2581a");
    EXPECT_EQ(t.id, 3);
    EXPECT_LE(t.end, double(c.samples) / 16'000);
  }
}

TEST(NominalSeams, EveryWindowStaysWithinThirtySecondsWhateverTheSeamsDo) {
  EXPECT_TRUE(nominal_seams(1).empty());
  EXPECT_TRUE(nominal_seams(kWholeBufferSamples).empty());
  for (std::int64_t total : {480'001LL, 500'000LL, 896'000LL, 1'000'000LL, 9'600'000LL, 144'160'000LL}) {
    SCOPED_TRACE(total);
    const auto seams = nominal_seams(total);
    ASSERT_FALSE(seams.empty());
    std::vector<std::int64_t> bounds{kOverlapSamples / 2};
    bounds.insert(bounds.end(), seams.begin(), seams.end());
    bounds.push_back(total - kOverlapSamples / 2);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
      // Both seams of a window moved outward by the full second: the window still fits.
      const auto widest = bounds[i + 1] - bounds[i] + kOverlapSamples + (i == 0 ? 0 : kSeamSearchSamples) +
                          (i + 2 == bounds.size() ? 0 : kSeamSearchSamples);
      EXPECT_LE(widest, kWindowSamples);
      EXPECT_GT(bounds[i + 1] - bounds[i], 4 * kSeamSearchSamples);
    }
  }
}

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> d(-0.3F, 0.3F);
  std::vector<float> out(n);
  for (auto& v : out) v = d(random);
  return out;
}

// Speech everywhere except [quiet_begin, quiet_end) of the probed audio; counts its calls.
class ScriptedVoice : public VoiceActivity {
 public:
  double quiet_from = 0, quiet_to = 0;  // seconds into the probed span
  bool fail = false, cancel = false;
  int calls = 0;
  frames::Result<SpeechProbabilities> detect(std::span<const float> samples, std::stop_token) override {
    ++calls;
    if (cancel) return frames::Failure::cancellation();
    if (fail) return frames::Failure::runtime("voice activity failed");
    SpeechProbabilities out{.values = {}, .frame_seconds = 0.032};
    const auto frames = std::size_t(std::ceil(double(samples.size()) / 512));
    for (std::size_t f = 0; f < frames; ++f) {
      const double at = double(f) * 0.032;
      out.values.push_back(at + 0.032 > quiet_from && at < quiet_to ? 0.0F : 0.9F);
    }
    return out;
  }
};

void expect_tiling(const std::vector<SampleWindow>& windows, std::int64_t total) {
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows.front().begin, 0);
  EXPECT_EQ(windows.back().end, total);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    EXPECT_LE(windows[i].size(), kWindowSamples);
    if (i > 0) {
      EXPECT_EQ(windows[i - 1].end - windows[i].begin, kOverlapSamples);
    }
  }
}

TEST(PlanWindows, SeamsMoveToTheQuietestPointWithinASecond) {
  constexpr std::int64_t total = 1'000'000;
  const auto nominal = nominal_seams(total);
  ASSERT_EQ(nominal.size(), 2U);
  auto samples = noise(std::size_t(total), 3);
  // A pause 0.6 s after the first nominal seam, and one 1.5 s before the second (out of reach).
  const std::int64_t pause = nominal[0] + 9'600;
  std::fill_n(samples.begin() + pause, 1'600, 0.0F);
  std::fill_n(samples.begin() + nominal[1] - 24'000, 1'600, 0.0F);

  auto by_energy = plan_windows(samples, nullptr, {});
  ASSERT_TRUE(by_energy);
  expect_tiling(*by_energy, total);
  EXPECT_EQ((*by_energy)[0].end - kOverlapSamples / 2, pause + 800);
  const auto second = (*by_energy)[1].end - kOverlapSamples / 2;
  EXPECT_LE(std::abs(second - nominal[1]), kSeamSearchSamples);

  // Through voice activity: the quiet frames win over the silent samples.
  ScriptedVoice voice;
  voice.quiet_from = 0.3;
  voice.quiet_to = 0.45;
  auto by_voice = plan_windows(samples, &voice, {});
  ASSERT_TRUE(by_voice);
  expect_tiling(*by_voice, total);
  EXPECT_EQ(voice.calls, 2);
  const auto first = (*by_voice)[0].end - kOverlapSamples / 2 - (nominal[0] - kSeamSearchSamples);
  EXPECT_GE(first, 4'800);
  EXPECT_LE(first, 4'800 + 2'400);

  // A failing voice activity falls back to energy; a cancelled one ends the plan.
  voice.fail = true;
  auto fallback = plan_windows(samples, &voice, {});
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, *by_energy);
  voice.cancel = true;
  auto cancelled = plan_windows(samples, &voice, {});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, frames::FailureKind::Cancelled);

  auto one = plan_windows(std::span(samples).first(480'000), &voice, {});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<SampleWindow>{{0, 480'000}}));
}

// A script of words at buffer times: each word is a boundary token and a continuation.
struct Word {
  std::string text;
  double start, end;
};

std::vector<TokenTiming> tokens_of(const std::vector<Word>& words, double offset = 0) {
  std::vector<TokenTiming> out;
  for (const auto& w : words) {
    const double middle = (w.start + w.end) / 2;
    out.push_back({"\u2581" + w.text, 1, w.start - offset, middle - offset, 0.9F});
    out.push_back({"s", 2, middle - offset, w.end - offset, 0.8F});
  }
  return out;
}

// What a window hears of the script: the words wholly inside it, relative to its start.
WindowTokens hear(const std::vector<Word>& script, SampleWindow window, const std::string& deaf_to = "") {
  std::vector<Word> heard;
  for (const auto& w : script) {
    if (w.text != deaf_to && w.start >= sample_seconds(window.begin) && w.end <= sample_seconds(window.end))
      heard.push_back(w);
  }
  return {window, tokens_of(heard, sample_seconds(window.begin))};
}

std::vector<std::string> texts(const std::vector<TokenTiming>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.push_back(t.text);
  return out;
}

TEST(MergeWindows, EachWordOnceInOrderWithBufferTimes) {
  const std::vector<SampleWindow> windows = {{0, 480'000}, {448'000, 928'000}, {896'000, 1'000'000}};
  // Words every 0.4 s, some across the seams (28.5 s and 57.0 s) and across the overlap edges.
  std::vector<Word> script;
  for (int i = 0; i < 155; ++i) script.push_back({"w" + std::to_string(i), 0.05 + 0.4 * i, 0.35 + 0.4 * i});
  script.push_back({"cut", 28.9, 29.2});  // straddles the first cut: belongs to the left window
  std::ranges::sort(script, {}, &Word::start);
  std::vector<WindowTokens> heard;
  for (const auto& w : windows) heard.push_back(hear(script, w));

  const auto merged = merge_windows(heard, 1'000'000);
  const auto expected = tokens_of(script);
  ASSERT_EQ(texts(merged.tokens), texts(expected));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(merged.tokens[i].start, expected[i].start, 1e-9);
    EXPECT_NEAR(merged.tokens[i].end, expected[i].end, 1e-9);
  }
  EXPECT_TRUE(merged.gaps.empty());
}

TEST(MergeWindows, TimesPastTheBufferAreClamped) {
  const std::vector<WindowTokens> heard = {
      {{0, 480'000}, {{"\u2581a", 1, 1.0, 1.5, 0.9F}}},
      {{448'000, 500'000}, {{"\u2581b", 2, 2.0, 3.5, 0.9F}, {".", 3, 3.5, 3.5, 0.9F}}}};
  const auto merged = merge_windows(heard, 500'000);
  ASSERT_EQ(merged.tokens.size(), 3U);
  EXPECT_DOUBLE_EQ(merged.tokens[1].start, 30.0);
  EXPECT_DOUBLE_EQ(merged.tokens[1].end, 31.25);
  EXPECT_DOUBLE_EQ(merged.tokens[2].start, 31.25);
  EXPECT_DOUBLE_EQ(merged.tokens[2].end, 31.25);
}

TEST(MergeWindows, GapsAtSeamsAreRepairedOnlyWhereAWindowHeardSomething) {
  const std::vector<SampleWindow> windows = {{0, 480'000}, {448'000, 928'000}};  // cut at 29.0 s
  const double cut = 29.0;
  struct Case {
    const char* name;
    std::vector<Word> script;
    std::string left_deaf_to, right_deaf_to;
    bool repaired;
  };
  const Case cases[] = {
      // The word after the cut fell to the left window only: the right window missed it.
      {"dropped after the cut",
       {{"a", 27.0, 27.9}, {"lost", cut + 0.1, cut + 0.5}, {"b", 30.2, 30.6}},
       "",
       "lost",
       true},
      // The word before the cut was heard only by the right window.
      {"dropped before the cut",
       {{"a", 27.0, 27.9}, {"lost", cut - 0.5, cut - 0.1}, {"b", 30.2, 30.6}},
       "lost",
       "",
       true},
      // Silence at the seam: a gap nobody heard anything in stays.
      {"silence", {{"a", 27.0, 27.9}, {"b", 30.2, 30.6}}, "", "", false},
      // A short gap is no gap.
      {"short", {{"a", 28.5, 28.9}, {"lost", cut + 0.1, cut + 0.3}, {"b", 29.35, 29.6}}, "", "lost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<WindowTokens> heard = {hear(c.script, windows[0], c.left_deaf_to),
                                             hear(c.script, windows[1], c.right_deaf_to)};
    auto merged = merge_windows(heard, 928'000);
    ASSERT_EQ(merged.gaps.size(), c.repaired ? 1U : 0U);
    if (!c.repaired) continue;
    const auto& gap = merged.gaps[0];
    EXPECT_EQ(gap.seam, 0U);
    EXPECT_EQ(gap.repair, (SampleWindow{464'000 - 32'000, 464'000 + 32'000}));
    EXPECT_DOUBLE_EQ(gap.gap_begin, 27.9);
    EXPECT_DOUBLE_EQ(gap.gap_end, 30.2);
    // The repair hears the whole script around the seam; only the missing word goes in.
    const auto repair = hear(c.script, gap.repair);
    splice_repair(merged.tokens, gap, repair.tokens, 928'000);
    EXPECT_EQ(texts(merged.tokens), texts(tokens_of(c.script)));
    EXPECT_NEAR(merged.tokens[2].start, c.script[1].start, 1e-9);
  }
}

TEST(MergeWindows, RepairsSplicedFromTheLastSeamKeepEveryInsertionPoint) {
  const std::vector<SampleWindow> windows = {{0, 480'000}, {448'000, 928'000}, {896'000, 1'376'000}};
  const std::vector<Word> script = {
      {"a", 20.0, 20.5}, {"x", 29.1, 29.4}, {"b", 40.0, 40.5}, {"y", 57.1, 57.4}, {"c", 70.0, 70.5}};
  // Each right window missed the word just after its seam.
  std::vector<WindowTokens> heard = {hear(script, windows[0]), hear(script, windows[1], "x"),
                                     hear(script, windows[2], "y")};
  auto merged = merge_windows(heard, 1'376'000);
  ASSERT_EQ(merged.gaps.size(), 2U);
  for (auto gap = merged.gaps.rbegin(); gap != merged.gaps.rend(); ++gap)
    splice_repair(merged.tokens, *gap, hear(script, gap->repair).tokens, 1'376'000);
  EXPECT_EQ(texts(merged.tokens), texts(tokens_of(script)));
}

// The recogniser decodes a seam's repair as soon as its two windows are decoded, so the gap at a
// seam must be the merge's, and must not change with what the other windows heard.
TEST(MergeWindows, EachSeamsGapComesFromItsTwoWindowsAlone) {
  const std::vector<SampleWindow> windows = {
      {0, 480'000}, {448'000, 928'000}, {896'000, 1'376'000}, {1'344'000, 1'500'000}};
  const std::vector<Word> script = {{"a", 20.0, 20.5}, {"x", 29.1, 29.4}, {"b", 40.0, 40.5}, {"m", 57.1, 57.4},
                                    {"c", 70.0, 70.5}, {"y", 85.1, 85.4}, {"d", 90.0, 90.5}};
  // Seams 0 and 2 lose the word after them; seam 1 hears every word.
  const std::vector<WindowTokens> heard = {hear(script, windows[0]), hear(script, windows[1], "x"),
                                           hear(script, windows[2]), hear(script, windows[3], "y")};
  const auto merged = merge_windows(heard, 1'500'000);
  ASSERT_EQ(merged.gaps.size(), 2U);
  std::vector<std::optional<SeamGap>> expected(windows.size() - 1);
  for (const auto& gap : merged.gaps) expected[gap.seam] = gap;
  for (std::size_t seam = 0; seam + 1 < windows.size(); ++seam) {
    SCOPED_TRACE("seam " + std::to_string(seam));
    // The same with every other window's tokens gone.
    auto others_gone = heard;
    for (std::size_t w = 0; w < others_gone.size(); ++w) {
      if (w != seam && w != seam + 1) others_gone[w].tokens.clear();
    }
    const std::vector<WindowTokens>& alone = others_gone;
    for (const auto* given : {&heard, &alone}) {
      const auto gap = seam_gap(*given, seam, 1'500'000);
      ASSERT_EQ(gap.has_value(), expected[seam].has_value());
      if (!gap) continue;
      EXPECT_EQ(gap->seam, seam);
      EXPECT_EQ(gap->repair, expected[seam]->repair);
      EXPECT_DOUBLE_EQ(gap->gap_begin, expected[seam]->gap_begin);
      EXPECT_DOUBLE_EQ(gap->gap_end, expected[seam]->gap_end);
    }
  }
}

TEST(ThreadsPerWindow, StatesShareTheCoresAndEachKeepsOne) {
  struct Case {
    int cores, chunks, each;
  };
  const Case cases[] = {{8, 1, 8}, {8, 2, 4}, {8, 3, 2}, {8, 8, 1}, {4, 8, 1}, {1, 1, 1}, {6, 0, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cores) + " cores, k = " + std::to_string(c.chunks));
    EXPECT_EQ(threads_per_window(c.cores, c.chunks), c.each);
    EXPECT_LE(threads_per_window(c.cores, c.chunks) * std::max(c.chunks, 1), std::max(c.cores, std::max(c.chunks, 1)));
  }
}

}  // namespace
}  // namespace speech::recognition
