// Word-level speaker attribution: recognised words and diarizer turns become the session's
// speakers and transcript lines. Every word gets exactly one speaker. Pure; never fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/session/session_speaker.hpp"
#include "domain/session/transcript_line.hpp"
#include "domain/vocabulary/vocabulary_replacement.hpp"

namespace talvorin::domain::transcript::attribution {

inline constexpr std::string_view kUnassignedSpeakerId = "unassigned";
inline constexpr std::string_view kUnassignedSpeakerName = "Unassigned";
// A pause longer than this between two words of one speaker starts a new line.
inline constexpr double kLinePauseSeconds = 2.0;

struct RawWord {
  std::string text;
  double start = 0;
  double end = 0;
  std::optional<double> confidence;
  std::optional<vocabulary::VocabularyReplacement> vocabulary;
  // Probability of each diarizer channel having spoken the word, by channel number.
  std::vector<double> speaker_probabilities;
  friend bool operator==(const RawWord&, const RawWord&) = default;
};

struct RawSpeakerTurn {
  std::uint32_t channel = 0;
  double start = 0;
  double end = 0;
  friend bool operator==(const RawSpeakerTurn&, const RawSpeakerTurn&) = default;
};

using ChannelMap = std::map<std::uint32_t, std::string>;

struct AttributedTranscript {
  std::vector<session::SessionSpeakerRecord> speakers;
  std::vector<session::TranscriptLineRecord> lines;
  friend bool operator==(const AttributedTranscript&, const AttributedTranscript&) = default;
};

struct WordAttribution {
  AttributedTranscript transcript;
  ChannelMap channel_map;
  std::vector<std::string> word_speakers;  // one per word, in word order
  friend bool operator==(const WordAttribution&, const WordAttribution&) = default;
};

struct AttributedVersion {
  std::vector<session::SessionSpeakerRecord> speakers;
  std::vector<session::TranscriptLineRecord> lines;
  ChannelMap channel_map;
  friend bool operator==(const AttributedVersion&, const AttributedVersion&) = default;
};

// Each word goes to the channel whose turns overlap it most; without overlap, to its most
// probable channel, else to the nearest turn, else to the unassigned speaker. With a limit,
// only the channels with the most speech are kept and the others' words are attributed again
// among them. Speakers are "speaker-<n>" / "Speaker <n>" in order of first speech.
WordAttribution attribute_word_speakers_with_limit(const std::vector<RawWord>& words,
                                                   const std::vector<RawSpeakerTurn>& turns,
                                                   std::optional<std::uint32_t> channel_limit);

// Lines of one run of words: a new line at every speaker change or long pause; ids
// "line-<n>" from 1; texts joined by single spaces; vocabulary marks at the replaced words.
std::vector<session::TranscriptLineRecord> build_lines(const std::vector<RawWord>& words,
                                                       const std::vector<std::string>& speaker_ids);

nlohmann::ordered_json to_json(const AttributedTranscript& transcript);
Result<AttributedTranscript> attributed_transcript_from_json(const nlohmann::json& value);

}  // namespace talvorin::domain::transcript::attribution
