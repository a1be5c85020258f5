// A speaker of a session: the id the transcript lines carry, the clinician's name for it,
// its role and an optional colour hue. Equal when all four fields are equal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/json_writer.hpp"
#include "domain/session/speaker_role.hpp"

namespace talvorin::domain::session {

struct SessionSpeakerRecord {
  std::string id;
  std::string name;
  SpeakerRole role = SpeakerRole::Unassigned;
  std::optional<std::uint16_t> color;

  friend bool operator==(const SessionSpeakerRecord&, const SessionSpeakerRecord&) = default;
};

// The page form, as text or as a tree (`to_json`).
template <JsonOutput Out>
void write_json(Out& out, const SessionSpeakerRecord& speaker);
nlohmann::ordered_json to_json(const SessionSpeakerRecord& speaker);
// All four keys are read; `color` may be null. Any other key is refused.
Result<SessionSpeakerRecord> speaker_from_json(const nlohmann::json& value);

}  // namespace talvorin::domain::session
