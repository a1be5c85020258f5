// The client record the page shows and edits, the typed fields, the two stored enumerations and the rules that clean what the user typed. Values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/json_input.hpp"
#include "domain/json_writer.hpp"

namespace talvorin::domain::client {

enum class ClientColor { Lilac, Mint, Peach, Blue };
enum class RecordingPreference { Allowed, NotesOnly };

std::string_view as_str(ClientColor color);  // JSON and stored word
// JSON words are the variant names; stored words are snake case.
std::string_view json_word(RecordingPreference preference);
std::string_view stored_word(RecordingPreference preference);

Result<ClientColor> parse_stored_color(std::string_view word);
Result<RecordingPreference> parse_stored_recording_preference(std::string_view word);
domain::Decoded<RecordingPreference> recording_preference_from_json(const nlohmann::json& value);

// The colour a new client gets when `existing_clients` clients exist.
ClientColor color_for_new_client(std::uint64_t existing_clients);

struct ClientRecord {
  std::string id;
  std::string name;
  std::string reference;
  std::string pronouns;
  std::string email;
  std::string phone;
  std::string focus;
  std::string notes;
  ClientColor color = ClientColor::Lilac;
  RecordingPreference recording_preference = RecordingPreference::Allowed;
  std::optional<std::string> recording_preference_updated_at;
  std::optional<std::string> archived_at;
  std::uint32_t session_count = 0;
  std::optional<std::string> last_session_date;
  std::int64_t revision = 0;
  std::string created_at;
  std::string updated_at;

  nlohmann::ordered_json to_json() const;
};

struct ClientListResponse {
  std::vector<ClientRecord> clients;
  std::string next_reference;

  nlohmann::ordered_json to_json() const;
};

// The page forms, as text or as a tree (`to_json`).
template <JsonOutput Out>
void write_json(Out& out, const ClientRecord& client);
template <JsonOutput Out>
void write_json(Out& out, const ClientListResponse& list);

// The seven typed fields, in the order they are checked.
struct ClientFields {
  std::string name;
  std::string reference;
  std::string pronouns;
  std::string email;
  std::string phone;
  std::string focus;
  std::string notes;

  friend bool operator==(const ClientFields&, const ClientFields&) = default;
};

Result<ClientFields> validate_fields(const ClientFields& fields);
Result<std::string> clean_notes(std::string_view notes);
bool is_plausible_email(std::string_view text);
// "CL-" and the next number after the highest CL-/cl- reference, at least three digits.
std::string next_client_reference(std::span<const std::string> references);

}  // namespace talvorin::domain::client
