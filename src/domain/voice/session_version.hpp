// VoiceSessionVersion: the exact state of a session that a voice check or a speaker review
// works on — its transcription generation and the transcript's and speakers' revisions. Results
// made for one version are stored only while the session is still at it. A plain value.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"
#include "domain/uuid.hpp"

namespace talvorin::domain::voice {

struct VoiceSessionVersion {
  Uuid session_id;
  std::int64_t generation = 0;
  std::int64_t transcript_revision = 0;
  std::int64_t speaker_revision = 0;

  // A real session and no negative number.
  bool well_formed() const;
  nlohmann::ordered_json to_json() const;
  static domain::Decoded<VoiceSessionVersion> from_json(const nlohmann::json& value);
  friend bool operator==(const VoiceSessionVersion&, const VoiceSessionVersion&) = default;
};

}  // namespace talvorin::domain::voice
