// Words from tokens, and the streaming word buffer's two release rules.
#include "streaming/streaming_word_buffer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "protocol/limits.hpp"

namespace speech::streaming {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

recognition::TokenTiming tok(std::string text, double start, double end, float confidence = 0.9F) {
  return {.text = std::move(text), .id = 1, .start = start, .end = end, .confidence = confidence};
}

std::vector<std::string> texts(const std::vector<recognition::WireWord>& words) {
  std::vector<std::string> out;
  for (const recognition::WireWord& w : words) out.push_back(w.text);
  return out;
}

TEST(WordTiming, BuildsWordsFromTokens) {
  struct Case {
    const char* name;
    std::vector<recognition::TokenTiming> tokens;
    std::vector<recognition::TimedWordSpan> want;
  };
  const Case cases[] = {
      {"marks start words",
       {tok("\u2581he", 0.0, 0.1, 0.8F), tok("llo", 0.1, 0.3, 0.6F), tok("\u2581world", 0.4, 0.6, 0.7F)},
       {{{.text = "hello", .start = 0.0, .end = 0.3, .confidence = 0.6F}, 0, 2},
        {{.text = "world", .start = 0.4, .end = 0.6, .confidence = 0.7F}, 2, 3}}},
      {"text-less tokens are skipped but stay in the range",
       {tok("\u2581he", 0.0, 0.1), tok("<blank>", 0.1, 0.1), tok("<pad>", 0.1, 0.1), tok("", 0.1, 0.1),
        tok("llo", 0.1, 0.3), tok("<blank>", 0.3, 0.3)},
       {{{.text = "hello", .start = 0.0, .end = 0.3, .confidence = 0.9F}, 0, 6}}},
      {"a first token without a mark, and a lone mark before x",
       {tok("so", 0.0, 0.1), tok("\u2581", 0.2, 0.3), tok("x", 0.35, 0.4)},
       {{{.text = "so", .start = 0.0, .end = 0.1, .confidence = 0.9F}, 0, 1},
        {{.text = "x", .start = 0.35, .end = 0.4, .confidence = 0.9F}, 2, 3}}},
      {"a space also starts a word; spaces and tabs are trimmed, only spaces drop the word",
       {tok(" a\t", 0.0, 0.1), tok("\u2581  ", 0.2, 0.3), tok(" b\n", 0.4, 0.5)},
       {{{.text = "a", .start = 0.0, .end = 0.1, .confidence = 0.9F}, 0, 1},
        {{.text = "b\n", .start = 0.4, .end = 0.5, .confidence = 0.9F}, 2, 3}}},
      {"infinite or NaN lowest confidence has none",
       {tok("\u2581a", 0.0, 0.1, kInf), tok("\u2581b", 0.2, 0.3, kNaN), tok("c", 0.3, 0.4, 0.1F)},
       {{{.text = "a", .start = 0.0, .end = 0.1}, 0, 1}, {{.text = "bc", .start = 0.2, .end = 0.4}, 1, 3}}},
      {"no tokens", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recognition::timed_word_spans(c.tokens), c.want);
  }
}

// `count` tokens of `piece`, the first marked as a word start, each `seconds` long from 0.
std::vector<recognition::TokenTiming> run_of(std::string_view piece, std::size_t count, double seconds) {
  std::vector<recognition::TokenTiming> out;
  for (std::size_t k = 0; k < count; ++k) {
    const double at = static_cast<double>(k) * seconds;
    out.push_back(tok((k == 0 ? "\u2581" : "") + std::string(piece), at, at + seconds));
  }
  return out;
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t k = 0; k < count; ++k) out += piece;
  return out;
}

TEST(WordTiming, ClosesAWordThatReachesTheBound) {
  struct Piece {
    std::string text;
    double start, end;
    std::size_t first, last;
  };
  struct Case {
    const char* name;
    std::vector<recognition::TokenTiming> tokens;
    std::vector<Piece> want;
  };
  const std::string smile = "\xF0\x9F\x98\x80";  // one scalar, four bytes
  const std::string e_acute = "\xC3\xA9";        // one scalar, two bytes
  const auto plus = [](std::vector<recognition::TokenTiming> tokens, std::vector<recognition::TokenTiming> more) {
    tokens.insert(tokens.end(), more.begin(), more.end());
    return tokens;
  };
  const Case cases[] = {
      {"a word at the bound stays whole", run_of("abcd", 64, 0.1), {{repeated("abcd", 64), 0.0, 6.4, 0, 64}}},
      {"one past the bound: the next piece starts a word",
       plus(run_of("abcd", 64, 0.1), {tok("e", 6.4, 6.5)}),
       {{repeated("abcd", 64), 0.0, 6.4, 0, 64}, {"e", 6.4, 6.5, 64, 65}}},
      {"scalars are counted, not bytes, up to the edge",
       plus(run_of("abcd", 63, 0.1), {tok("xyz", 6.3, 6.4), tok(smile, 6.4, 6.5), tok(e_acute, 6.5, 6.6)}),
       {{repeated("abcd", 63) + "xyz" + smile, 0.0, 6.5, 0, 65}, {e_acute, 6.5, 6.6, 65, 66}}},
      {"a multi-byte piece that would cross the bound starts the next word",
       plus(run_of("abcd", 63, 0.1), {tok("xyz", 6.3, 6.4), tok(e_acute + smile, 6.4, 6.5)}),
       {{repeated("abcd", 63) + "xyz", 0.0, 6.4, 0, 64}, {e_acute + smile, 6.4, 6.5, 64, 65}}},
      {"one token past the bound is cut by length, its time shared",
       {tok("\u2581" + repeated(e_acute, 384), 1.0, 2.5), tok("\u2581ok", 2.5, 2.6)},
       {{repeated(e_acute, 256), 1.0, 2.0, 0, 1}, {repeated(e_acute, 128), 2.0, 2.5, 0, 1}, {"ok", 2.5, 2.6, 1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto spans = recognition::timed_word_spans(c.tokens);
    ASSERT_EQ(spans.size(), c.want.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(spans[i].word.text, c.want[i].text);
      EXPECT_NEAR(spans[i].word.start, c.want[i].start, 1e-9);
      EXPECT_NEAR(spans[i].word.end, c.want[i].end, 1e-9);
      EXPECT_EQ(spans[i].first_token, c.want[i].first);
      EXPECT_EQ(spans[i].end_token, c.want[i].last);
    }
  }
}

TEST(WordTiming, ARunOfThreeAndAHalfThousandCharactersBecomesWordsWithinTheBound) {
  // 500 pieces of 7 characters over an hour: 36 pieces fill a word of 252, a 37th would pass 256.
  const auto tokens = run_of("abcdefg", 500, 7.2);
  const auto spans = recognition::timed_word_spans(tokens);
  ASSERT_EQ(spans.size(), 14U);
  std::string joined;
  std::size_t next_token = 0;
  double previous_end = 0.0;
  for (const recognition::TimedWordSpan& span : spans) {
    EXPECT_LE(recognition::scalar_count(span.word.text), talvorin::protocol::kMaxWordScalars);
    EXPECT_EQ(span.first_token, next_token);
    EXPECT_GE(span.word.start, previous_end - 1e-9);
    EXPECT_LE(span.word.start, span.word.end);
    joined += span.word.text;
    next_token = span.end_token;
    previous_end = span.word.end;
  }
  EXPECT_EQ(joined, repeated("abcdefg", 500));
  EXPECT_EQ(next_token, tokens.size());
  EXPECT_NEAR(previous_end, 3600.0, 1e-9);
}

TEST(WordTiming, EncodesKeysInOrderAndOmitsAbsentOnes) {
  const recognition::WireWord plain{.text = "a", .start = 0.5, .end = 1.0};
  EXPECT_EQ(encode(plain).dump(), R"({"text":"a","start":0.5,"end":1.0})");
  const recognition::WireWord full{
      .text = "Sertraline",
      .start = 0.0,
      .end = 1.5,
      .confidence = 0.5F,
      .vocabulary = recognition::VocabularyReplacement{.original = "sir tra line", .term = "sertraline"},
      .speaker_probabilities = std::array<float, 8>{1.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.25F}};
  EXPECT_EQ(encode(full).dump(), R"({"text":"Sertraline","start":0.0,"end":1.5,"confidence":0.5,)"
                                 R"("vocabulary":{"source":"clinician","original":"sir tra line","term":"sertraline"},)"
                                 R"("speakerProbabilities":[1.0,0.0,0.0,0.0,0.0,0.0,0.0,0.25]})");
  // A 32-bit confidence travels as the double it widens to, not in its own shortest form.
  const recognition::WireWord widened{.text = "a", .start = 0.1, .end = 0.2, .confidence = 0.1F};
  EXPECT_EQ(encode(widened).dump(), R"({"text":"a","start":0.1,"end":0.2,"confidence":0.10000000149011612})");
}

const VocabularyApplier kUnchanged = [](std::vector<recognition::WireWord> words,
                                        std::int64_t) -> frames::Result<std::vector<recognition::WireWord>> {
  return words;
};

TEST(StreamingWordBuffer, ReleasesEveryWordButTheLastBegun) {
  struct Case {
    const char* name;
    std::vector<recognition::TokenTiming> pending;
    bool final;
    std::vector<std::string> confirmed, tentative;
    std::size_t left_pending;
  };
  const Case cases[] = {
      {"no word start confirms nothing", {tok("a", 0, 1), tok("b", 1, 2)}, false, {}, {"ab"}, 2},
      {"first and third begin words",
       {tok("\u2581a", 0, 1), tok("b", 1, 2), tok("\u2581c", 2, 3)},
       false,
       {"ab"},
       {"c"},
       1},
      {"final releases everything",
       {tok("\u2581a", 0, 1), tok("\u2581c", 2, 3), tok("d", 3, 4)},
       true,
       {"a", "cd"},
       {},
       0},
      {"final on an empty buffer", {}, true, {}, {}, 0},
      {"a trailing text-less token after the last start stays",
       {tok("\u2581a", 0, 1), tok("\u2581b", 1, 2), tok("<blank>", 2, 2)},
       false,
       {"a"},
       {"b"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingWordBuffer buffer;
    buffer.append(std::vector{tok("\u2581x", 0, 0), tok("\u2581y", 0, 0)});
    ASSERT_EQ(buffer.drain(false).confirmed.size(), 1U);  // x; y stays pending
    buffer.drain(true);                                   // y
    ASSERT_EQ(buffer.emitted_words(), 2);
    buffer.append(c.pending);
    const LiveSnapshot snapshot = buffer.drain(c.final);
    EXPECT_EQ(snapshot.confirmed_offset, 2);
    EXPECT_EQ(texts(snapshot.confirmed), c.confirmed);
    EXPECT_EQ(texts(snapshot.volatile_words), c.tentative);
    EXPECT_EQ(buffer.pending().size(), c.left_pending);
    EXPECT_EQ(buffer.emitted_words(), 2 + static_cast<std::int64_t>(c.confirmed.size()));
    EXPECT_EQ(buffer.released_raw_words(), buffer.emitted_words());
    EXPECT_EQ(buffer.drain(false).confirmed_offset, buffer.emitted_words());
  }
}

TEST(StreamingWordBuffer, ReleasesWhatTheRecognizerReleasedWithVocabulary) {
  // Words a, b, c, d (pending), after 10 recognizer words and 9 emitted words released before.
  const std::vector<recognition::TokenTiming> pending{tok("\u2581a", 0, 1), tok("<blank>", 1, 1), tok("\u2581b", 1, 2),
                                                      tok("\u2581c", 2, 3), tok("\u2581d", 3, 4)};
  const VocabularyApplier merge_two =
      [](std::vector<recognition::WireWord> words,
         std::int64_t raw_offset) -> frames::Result<std::vector<recognition::WireWord>> {
    if (raw_offset != 10) return frames::Failure::worker("wrong offset");
    recognition::WireWord merged{.text = "AB",
                                 .start = words[0].start,
                                 .end = words[1].end,
                                 .vocabulary = recognition::VocabularyReplacement{.original = "a b", .term = "AB"}};
    std::vector<recognition::WireWord> out{merged};
    out.insert(out.end(), words.begin() + 2, words.end());
    return out;
  };
  const VocabularyApplier failing = [](std::vector<recognition::WireWord>,
                                       std::int64_t) -> frames::Result<std::vector<recognition::WireWord>> {
    return frames::Failure::worker("Vocabulary replacement evidence is invalid.");
  };
  struct Case {
    const char* name;
    std::int64_t released;
    const VocabularyApplier& apply;
    bool final;
    std::optional<std::string> error;
    std::vector<std::string> confirmed, tentative;
    std::size_t left_pending;
    std::int64_t emitted, raw;
  };
  const std::string invalid(kInvalidReleasePosition);
  const Case cases[] = {
      {"nothing new released", 10, kUnchanged, false, {}, {}, {"a", "b", "c", "d"}, 5, 9, 10},
      {"two released, text-less token goes with them", 12, kUnchanged, false, {}, {"a", "b"}, {"c", "d"}, 2, 11, 12},
      {"all released", 14, kUnchanged, false, {}, {"a", "b", "c", "d"}, {}, 0, 13, 14},
      {"a replacement makes fewer words", 13, merge_two, false, {}, {"AB", "c"}, {"d"}, 1, 11, 13},
      {"final covering every word", 14, kUnchanged, true, {}, {"a", "b", "c", "d"}, {}, 0, 13, 14},
      {"final one short", 13, kUnchanged, true, invalid, {}, {}, 5, 9, 10},
      {"behind the buffer", 9, kUnchanged, false, invalid, {}, {}, 5, 9, 10},
      {"far behind", std::numeric_limits<std::int64_t>::min(), kUnchanged, false, invalid, {}, {}, 5, 9, 10},
      {"beyond the words", 15, kUnchanged, false, invalid, {}, {}, 5, 9, 10},
      {"replacement failure", 12, failing, false, "Vocabulary replacement evidence is invalid.", {}, {}, 5, 9, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingWordBuffer buffer;
    // Ten earlier recognizer words that became nine after a replacement.
    std::vector<recognition::TokenTiming> earlier;
    for (int i = 0; i < 10; ++i) earlier.push_back(tok("\u2581e" + std::to_string(i), i, i + 1));
    buffer.append(earlier);
    ASSERT_TRUE(buffer.drain(
        10,
        [](std::vector<recognition::WireWord> words,
           std::int64_t) -> frames::Result<std::vector<recognition::WireWord>> {
          words.pop_back();
          return words;
        },
        false));
    buffer.append(pending);

    const frames::Result<LiveSnapshot> snapshot = buffer.drain(c.released, c.apply, c.final);
    if (c.error) {
      ASSERT_FALSE(snapshot);
      EXPECT_EQ(snapshot.error(), frames::Failure::worker(*c.error));
    } else {
      ASSERT_TRUE(snapshot);
      EXPECT_EQ(snapshot->confirmed_offset, 9);
      EXPECT_EQ(texts(snapshot->confirmed), c.confirmed);
      EXPECT_EQ(texts(snapshot->volatile_words), c.tentative);
    }
    EXPECT_EQ(buffer.pending().size(), c.left_pending);
    EXPECT_EQ(buffer.emitted_words(), c.emitted);
    EXPECT_EQ(buffer.released_raw_words(), c.raw);
  }
}

TEST(StreamingWordBuffer, SnapshotEncodesKeysInOrder) {
  const LiveSnapshot snapshot{.confirmed_offset = 4, .confirmed = {{.text = "a", .start = 0, .end = 1}}};
  EXPECT_EQ(encode(snapshot).dump(),
            R"({"confirmedOffset":4,"confirmed":[{"text":"a","start":0.0,"end":1.0}],"volatile":[]})");
  const LiveSnapshot tentative{.confirmed_offset = 0,
                               .volatile_words = {{.text = "b", .start = 1, .end = 1.5, .confidence = 0.25F}}};
  EXPECT_EQ(
      encode(tentative).dump(),
      R"({"confirmedOffset":0,"confirmed":[],"volatile":[{"text":"b","start":1.0,"end":1.5,"confidence":0.25}]})");
}

}  // namespace
}  // namespace speech::streaming
