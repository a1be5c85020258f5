/*
 * Tests how timed words are given speakers and joined into transcript lines. Attribution takes
 * words and speaker turns, picks a speaker id for each word, and returns the ids, the channel map
 * and the finished transcript together. One test checks general rules over random input; the
 * others use small inputs whose answers can be worked out by hand. The last test covers the
 * helpers that transcript refinement builds on.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

#include "domain/transcript/transcript_refinement.hpp"
#include "domain/transcript/word_attribution.hpp"

namespace talvorin::domain::transcript {
namespace {

using attribution::RawSpeakerTurn;
using attribution::RawWord;

// Leaves the optional fields empty; a test that needs speaker probabilities or a vocabulary
// replacement sets them afterwards.
RawWord word(std::string text, double start, double end) { return RawWord{std::move(text), start, end, {}, {}, {}}; }

// Splits on whitespace, so the count matches the number of words only while each word's text is
// one unbroken token, as the generated "w0", "w1" and so on are.
std::size_t word_count(const std::string& text) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

// Random words in time order over random turns on up to five channels, with gaps and overlaps.
struct Scenario {
  std::vector<RawWord> words;
  std::vector<RawSpeakerTurn> turns;
};

// The generator is passed by reference, so each call continues the sequence and gives a new
// scenario. Adding or removing a draw changes every scenario that follows.
Scenario random_scenario(std::mt19937& rng) {
  std::uniform_real_distribution<double> unit(0, 1);
  Scenario s;
  const int channels = 1 + static_cast<int>(rng() % 5);
  double t = 0;
  // Can be zero, which brings in the case with words but no turns.
  const int turn_count = static_cast<int>(rng() % 12);
  for (int i = 0; i < turn_count; ++i) {
    // A turn starts between one second before and two seconds after the previous end, so the first
    // may begin below zero.
    const double start = t + unit(rng) * 3 - 1;  // turns may overlap
    const double end = start + unit(rng) * 6;
    s.turns.push_back({static_cast<std::uint32_t>(rng() % channels), start, end});
    t = end;
  }
  double w = unit(rng);
  const int word_count = static_cast<int>(rng() % 60);
  for (int i = 0; i < word_count; ++i) {
    const double length = unit(rng) * 0.8;
    RawWord rw = word("w" + std::to_string(i), w, w + length);
    // About a quarter of the words get three probabilities however many channels exist, so a
    // probability may point at a channel that has no turn.
    if (rng() % 4 == 0) rw.speaker_probabilities = {unit(rng), unit(rng), unit(rng)};
    s.words.push_back(std::move(rw));
    // About one gap in ten may last up to five seconds, enough to break a line; the others stay
    // under 0.3 seconds.
    w += length + (rng() % 10 == 0 ? unit(rng) * 5 : unit(rng) * 0.3);
  }
  return s;
}

// The seed is fixed, so a failure can be repeated with the same standard library. The real-number
// distribution may give other values elsewhere, so the round number in the trace identifies a
// scenario only within one build setup.
TEST(Attribution, EveryWordHasExactlyOneKnownSpeakerAndTimesNeverGoBack) {
  std::mt19937 rng(20240601);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const Scenario s = random_scenario(rng);
    const std::optional<std::uint32_t> limits[] = {std::nullopt, 2u, 3u};
    for (const auto& limit : limits) {
      const auto result = attribution::attribute_word_speakers_with_limit(s.words, s.turns, limit);
      ASSERT_EQ(result.word_speakers.size(), s.words.size());
      std::set<std::string> speaker_ids;
      // insert reports false for an id already in the set, so this checks uniqueness while
      // collecting the ids.
      for (const auto& sp : result.transcript.speakers) EXPECT_TRUE(speaker_ids.insert(sp.id).second);
      for (const auto& id : result.word_speakers) EXPECT_TRUE(speaker_ids.contains(id)) << id;
      for (const auto& [channel, id] : result.channel_map) EXPECT_TRUE(speaker_ids.contains(id));
      if (limit) {
        // The limit applies to mapped channels, not to the speaker list, which may hold an
        // unassigned speaker that has no channel.
        EXPECT_LE(result.channel_map.size(), *limit);
      }

      std::size_t words_in_lines = 0;
      std::set<std::string> line_ids;
      double previous_start = -1;
      for (const auto& line : result.transcript.lines) {
        words_in_lines += word_count(line.text);
        EXPECT_TRUE(line_ids.insert(line.id).second);
        EXPECT_GE(line.start_seconds, previous_start);
        EXPECT_LE(line.start_seconds, line.end_seconds);
        EXPECT_TRUE(speaker_ids.contains(line.speaker));
        previous_start = line.start_seconds;
      }
      // The totals agree only if no word was lost or repeated when the lines were built.
      EXPECT_EQ(words_in_lines, s.words.size());
    }
  }
}

// "there" (1.8 to 2.6) overlaps channel 0 for 0.2 seconds and channel 1 for 0.6, so channel 1
// wins. "far" (8.0 to 8.2) overlaps nothing; channel 1 ended 4 seconds earlier and channel 0
// starts 1.8 seconds later, so it goes to channel 0. "probable" overlaps nothing either, and its
// probabilities favour index 1. Results follow input order, not time.
TEST(Attribution, OverlapThenProbabilityThenNearestTurn) {
  const std::vector<RawSpeakerTurn> turns{{0, 0, 2}, {1, 2, 4}, {0, 10, 11}};
  std::vector<RawWord> words{word("hello", 0.5, 1.0), word("there", 1.8, 2.6), word("far", 8.0, 8.2),
                             word("guess", 20, 21)};
  words.push_back(word("probable", 5, 6));
  words.back().speaker_probabilities = {0.1, 0.9};
  const auto result = attribution::attribute_word_speakers_with_limit(words, turns, std::nullopt);
  // Channel 0 speaks first, so it is speaker-1.
  EXPECT_EQ(result.word_speakers,
            (std::vector<std::string>{"speaker-1", "speaker-2", "speaker-1", "speaker-1", "speaker-2"}));
  EXPECT_EQ(result.channel_map, (attribution::ChannelMap{{0, "speaker-1"}, {1, "speaker-2"}}));
  EXPECT_EQ(result.transcript.speakers[1].name, "Speaker 2");
}

TEST(Attribution, NoTurnsGivesTheUnassignedSpeaker) {
  const auto result = attribution::attribute_word_speakers_with_limit({word("a", 0, 1), word("b", 1, 2)}, {}, 2u);
  ASSERT_EQ(result.transcript.speakers.size(), 1u);
  EXPECT_EQ(result.transcript.speakers[0].id, "unassigned");
  EXPECT_EQ(result.transcript.speakers[0].name, "Unassigned");
  EXPECT_TRUE(result.channel_map.empty());
  ASSERT_EQ(result.transcript.lines.size(), 1u);
  EXPECT_EQ(result.transcript.lines[0].text, "a b");
}

// Channels 0 and 1 speak for ten seconds each and channel 2 for one, so a limit of 2 drops channel
// 2. Its word starts at 20.2, just 0.2 seconds after channel 1 ends, and therefore joins channel
// 1.
TEST(Attribution, ChannelLimitKeepsTheMostSpokenChannels) {
  const std::vector<RawSpeakerTurn> turns{{0, 0, 10}, {1, 10, 20}, {2, 20, 21}};
  const std::vector<RawWord> words{word("a", 1, 2), word("b", 11, 12), word("c", 20.2, 20.5)};
  const auto limited = attribution::attribute_word_speakers_with_limit(words, turns, 2u);
  EXPECT_EQ(limited.channel_map.size(), 2u);
  EXPECT_EQ(limited.word_speakers[2], limited.word_speakers[1]);  // the short channel joins its nearest kept one
  EXPECT_EQ(attribution::attribute_word_speakers_with_limit(words, turns, 3u).channel_map.size(), 3u);
}

TEST(BuildLines, BreaksAtSpeakerChangeAndPauseAndMarksVocabulary) {
  std::vector<RawWord> words{word(" I ", 0, 0.5), word("take", 0.5, 1), word("sertraline", 1, 2), word("daily", 5, 6),
                             word("ok", 6, 7)};
  words[2].vocabulary = vocabulary::VocabularyReplacement{"sir tra leen", "sertraline"};
  const auto lines = attribution::build_lines(words, {"a", "a", "a", "a", "b"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].id, "line-1");
  EXPECT_EQ(lines[0].text, "I take sertraline");
  EXPECT_EQ(lines[0].original_text, lines[0].text);
  ASSERT_EQ(lines[0].vocabulary_marks.size(), 1u);
  EXPECT_EQ(lines[0].vocabulary_marks[0].start, 7u);
  EXPECT_EQ(lines[0].vocabulary_marks[0].end, 17u);
  EXPECT_TRUE(session::TranscriptVocabularyMark::validate_all(lines[0].text, lines[0].vocabulary_marks).has_value());
  EXPECT_EQ(lines[1].text, "daily");  // a pause of three seconds
  EXPECT_EQ(lines[1].time, "00:05");
  EXPECT_EQ(lines[2].speaker, "b");
}

TEST(Refinement, Helpers) {
  using refinement::Interval;
  // Input may be unsorted. Intervals that merely touch are joined, and one lying inside another
  // must not pull the end back: 1.5 to 1.7 leaves 0 to 2 as it is.
  EXPECT_EQ(refinement::merge_intervals({{5, 6}, {0, 1}, {1, 2}, {1.5, 1.7}, {3, 4}}),
            (std::vector<Interval>{{0, 2}, {3, 4}, {5, 6}}));
  const auto by_channel = refinement::channel_intervals({{2, 3, 4}, {0, 0, 1}, {2, 0, 3.5}});
  EXPECT_EQ(by_channel.begin()->first, 0u);
  EXPECT_EQ(by_channel.at(2), (std::vector<Interval>{{0, 4}}));
  EXPECT_EQ(refinement::next_speaker_number({}), 1u);
  // Takes the lowest free number, not the highest plus one, and ignores ids without a number.
  EXPECT_EQ(refinement::next_speaker_number({"speaker-1", "speaker-2", "speaker-4", "unassigned"}), 3u);

  std::vector<session::TranscriptLineRecord> lines;
  refinement::append_run(lines, {}, {}, std::string("x"));
  EXPECT_TRUE(lines.empty());
  // The last argument overrides the speaker. The attributed id is kept as original_speaker and the
  // line is marked as speaker-corrected, while its text still counts as uncorrected.
  refinement::append_run(lines, {word("hi", 0, 1)}, {"speaker-1"}, std::string("therapist"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].speaker, "therapist");
  EXPECT_EQ(lines[0].original_speaker, "speaker-1");
  EXPECT_TRUE(lines[0].speaker_corrected);
  EXPECT_FALSE(lines[0].text_corrected);
}

}  // namespace
}  // namespace talvorin::domain::transcript
