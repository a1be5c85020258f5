// The refinement merge over hand-built previous transcripts and attributions.
#include <gtest/gtest.h>

#include "domain/transcript/refinement_merge.hpp"

namespace talvorin::domain::transcript::refinement {
namespace {

using attribution::RawSpeakerTurn;
using attribution::RawWord;
using attribution::WordAttribution;
using session::SessionSpeakerRecord;
using session::SpeakerRole;
using session::TranscriptLineRecord;

RawWord word(std::string text, double start, double end) { return RawWord{std::move(text), start, end, {}, {}, {}}; }

// Builds an uncorrected line, with current and original values equal. A test that imitates a
// user's correction changes the value and sets the matching flag itself.
TranscriptLineRecord line(std::string id, double start, double end, std::string speaker, std::string text) {
  TranscriptLineRecord out;
  out.id = std::move(id);
  out.start_seconds = start;
  out.end_seconds = end;
  out.speaker = out.original_speaker = std::move(speaker);
  out.text = out.original_text = std::move(text);
  return out;
}

// Previous: therapist "t" on channel 0 over [0,10], client "c" on channel 1 over [10,20].
PreviousTranscript two_speaker_previous() {
  PreviousTranscript previous;
  previous.speakers = {{"t", "Dr Lee", SpeakerRole::Therapist, 30}, {"c", "Ana", SpeakerRole::Client, 200}};
  // Turns name channels, and the channel map below turns those into speaker ids. Matching needs
  // both, so a test that changes one has to keep the other in step.
  previous.turns = {{0, 0, 10}, {1, 10, 20}};
  previous.channel_map = {{0, "t"}, {1, "c"}};
  previous.stored_speaker_ids = {"t", "c"};
  previous.transcript.lines = {line("line-1", 0, 10, "t", "hello"), line("line-2", 10, 20, "c", "hi")};
  return previous;
}

// New attribution: speaker-1 on channel 0, speaker-2 on channel 1, words one per second.
struct NewRun {
  std::vector<RawWord> words;
  std::vector<RawSpeakerTurn> turns;
  WordAttribution attribution;
};

// Takes channels with their time spans and fills in the matching attribution. The attribution's
// own lines stay empty, because the merge builds its lines from the words.
NewRun new_run(const std::vector<std::pair<std::uint32_t, std::pair<double, double>>>& turns) {
  NewRun run;
  for (const auto& [channel, span] : turns) {
    run.turns.push_back({channel, span.first, span.second});
    const std::string id = "speaker-" + std::to_string(channel + 1);
    // A channel that appears in several turns is listed as a speaker only once.
    if (!run.attribution.channel_map.contains(channel)) {
      run.attribution.channel_map[channel] = id;
      run.attribution.transcript.speakers.push_back(
          {id, "Speaker " + std::to_string(channel + 1), SpeakerRole::Unassigned, {}});
    }
    // Words last half a second with half a second between them, too short a pause to break a line.
    // A span from 0 to 10 gives ten words, the last from 9 to 9.5.
    for (double t = span.first; t + 0.5 <= span.second; t += 1) {
      run.words.push_back(word("w" + std::to_string(run.words.size()), t, t + 0.5));
      run.attribution.word_speakers.push_back(id);
    }
  }
  return run;
}

// The new ids speaker-1 and speaker-2 vanish: each overlaps one earlier speaker for its full ten
// seconds and takes over that id, name and role. The old lines "hello" and "hi" are replaced,
// since nobody corrected them.
TEST(RefinementMerge, WithoutCorrectionsSpeakersAreKeptAndLinesRebuilt) {
  const auto previous = two_speaker_previous();
  const auto run = new_run({{0, {0, 10}}, {1, {10, 20}}});
  const auto version = merge_refinement(previous, run.words, run.turns, run.attribution);
  EXPECT_EQ(version.speakers, previous.speakers);
  EXPECT_EQ(version.channel_map, (attribution::ChannelMap{{0, "t"}, {1, "c"}}));
  ASSERT_EQ(version.lines.size(), 2u);
  EXPECT_EQ(version.lines[0].id, "refined-1");
  EXPECT_EQ(version.lines[0].speaker, "t");
  EXPECT_EQ(version.lines[1].id, "refined-2");
  EXPECT_EQ(version.lines[1].speaker, "c");
}

TEST(RefinementMerge, NewLineNumbersSkipPreviousIds) {
  auto previous = two_speaker_previous();
  // This line is not kept, yet its id stays reserved, so an id from the previous transcript never
  // comes to mean a different line.
  previous.transcript.lines[0].id = "refined-1";
  const auto run = new_run({{0, {0, 10}}, {1, {10, 20}}});
  const auto version = merge_refinement(previous, run.words, run.turns, run.attribution);
  ASSERT_EQ(version.lines.size(), 2u);
  EXPECT_EQ(version.lines[0].id, "refined-2");
  EXPECT_EQ(version.lines[1].id, "refined-3");
}

TEST(RefinementMerge, MatchingTakesTheLargestOverlapAndTheFirstIdOnTies) {
  auto previous = two_speaker_previous();
  // Two new speakers both overlapping "t" most map to it.
  auto run = new_run({{0, {0, 5}}, {1, {5, 10}}, {2, {10, 12}}});
  // Matching is not one to one. Speaker-1 and speaker-2 each share five seconds with "t", so both
  // become "t", as when a new run splits one voice in two.
  auto matches = matching_identities(previous.channel_map, previous.turns, run.attribution.channel_map, run.turns);
  EXPECT_EQ(matches, (std::map<std::string, std::string>{{"speaker-1", "t"}, {"speaker-2", "t"}, {"speaker-3", "c"}}));
  // Equal overlap with "c" and "t": "c" sorts first.
  matches = matching_identities(previous.channel_map, previous.turns, {{0, "n"}}, {{0, 8, 12}});
  EXPECT_EQ(matches, (std::map<std::string, std::string>{{"n", "c"}}));
}

// The speech at 32 seconds lies past both earlier turns, which end at 20, so it matches nobody.
// Under 0.2 seconds it goes to "Unassigned"; from 0.2 on it gets a numbered speaker. In the last
// case the id "unassigned" is already stored, so the catch-all keeps its name but takes a free
// number as its id.
TEST(RefinementMerge, ShortUnmatchedSpeechGoesToTheCatchAllSpeaker) {
  struct Case {
    const char* name;
    double seconds;
    std::set<std::string> stored;
    std::string want_id, want_name;
  };
  const std::vector<Case> cases{
      {"below the minimum", 0.19, {"t", "c"}, "unassigned", "Unassigned"},
      {"at the minimum, taken numbers skipped", 0.2, {"t", "c", "speaker-1", "speaker-3"}, "speaker-2", "Speaker 2"},
      {"unassigned only as a deleted id", 0.1, {"t", "c", "unassigned", "speaker-1"}, "speaker-2", "Unassigned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto previous = two_speaker_previous();
    previous.stored_speaker_ids = c.stored;
    previous.channel_map[5] = "speaker-3";  // a channel of a speaker no longer listed still takes its id
    WordAttribution attribution;
    attribution.transcript.speakers = {{"speaker-9", "Speaker 9", SpeakerRole::Other, 45}};
    attribution.channel_map = {{7, "speaker-9"}};
    attribution.word_speakers = {"speaker-9"};
    const std::vector<RawWord> words{word("late", 32, 32 + c.seconds)};
    const std::vector<RawSpeakerTurn> turns{{7, 32, 32 + c.seconds}};
    const auto version = merge_refinement(previous, words, turns, attribution);
    // Both earlier speakers stay listed although neither has a line any more. The new one is added
    // after them, and the run's own id, speaker-9, is not carried over.
    ASSERT_EQ(version.speakers.size(), 3u);
    EXPECT_EQ(version.speakers[2].id, c.want_id);
    EXPECT_EQ(version.speakers[2].name, c.want_name);
    EXPECT_EQ(version.channel_map.at(7), c.want_id);
    ASSERT_EQ(version.lines.size(), 1u);
    EXPECT_EQ(version.lines[0].speaker, c.want_id);
  }
}

TEST(RefinementMerge, CorrectedLinesProtectTheirWordsAndCarryTheirSpeakers) {
  auto previous = two_speaker_previous();
  // The four lines cover a text correction, two overlapping speaker corrections (4 to 8 and 6 to
  // 9), and an uncorrected line that must disappear.
  previous.transcript.lines = {line("line-1", 0, 4, "t", "hello"), line("line-2", 4, 8, "t", "kept"),
                               line("line-3", 6, 9, "t", "x"), line("line-4", 10, 20, "c", "hi")};
  previous.transcript.lines[0].text = "Hello, corrected.";
  previous.transcript.lines[0].text_corrected = true;
  previous.transcript.lines[1].speaker = "c";
  previous.transcript.lines[1].speaker_corrected = true;
  previous.transcript.lines[2].speaker = "x-later";
  previous.transcript.lines[2].speaker_corrected = true;
  NewRun run = new_run({{0, {0, 10}}});
  // Midpoints: 3.75 (inside the text-corrected line), 4.0 (its end: dropped; also the start of line-2).
  run.words = {word("a", 3.5, 4.0), word("b", 3.75, 4.25), word("c", 5, 5.5), word("d", 7, 7.5), word("e", 9.5, 9.9)};
  // word_speakers runs parallel to words, so replacing the words means resizing it as well.
  run.attribution.word_speakers.assign(run.words.size(), "speaker-1");
  const auto version = merge_refinement(previous, run.words, run.turns, run.attribution);
  ASSERT_EQ(version.lines.size(), 4u);
  EXPECT_EQ(version.lines[0].id, "line-1");  // kept, text-corrected
  EXPECT_TRUE(version.lines[0].text_corrected);
  // Midpoint 5.25 lies in line-2 alone. The new run would give "t", which is kept as the original
  // speaker beneath the user's choice. For "d" the midpoint is 7.25, which lies in both corrected
  // lines.
  EXPECT_EQ(version.lines[1].text, "c");  // inside line-2 only: its corrected speaker
  EXPECT_EQ(version.lines[1].speaker, "c");
  EXPECT_EQ(version.lines[1].original_speaker, "t");
  EXPECT_TRUE(version.lines[1].speaker_corrected);
  EXPECT_EQ(version.lines[2].text, "d");  // inside line-2 and line-3: the later-listed wins
  EXPECT_EQ(version.lines[2].speaker, "x-later");
  // Midpoint 9.7 is past the last correction, which ends at 9, so the matched speaker stands.
  EXPECT_EQ(version.lines[3].text, "e");
  EXPECT_FALSE(version.lines[3].speaker_corrected);
}

// Both lines start at 4.8, so start time alone cannot order them; the tie puts the new line first.
// The word survives because its midpoint, 4.9, lies beyond the kept line's end at 4.85, even
// though the two overlap.
TEST(RefinementMerge, NewLineBeforeKeptLineOnEqualStart) {
  auto previous = two_speaker_previous();
  previous.transcript.lines = {line("line-1", 4.8, 4.85, "t", "kept")};
  previous.transcript.lines[0].text_corrected = true;
  NewRun run = new_run({{0, {0, 10}}});
  run.words = {word("new", 4.8, 5.0)};  // midpoint 4.9 lies after the kept line
  run.attribution.word_speakers = {"speaker-1"};
  const auto version = merge_refinement(previous, run.words, run.turns, run.attribution);
  ASSERT_EQ(version.lines.size(), 2u);
  EXPECT_EQ(version.lines[0].text, "new");
  EXPECT_EQ(version.lines[1].id, "line-1");
}

}  // namespace
}  // namespace talvorin::domain::transcript::refinement
