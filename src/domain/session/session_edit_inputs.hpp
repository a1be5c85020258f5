// The page's edits of a session's transcript: replacing its speakers and correcting one line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/json_fields.hpp"
#include "domain/session/session_speaker.hpp"

namespace talvorin::domain::session {

// Sets the size limits of transcript edits and pairs each raw input with a validated counterpart.
// from_json fills the raw type and validate returns the counterpart, so code that takes the
// validated type can rely on the limits having been applied. The refusal sentence for the speaker
// count spells out 24 by hand and must change along with kMaxSpeakers.
inline constexpr std::size_t kMaxSpeakers = 24;
inline constexpr std::size_t kMaxSpeakerIdChars = 64;
inline constexpr std::size_t kMaxSpeakerNameChars = 60;
inline constexpr std::size_t kMaxLineIdChars = 64;
inline constexpr std::size_t kMaxCorrectionBytes = 32768;

struct ValidatedSpeakerUpdate {
  std::string session_id;
  std::vector<SessionSpeakerRecord> speakers;
  // When set by validate, this equals the id of one of the `speakers` above; it is unset if the
  // input had none or a blank one.
  std::optional<std::string> self_speaker_id;
};

struct UpdateSessionSpeakersInput {
  std::string session_id;
  std::vector<SessionSpeakerRecord> speakers;
  std::optional<std::string> self_speaker_id;

  // The page's command ignores unknown keys; a stricter reader may refuse them.
  static Result<UpdateSessionSpeakersInput> from_json(const nlohmann::json& value,
                                                      domain::UnknownKeys unknown = domain::UnknownKeys::Ignore);
  Result<ValidatedSpeakerUpdate> validate() const;
};

struct ValidatedTranscriptCorrection {
  std::string session_id;
  std::string line_id;
  // Unset means the edit does not touch the speaker; the same holds for `text`.
  std::optional<std::string> speaker;
  std::optional<std::string> text;
};

struct SaveTranscriptCorrectionInput {
  std::string session_id;
  std::string line_id;
  std::optional<std::string> speaker;
  std::optional<std::string> text;

  static Result<SaveTranscriptCorrectionInput> from_json(const nlohmann::json& value,
                                                         domain::UnknownKeys unknown = domain::UnknownKeys::Ignore);
  Result<ValidatedTranscriptCorrection> validate() const;
};

}  // namespace talvorin::domain::session
