/*
 * Converts a session speaker to its four-key JSON object and back. Both directions take the role's
 * word from kSpeakerRoleWords, and an absent colour is written as null.
 */
#include "domain/session_speaker.hpp"

#include "domain/json_fields.hpp"
#include "domain/json_object.hpp"

namespace talvorin::domain::session {

nlohmann::ordered_json to_json(const SessionSpeakerRecord& speaker) {
  JsonObject out(4);
  out.add("id", speaker.id);
  out.add("name", speaker.name);
  out.add("role", as_str(speaker.role));
  out.add("color", speaker.color ? nlohmann::ordered_json(*speaker.color) : nlohmann::ordered_json(nullptr));
  return std::move(out).take();
}

Result<SessionSpeakerRecord> speaker_from_json(const nlohmann::json& value) {
  using namespace json_fields;
  TRY_VOID(require_object(value, {"id", "name", "role", "color"}, UnknownKeys::Refuse));
  SessionSpeakerRecord speaker;
  speaker.id = TRY(required_string(value, "id"));
  speaker.name = TRY(required_string(value, "name"));
  const std::string role = TRY(required_string(value, "role"));
  const auto parsed = kSpeakerRoleWords.find(role);
  // This is a decode error that quotes the word, unlike the vault error parse_stored_role gives
  // for stored rows.
  if (!parsed) return std::unexpected(decode_error("unknown speaker role `" + role + "`"));
  speaker.role = *parsed;
  // The test is for presence, so a colour of 0 is kept. The limit 0xFFFF is the largest 16-bit
  // value, so the cast loses nothing.
  if (auto color = TRY(optional_u64(value, "color", 0xFFFF))) speaker.color = static_cast<std::uint16_t>(*color);
  return speaker;
}

}  // namespace talvorin::domain::session
