// The refinement merge: a full transcript arriving over a stored (live, possibly reviewed)
// one keeps the clinician's speakers and corrections. Previous speakers are recognised in the
// new diarization by overlapping speech; text-corrected lines stay word for word; speaker
// corrections carry onto the new words spoken inside them. Pure; never fails.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/session/session_speaker.hpp"
#include "domain/session/session_transcript.hpp"
#include "domain/transcript/word_attribution.hpp"

namespace talvorin::domain::transcript::refinement {

// What the commit reads of the stored transcript before it merges.
struct PreviousTranscript {
  session::SessionTranscript transcript;
  std::vector<session::SessionSpeakerRecord> speakers;  // the session's current speakers, in display order
  std::vector<attribution::RawSpeakerTurn> turns;
  attribution::ChannelMap channel_map;
  std::set<std::string> stored_speaker_ids;  // every session_speakers row, deleted ones included
};

// New speaker id -> previous speaker id, by the largest overlap of their speech.
std::map<std::string, std::string> matching_identities(const attribution::ChannelMap& previous_channels,
                                                       const std::vector<attribution::RawSpeakerTurn>& previous_turns,
                                                       const attribution::ChannelMap& new_channels,
                                                       const std::vector<attribution::RawSpeakerTurn>& new_turns);

// For each word, the corrected speaker of the last-listed speaker-corrected line it falls in.
std::vector<std::optional<std::string>> speaker_corrections(
    const std::vector<session::TranscriptLineRecord>& previous_lines, const std::vector<attribution::RawWord>& words);

attribution::AttributedVersion merge_refinement(const PreviousTranscript& previous,
                                                const std::vector<attribution::RawWord>& words,
                                                const std::vector<attribution::RawSpeakerTurn>& turns,
                                                const attribution::WordAttribution& attribution);

}  // namespace talvorin::domain::transcript::refinement
