/*
 * Writes a session speaker as JSON and reads one back with the same four keys. Roles travel as
 * words from a table, and an unknown word is an error, not a default.
 */
#include "domain/session/session_speaker.hpp"

#include "domain/json_fields.hpp"

namespace talvorin::domain::session {

template <JsonOutput Out>
void write_json(Out& out, const SessionSpeakerRecord& speaker) {
  out.begin_object();
  field(out, "id", speaker.id);
  field(out, "name", speaker.name);
  field(out, "role", as_str(speaker.role));
  field(out, "color", speaker.color);
  out.end_object();
}
template void write_json(JsonWriter&, const SessionSpeakerRecord&);
template void write_json(JsonBuilder&, const SessionSpeakerRecord&);

nlohmann::ordered_json to_json(const SessionSpeakerRecord& speaker) {
  return build_tree([&](JsonBuilder& out) { write_json(out, speaker); });
}

Result<SessionSpeakerRecord> speaker_from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"id", "name", "role", "color"}, UnknownKeys::Refuse));
  SessionSpeakerRecord speaker;
  speaker.id = TRY(required_string(value, "id"));
  speaker.name = TRY(required_string(value, "name"));
  const std::string role = TRY(required_string(value, "role"));
  const auto parsed = kSpeakerRoleWords.find(role);
  if (!parsed) return std::unexpected(decode_error("unknown speaker role `" + role + "`"));
  speaker.role = *parsed;
  // The bound 0xFFFF keeps the cast to 16 bits from losing digits. The condition tests presence,
  // so colour 0 is kept; the hue limit of 360 is applied later, when the speaker update is
  // validated.
  if (auto color = TRY(optional_u64(value, "color", 0xFFFF))) speaker.color = static_cast<std::uint16_t>(*color);
  return speaker;
}

}  // namespace talvorin::domain::session
