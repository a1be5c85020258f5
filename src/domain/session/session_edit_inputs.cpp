/*
 * Reads the page's two transcript edits from JSON and checks them in two stages. The from_json
 * functions settle shape and key names only; validate then cleans the values and returns them in a
 * separate validated type, leaving the input untouched. Both stages stop at the first failure, so
 * a caller gets either a complete result or one error, never a partly checked edit.
 */
#include "domain/session/session_edit_inputs.hpp"

#include <set>

#include "domain/text_checks.hpp"

namespace talvorin::domain::session {
namespace {
WorkspaceError refuse(std::string sentence) { return WorkspaceError::validation(std::move(sentence)); }

// CR LF and then every lone CR become LF.
std::string normalise_line_breaks(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r') {
      out.push_back('\n');
      // Skipping the LF of a CR LF pair keeps it one break: "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}
}  // namespace

Result<UpdateSessionSpeakersInput> UpdateSessionSpeakersInput::from_json(const nlohmann::json& value,
                                                                         domain::UnknownKeys unknown) {
  TRY_VOID(require_object(value, {"sessionId", "speakers", "selfSpeakerId"}, unknown));
  UpdateSessionSpeakersInput input;
  input.session_id = TRY(required_string(value, "sessionId"));
  for (const auto& item : *TRY(required_array(value, "speakers")))
    input.speakers.push_back(TRY(speaker_from_json(item)));
  input.self_speaker_id = TRY(optional_string(value, "selfSpeakerId"));
  return input;
}

Result<ValidatedSpeakerUpdate> UpdateSessionSpeakersInput::validate() const {
  ValidatedSpeakerUpdate out;
  out.session_id = TRY(domain::validate_uuid_id(session_id, "Session ID"));
  if (speakers.empty() || speakers.size() > kMaxSpeakers) {
    return std::unexpected(refuse("Session must have between 1 and 24 speakers."));
  }
  // Holds the cleaned ids, both to find duplicates and to look up the self speaker after the loop.
  std::set<std::string> seen;
  for (const auto& speaker : speakers) {
    SessionSpeakerRecord cleaned = speaker;
    cleaned.id = TRY(domain::clean_single_line(speaker.id, kMaxSpeakerIdChars, "Speaker ID"));
    // Uniqueness is judged after cleaning, so two ids that differ only in what cleaning removes
    // count as duplicates; insert reports false for the second one.
    if (cleaned.id.empty() || !seen.insert(cleaned.id).second) {
      return std::unexpected(refuse("Each speaker must have a unique identifier."));
    }
    cleaned.name = TRY(domain::clean_single_line(speaker.name, kMaxSpeakerNameChars, "Speaker name"));
    if (cleaned.name.empty()) return std::unexpected(refuse("Speaker name cannot be empty."));
    // A missing colour passes, as do hues 0 to 359; 360 is refused. The JSON reader has a much
    // wider bound, so this is where the hue range is enforced.
    if (speaker.color && *speaker.color >= 360) {
      return std::unexpected(refuse("Speaker colour must be a hue below 360 degrees."));
    }
    out.speakers.push_back(std::move(cleaned));
  }
  // A blank self speaker counts as none chosen and leaves the result unset instead of failing.
  if (self_speaker_id && !domain::trim(*self_speaker_id).empty()) {
    // Cleaned by the same rule as the listed ids, since otherwise the lookup in `seen` could miss
    // a speaker that is there.
    std::string self = TRY(domain::clean_single_line(*self_speaker_id, kMaxSpeakerIdChars, "Self speaker ID"));
    if (!seen.contains(self)) return std::unexpected(refuse("Selected clinician speaker is not part of this session."));
    out.self_speaker_id = std::move(self);
  }
  return out;
}

Result<SaveTranscriptCorrectionInput> SaveTranscriptCorrectionInput::from_json(const nlohmann::json& value,
                                                                               domain::UnknownKeys unknown) {
  TRY_VOID(require_object(value, {"sessionId", "lineId", "speaker", "text"}, unknown));
  SaveTranscriptCorrectionInput input;
  input.session_id = TRY(required_string(value, "sessionId"));
  input.line_id = TRY(required_string(value, "lineId"));
  input.speaker = TRY(optional_string(value, "speaker"));
  input.text = TRY(optional_string(value, "text"));
  return input;
}

Result<ValidatedTranscriptCorrection> SaveTranscriptCorrectionInput::validate() const {
  ValidatedTranscriptCorrection out;
  out.session_id = TRY(domain::validate_uuid_id(session_id, "Session ID"));
  out.line_id = TRY(domain::clean_single_line(line_id, kMaxLineIdChars, "Line ID"));
  if (out.line_id.empty()) return std::unexpected(refuse("Line ID is required."));
  if (speaker) {
    out.speaker = TRY(domain::clean_single_line(*speaker, kMaxSpeakerIdChars, "Speaker ID"));
    if (out.speaker->empty()) return std::unexpected(refuse("Speaker ID cannot be empty."));
  }
  // Either change may come alone, but a correction with neither is refused, so a validated one has
  // at least one of the two set.
  if (!speaker && !text) return std::unexpected(refuse("Provide a speaker or text change to save."));
  if (text) {
    // Runs before the character check below, which exempts only tab and LF, so that pasted text
    // with CR LF breaks arrives there with plain LF.
    const std::string normalised = normalise_line_breaks(*text);
    // This is a view into `normalised`, which must therefore outlive it until the copy into
    // out.text.
    const std::string_view trimmed = domain::trim(normalised);
    if (trimmed.empty()) return std::unexpected(refuse("Transcript message cannot be empty."));
    // The limit counts UTF-8 bytes after trimming, not characters: text made of two-byte
    // characters reaches 32768 at 16384 characters.
    if (trimmed.size() > kMaxCorrectionBytes) return std::unexpected(refuse("Transcript message is too long."));
    for (char32_t c : domain::decode_utf8(trimmed)) {
      if (domain::is_control(c) && c != U'\t' && c != U'\n') {
        return std::unexpected(refuse("Transcript message cannot contain control characters."));
      }
    }
    out.text = std::string(trimmed);
  }
  return out;
}

}  // namespace talvorin::domain::session
