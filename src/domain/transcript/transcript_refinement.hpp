// Helpers of the transcript refinement merge: time intervals per diarizer channel, the next
// free speaker number, and appending a run of words as lines with an optional speaker override.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "domain/transcript/word_attribution.hpp"

namespace talvorin::domain::transcript::refinement {

using Interval = std::pair<double, double>;

// Sorted by start (total order of doubles); touching or overlapping intervals merged.
std::vector<Interval> merge_intervals(std::vector<Interval> intervals);
// Each channel's turns merged, ordered by channel number.
std::map<std::uint32_t, std::vector<Interval>> channel_intervals(const std::vector<attribution::RawSpeakerTurn>& turns);
// The smallest n from 1 for which "speaker-<n>" is not taken.
std::uint64_t next_speaker_number(const std::set<std::string>& used_ids);
// Appends the lines of a run; with an override each line takes it as its speaker, keeps the
// attributed one as its original speaker and is marked speaker-corrected.
void append_run(std::vector<session::TranscriptLineRecord>& lines, const std::vector<attribution::RawWord>& words,
                const std::vector<std::string>& speaker_ids, const std::optional<std::string>& override_speaker);

}  // namespace talvorin::domain::transcript::refinement
