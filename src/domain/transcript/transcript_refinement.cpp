/*
 * Reduces diarizer turns to sorted, disjoint intervals per channel, so no stretch of speech
 * appears twice in one channel, and adds runs of words to a growing list of lines.
 * channel_intervals groups the turns and passes each group through merge_intervals, while
 * append_run leaves the splitting into lines to build_lines. Nothing is kept between calls.
 */
#include "domain/transcript/transcript_refinement.hpp"

#include <algorithm>
#include <cmath>

namespace talvorin::domain::transcript::refinement {

std::vector<Interval> merge_intervals(std::vector<Interval> intervals) {
  // strong_order stays a valid ordering even for NaN starts, which a plain < would not give the
  // sort.
  std::stable_sort(intervals.begin(), intervals.end(),
                   [](const Interval& a, const Interval& b) { return std::strong_order(a.first, b.first) < 0; });
  std::vector<Interval> merged;
  for (const auto& interval : intervals) {
    if (!merged.empty() && interval.first <= merged.back().second) {
      // A later interval can end earlier: (0, 10) followed by (2, 3) must stay (0, 10).
      merged.back().second = std::max(merged.back().second, interval.second);
    } else {
      merged.push_back(interval);
    }
  }
  return merged;
}

std::map<std::uint32_t, std::vector<Interval>> channel_intervals(
    const std::vector<attribution::RawSpeakerTurn>& turns) {
  std::map<std::uint32_t, std::vector<Interval>> by_channel;
  for (const auto& turn : turns) by_channel[turn.channel].emplace_back(turn.start, turn.end);
  for (auto& [_, intervals] : by_channel) intervals = merge_intervals(std::move(intervals));
  return by_channel;
}

std::uint64_t next_speaker_number(const std::set<std::string>& used_ids) {
  std::uint64_t n = 1;
  while (used_ids.contains("speaker-" + std::to_string(n))) ++n;
  return n;
}

void append_run(std::vector<session::TranscriptLineRecord>& lines, const std::vector<attribution::RawWord>& words,
                const std::vector<std::string>& speaker_ids, const std::optional<std::string>& override_speaker) {
  if (words.empty()) return;
  // build_lines restarts its ids at "line-1" for each run, so ids repeat across appended runs.
  for (auto& line : attribution::build_lines(words, speaker_ids)) {
    if (override_speaker) {
      line.original_speaker = line.speaker;
      line.speaker = *override_speaker;
      line.speaker_corrected = true;
    }
    lines.push_back(std::move(line));
  }
}

}  // namespace talvorin::domain::transcript::refinement
