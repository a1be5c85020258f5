/*
 * Checks the path from recognised tokens to the JSON sent out: tokens are joined into timed words,
 * annotate gives each word the mean speaker activity of its frames, and encode writes words and
 * turns as text. The stages are tested apart, with hand-made input for each, so a failure points
 * at one stage. Tables of named cases drive the first three tests, and SCOPED_TRACE puts the case
 * name into a failure message. Bad evidence or a bad word time is expected to fail the whole
 * annotate call with a set message, not to skip one word.
 */
#include "speaker/speaker_evidence.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace speech::speaker {
namespace {

// Cases that don't care about confidence leave it at 0.9, so a word built from such tokens is
// expected to carry 0.9 too.
recognition::TokenTiming tok(std::string text, double start, double end, float confidence = 0.9F) {
  return {std::move(text), 0, start, end, confidence};
}

// The mark SentencePiece vocabularies put at the front of a token that begins a word.
const std::string M = "\u2581";

TEST(WordTimings, WordsAreBuiltFromTokensByTheBoundaryRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Word {
    std::string text;
    double start, end;
    // The lowest confidence among the word's tokens: "he" at 0.8 and "llo" at 0.6 give 0.6. One
    // token without a finite value leaves the whole word without one, as "b" (NaN) does for "bc".
    std::optional<float> confidence;
    // A half-open token range: last is one past the final token, so "hello" from tokens 0 and 1
    // has 0 and 2.
    std::size_t first, last;
  };
  struct Case {
    const char* name;
    std::vector<recognition::TokenTiming> tokens;
    std::vector<Word> words;
  };
  // Skipped tokens still count in the range. In the second case blanks, pads and an empty token
  // sit at 1 to 3 and a pad at 5, so "hello" covers 0 up to 6 and " you" starts at 6; a leading
  // space splits words just as the mark does. An empty or all-space word gives no entry, but its
  // token keeps its index, so the word after it starts at 1.
  const Case cases[] = {
      {"boundary marks split words",
       {tok(M + "he", 0.0, 0.1, 0.8F), tok("llo", 0.1, 0.2, 0.6F), tok(M + "world", 0.3, 0.5, 0.7F)},
       {{"hello", 0.0, 0.2, 0.6F, 0, 2}, {"world", 0.3, 0.5, 0.7F, 2, 3}}},
      {"skipped tokens lie inside the earlier word",
       {tok(M + "he", 0.0, 0.1), tok("<blank>", 0.1, 0.1), tok("<pad>", 0.1, 0.1), tok("", 0.1, 0.1),
        tok("llo", 0.1, 0.2), tok("<pad>", 0.2, 0.2), tok(" you", 0.3, 0.4)},
       {{"hello", 0.0, 0.2, 0.9F, 0, 6}, {"you", 0.3, 0.4, 0.9F, 6, 7}}},
      {"a first token without a mark starts a word",
       {tok("ab", 0.5, 0.6), tok("c", 0.6, 0.7)},
       {{"abc", 0.5, 0.7, 0.9F, 0, 2}}},
      {"a bare mark starts an empty word, the next token its own",
       {tok(M, 0.0, 0.1), tok("x", 0.2, 0.3)},
       {{"x", 0.2, 0.3, 0.9F, 1, 2}}},
      {"a word of spaces after the mark is dropped",
       {tok(M + "  ", 0.0, 0.1), tok(M + "\tok\t", 0.2, 0.3)},
       {{"ok", 0.2, 0.3, 0.9F, 1, 2}}},
      {"infinite or missing confidence leaves the key out",
       {tok(M + "a", 0.0, 0.1, inf), tok(M + "b", 0.1, 0.2, nan), tok("c", 0.2, 0.3, 0.5F)},
       {{"a", 0.0, 0.1, std::nullopt, 0, 1}, {"bc", 0.1, 0.3, std::nullopt, 1, 3}}},
      {"no tokens give no words", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto spans = recognition::timed_word_spans(c.tokens);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(spans.size(), c.words.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].word.text, c.words[i].text);
      // Exact comparison works because a word's bounds are its tokens' own times, not computed
      // values.
      EXPECT_EQ(spans[i].word.start, c.words[i].start);
      EXPECT_EQ(spans[i].word.end, c.words[i].end);
      EXPECT_EQ(spans[i].word.confidence, c.words[i].confidence);
      EXPECT_EQ(spans[i].first_token, c.words[i].first);
      EXPECT_EQ(spans[i].end_token, c.words[i].last);
    }
    EXPECT_EQ(recognition::wire_words(c.tokens).size(), c.words.size());
  }
}

// Evidence of `frames` frames where slot s has activity (s + 1) / 10 in every frame, except
// the last frame where slot 0 is 1.
SpeakerEvidence evidence(std::int64_t frames) {
  // The float 0.01 widened to double is slightly below 0.01, so the evidence carries the rounding
  // that annotate must tolerate.
  SpeakerEvidence e{.frame_count = frames, .frame_seconds = static_cast<double>(0.01F), .speaker_count = 8};
  // Frames form the outer loop, so the value for frame f and slot s lies at f * 8 + s. Zero frames
  // leave the list empty, which still matches the count.
  for (std::int64_t f = 0; f < frames; ++f)
    for (int s = 0; s < 8; ++s) e.probabilities.push_back(f == frames - 1 && s == 0 ? 1.0F : (s + 1) / 10.0F);
  return e;
}

recognition::WireWord word(double start, double end) { return {.text = "w", .start = start, .end = end}; }

TEST(WordTimings, EachWordTakesTheMeanActivityOfTheFramesItSpans) {
  struct Case {
    const char* name;
    std::int64_t frames;
    recognition::WireWord word;
    // Slot 0 tells which frames were used, since it differs in the last one. Slot 1 is 0.2
    // throughout, so it shows that the sum was divided by the right number of frames.
    float slot0, slot1;
  };
  // The word from 0.98 to 1.0 covers frames 98 and 99, so slot 0 is (0.1 + 1.0) / 2 = 0.55. A word
  // that starts after the evidence still gets the last frame at 0.2 s past the end, but zeros at
  // 0.25 s. Minus zero compares equal to zero, so it has to pass the check for negative starts.
  const Case cases[] = {
      {"inside the evidence", 100, word(0.10, 0.20), 0.1F, 0.2F},
      {"start equal to end spans one frame", 100, word(0.5, 0.5), 0.1F, 0.2F},
      {"across the last frame", 100, word(0.98, 1.0), (0.1F + 1.0F) / 2, 0.2F},
      {"starting at the evidence's end takes the last frame", 100, word(1.0, 1.1), 1.0F, 0.2F},
      {"starting 0.2 s after the end takes the last frame", 100, word(1.2, 1.3), 1.0F, 0.2F},
      {"starting 0.25 s after the end gets zeros", 100, word(1.25, 1.3), 0.0F, 0.0F},
      {"evidence of no frames gives zeros", 0, word(0.0, 0.1), 0.0F, 0.0F},
      {"a start of minus zero is not negative", 100, word(-0.0, 0.01), 0.1F, 0.2F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto annotated = annotate(evidence(c.frames), {c.word});
    ASSERT_TRUE(annotated) << annotated.error().description();
    ASSERT_EQ(annotated->size(), 1u);
    // Refers into annotated, so it is valid just for this pass of the loop.
    const auto& p = *(*annotated)[0].speaker_probabilities;
    EXPECT_FLOAT_EQ(p[0], c.slot0);
    EXPECT_FLOAT_EQ(p[1], c.slot1);
    EXPECT_EQ((*annotated)[0].text, "w");
  }
  // No words is a valid request with an empty answer, not an error.
  auto none = annotate(evidence(10), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(WordTimings, InvalidEvidenceOrTimingsFailTheWholeCall) {
  const std::string activity = "Speaker activity is out of range.";
  const std::string timing = "Speaker frame timing is out of range.";
  const std::string word_timing = "A word timing is out of range.";
  // Changes a fresh, valid ten-frame evidence, so each case breaks one property and the message
  // can be tied to it.
  auto with = [](auto change) {
    auto e = evidence(10);
    change(e);
    return e;
  };
  struct Case {
    const char* name;
    SpeakerEvidence evidence;
    std::vector<recognition::WireWord> words;
    std::string message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first case pairs seven slots with a NaN word time and expects the activity message, which
  // fixes the order: evidence is checked before words. Cases with an empty word list show that
  // evidence is checked even when there is nothing to annotate. A frame length of zero counts as
  // bad activity, while 0.0101 is a timing error.
  const Case cases[] = {
      {"seven slots, before any word is read",
       with([](SpeakerEvidence& e) { e.speaker_count = 7; }),
       {word(nan, 0)},
       activity},
      {"more frames than allowed",
       with([](SpeakerEvidence& e) {
         // The probabilities are resized along with the frame count; otherwise the count mismatch
         // alone would explain the refusal.
         e.frame_count = 901'002;
         e.probabilities.assign(901'002 * 8, 0.0F);
       }),
       {},
       activity},
      {"probability count not frames times slots",
       with([](SpeakerEvidence& e) { e.probabilities.pop_back(); }),
       {},
       activity},
      {"a probability above one", with([](SpeakerEvidence& e) { e.probabilities[3] = 1.01F; }), {}, activity},
      {"a probability not finite", with([](SpeakerEvidence& e) { e.probabilities[3] = std::nanf(""); }), {}, activity},
      {"frame length zero", with([](SpeakerEvidence& e) { e.frame_seconds = 0; }), {}, activity},
      {"frame length 0.0101", with([](SpeakerEvidence& e) { e.frame_seconds = 0.0101; }), {}, timing},
      {"negative start", evidence(10), {word(-0.01, 0.02)}, word_timing},
      {"start after end", evidence(10), {word(0.02, 0.01)}, word_timing},
      {"end not finite", evidence(10), {word(0.0, std::numeric_limits<double>::infinity())}, word_timing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto annotated = annotate(c.evidence, c.words);
    ASSERT_FALSE(annotated);
    EXPECT_EQ(annotated.error().description(), c.message);
  }
  // The frame length may differ a little from 0.01: 0.00996 is 0.4 % off and accepted, while
  // 0.0101 above is 1 % off and refused.
  auto close = evidence(10);
  close.frame_seconds = 0.00996;
  EXPECT_TRUE(annotate(close, {word(0, 0.01)}));
}

// Whole strings are compared, so key order matters as well as values, and an unset optional has to
// be absent rather than null.
TEST(WordTimings, WordsEncodeOnlyTheKeysTheyHave) {
  recognition::WireWord plain{.text = "hi", .start = 0.5, .end = 0.75};
  EXPECT_EQ(encode(plain).dump(), R"({"text":"hi","start":0.5,"end":0.75})");
  recognition::WireWord full = plain;
  // Halves and quarters are exact in binary. A value like 0.9F would widen to about 0.89999998 and
  // print with those extra digits.
  full.confidence = 0.5F;
  full.vocabulary = recognition::VocabularyReplacement{"sir tra line", "sertraline"};
  full.speaker_probabilities = std::array<float, 8>{1, 0, 0, 0, 0, 0, 0, 0.25F};
  EXPECT_EQ(encode(full).dump(), R"({"text":"hi","start":0.5,"end":0.75,"confidence":0.5,)"
                                 R"("vocabulary":{"source":"clinician","original":"sir tra line","term":"sertraline"},)"
                                 R"("speakerProbabilities":[1.0,0.0,0.0,0.0,0.0,0.0,0.0,0.25]})");
}

TEST(WordTimings, TurnsKeepTheirBytes) {
  // A whole-second bound still travels as a double, the channel as a whole number.
  EXPECT_EQ(encode(WireTurn{2, 0, 1.25}).dump(), R"({"channel":2,"start":0.0,"end":1.25})");
  // 1799.999 has no exact binary form, so this also checks that the short decimal is written and
  // not a longer expansion.
  EXPECT_EQ(encode(WireTurn{63, 1799.999, 1800}).dump(), R"({"channel":63,"start":1799.999,"end":1800.0})");
}

}  // namespace
}  // namespace speech::speaker
