#include "domain/client/client.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/base/try.hpp"
#include "domain/identifier.hpp"
#include "domain/single_line.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::client {

using domain::Decoded;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::array kColors{
    std::pair{ClientColor::Lilac, std::string_view("lilac")},
    std::pair{ClientColor::Mint, std::string_view("mint")},
    std::pair{ClientColor::Peach, std::string_view("peach")},
    std::pair{ClientColor::Blue, std::string_view("blue")},
};

struct PreferenceWords {
  RecordingPreference value;
  std::string_view json;
  std::string_view stored;
};

constexpr std::array kPreferences{
    PreferenceWords{RecordingPreference::Allowed, "Allowed", "allowed"},
    PreferenceWords{RecordingPreference::NotesOnly, "NotesOnly", "notes_only"},
};

constexpr std::array<std::string_view, 3> kPronouns{"He / him", "She / her", "They / them"};

WorkspaceError invalid(std::string_view message) { return WorkspaceError::validation(std::string(message)); }

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<std::uint64_t> parse_reference_number(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view as_str(ClientColor color) { return kColors[static_cast<std::size_t>(color)].second; }

std::string_view json_word(RecordingPreference preference) {
  return kPreferences[static_cast<std::size_t>(preference)].json;
}

std::string_view stored_word(RecordingPreference preference) {
  return kPreferences[static_cast<std::size_t>(preference)].stored;
}

Result<ClientColor> parse_stored_color(std::string_view word) {
  for (const auto& [color, name] : kColors) {
    if (name == word) return color;
  }
  return std::unexpected(WorkspaceError::vault("Stored client color is invalid."));
}

Result<RecordingPreference> parse_stored_recording_preference(std::string_view word) {
  for (const PreferenceWords& row : kPreferences) {
    if (row.stored == word) return row.value;
  }
  return std::unexpected(WorkspaceError::vault("Stored recording preference is invalid."));
}

Decoded<RecordingPreference> recording_preference_from_json(const json& value) {
  const std::string word = TRY(domain::as_string(value));
  for (const PreferenceWords& row : kPreferences) {
    if (row.json == word) return row.value;
  }
  return std::unexpected(domain::unknown_variant(word));
}

ClientColor color_for_new_client(std::uint64_t existing_clients) {
  return kColors[existing_clients % kColors.size()].first;
}

template <JsonOutput Out>
void write_json(Out& out, const ClientRecord& client) {
  out.begin_object();
  field(out, "id", client.id);
  field(out, "name", client.name);
  field(out, "reference", client.reference);
  field(out, "pronouns", client.pronouns);
  field(out, "email", client.email);
  field(out, "phone", client.phone);
  field(out, "focus", client.focus);
  field(out, "notes", client.notes);
  field(out, "color", as_str(client.color));
  field(out, "recordingPreference", json_word(client.recording_preference));
  field(out, "recordingPreferenceUpdatedAt", client.recording_preference_updated_at);
  field(out, "archivedAt", client.archived_at);
  field(out, "sessionCount", client.session_count);
  field(out, "lastSessionDate", client.last_session_date);
  field(out, "revision", client.revision);
  field(out, "createdAt", client.created_at);
  field(out, "updatedAt", client.updated_at);
  out.end_object();
}
template void write_json(JsonWriter&, const ClientRecord&);
template void write_json(JsonBuilder&, const ClientRecord&);

template <JsonOutput Out>
void write_json(Out& out, const ClientListResponse& list) {
  out.begin_object();
  out.key("clients");
  out.begin_array();
  for (const ClientRecord& client : list.clients) write_json(out, client);
  out.end_array();
  field(out, "nextReference", list.next_reference);
  out.end_object();
}
template void write_json(JsonWriter&, const ClientListResponse&);
template void write_json(JsonBuilder&, const ClientListResponse&);

ordered_json ClientRecord::to_json() const {
  return build_tree([&](JsonBuilder& out) { write_json(out, *this); });
}

ordered_json ClientListResponse::to_json() const {
  return build_tree([&](JsonBuilder& out) { write_json(out, *this); });
}

Result<ClientFields> validate_fields(const ClientFields& in) {
  ClientFields out;
  out.name = TRY(clean_single_line(in.name, 100, "Full name"));
  if (out.name.empty()) return std::unexpected(invalid("Enter the client's full name."));

  out.reference = TRY(clean_single_line(in.reference, 40, "Client reference"));
  for (char c : out.reference) {
    if (!is_ascii_alnum(c) && c != '-') {
      return std::unexpected(invalid("Client reference may only use letters, numbers and hyphens."));
    }
  }

  out.pronouns = std::string(domain::trim(in.pronouns));
  if (!out.pronouns.empty() && std::find(kPronouns.begin(), kPronouns.end(), out.pronouns) == kPronouns.end()) {
    return std::unexpected(invalid("Choose pronouns from the supported options."));
  }

  out.email = TRY(clean_single_line(in.email, 254, "Email"));
  if (!out.email.empty() && !is_plausible_email(out.email)) {
    return std::unexpected(invalid("Enter a valid email address or leave email blank."));
  }

  out.phone = TRY(clean_single_line(in.phone, 40, "Phone"));
  for (char c : out.phone) {
    const bool allowed = (c >= '0' && c <= '9') || c == ' ' || c == '+' || c == '(' || c == ')' || c == '-';
    if (!allowed) return std::unexpected(invalid("Phone number may only contain digits, spaces and +()-."));
  }

  out.focus = TRY(clean_single_line(in.focus, 120, "Focus of care"));
  out.notes = TRY(clean_notes(in.notes));
  return out;
}

Result<std::string> clean_notes(std::string_view notes) {
  std::string unified;
  unified.reserve(notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (notes[i] == '\r') {
      unified.push_back('\n');
      if (i + 1 < notes.size() && notes[i + 1] == '\n') ++i;
    } else {
      unified.push_back(notes[i]);
    }
  }
  const std::string_view trimmed = domain::trim(unified);
  if (trimmed.size() > 8192) return std::unexpected(invalid("Client notes must be 8 KB or smaller."));
  bool control = false;
  domain::for_each_code_point(
      trimmed, [&](char32_t c) { control = control || (domain::is_control(c) && c != U'\t' && c != U'\n'); });
  if (control) return std::unexpected(invalid("Client notes cannot contain control characters."));
  return std::string(trimmed);
}

bool is_plausible_email(std::string_view email) {
  bool white_space = false;
  domain::for_each_code_point(email, [&](char32_t c) { white_space = white_space || domain::is_white_space(c); });
  if (white_space) return false;
  const std::size_t at = email.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = email.substr(at + 1);
  if (domain.size() < 3 || domain.find('@') != std::string_view::npos) return false;
  if (domain.front() == '.' || domain.back() == '.') return false;
  return domain.find('.') != std::string_view::npos;
}

std::string next_client_reference(std::span<const std::string> references) {
  std::uint64_t highest = 0;
  for (const std::string& reference : references) {
    const std::string_view trimmed = domain::trim(reference);
    if (trimmed.size() <= 3 || !(trimmed.starts_with("CL-") || trimmed.starts_with("cl-"))) continue;
    if (const auto number = parse_reference_number(trimmed.substr(3))) highest = std::max(highest, *number);
  }
  const std::uint64_t next = highest == UINT64_MAX ? highest : highest + 1;
  std::string digits = std::to_string(next);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return "CL-" + digits;
}

}  // namespace talvorin::domain::client
