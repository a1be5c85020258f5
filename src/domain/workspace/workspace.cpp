/*
 * Converts the workspace's settings, vault status and events to the JSON the page reads, and reads
 * session defaults back. Enumerations are written by using their numeric value as an index into
 * the word tables below, so table order and enum order must agree. Settings are serialised from
 * the inside out, and a settings event carries that same form. The account name helper stands
 * apart and only cleans text.
 */
#include "domain/workspace/workspace.hpp"

#include <array>

#include "core/base/try.hpp"
#include "domain/single_line.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::workspace {

using domain::Decoded;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// `as_str` indexes this table by enum value, while parsing searches it by word. A new member
// therefore needs its row at the same position as in ExpectedSpeakers.
constexpr std::array kSpeakers{
    std::pair{ExpectedSpeakers::Two, std::string_view("2")},
    std::pair{ExpectedSpeakers::Three, std::string_view("3")},
    std::pair{ExpectedSpeakers::Auto, std::string_view("auto")},
};

// In the order of VaultStateKind: SchemaMismatch has value 4 and so yields "schema_mismatch". A
// state inserted in the enum alone would shift the words after it.
constexpr std::array<std::string_view, 6> kVaultStates{"ready",      "locked",          "key_missing",
                                                       "unreadable", "schema_mismatch", "error"};

// This table and the next are both indexed by WorkspaceEventType and must stay in step: index 1
// pairs the tag "model_status_changed" with the member "status".
constexpr std::array<std::string_view, 4> kEventTags{"recording_changed", "model_status_changed", "jobs_changed",
                                                     "settings_changed"};
constexpr std::array<std::string_view, 4> kEventMembers{"recording", "status", "jobs", "settings"};

Decoded<std::string> word_of(const json& value) { return domain::as_string(value); }

}  // namespace

std::string_view as_str(ExpectedSpeakers speakers) { return kSpeakers[static_cast<std::size_t>(speakers)].second; }

// Matches exactly, so "Auto" is refused. The failure is worded as a vault error, which fits a
// stored preference; `SessionDefaults::from_json` reuses the search but reports its own error.
Result<ExpectedSpeakers> parse_stored_expected_speakers(std::string_view word) {
  for (const auto& [value, name] : kSpeakers) {
    if (name == word) return value;
  }
  return std::unexpected(WorkspaceError::vault("Stored speaker count preference is invalid."));
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
ordered_json SessionDefaults::to_json() const {
  ordered_json out;
  out["type"] = session::as_str(type);
  out["language"] = vocabulary::builtin::as_str(language);
  out["speakers"] = as_str(speakers);
  return out;
}

Decoded<SessionDefaults> SessionDefaults::from_json(const json& value) {
  const auto reader =
      TRY(domain::FieldReader::open(value, {{"type"}, {"language"}, {"speakers"}}, domain::UnknownKeys::Ignore));
  SessionDefaults out;
  const std::string type = TRY(word_of(*TRY(reader.required("type"))));
  const auto parsed_type = session::kSessionTypeWords.find(type);
  if (!parsed_type) return std::unexpected(domain::unknown_variant(type));
  out.type = *parsed_type;
  out.language = TRY(vocabulary::builtin::speech_language_from_json(*TRY(reader.required("language"))));
  const std::string speakers = TRY(word_of(*TRY(reader.required("speakers"))));
  const auto parsed_speakers = parse_stored_expected_speakers(speakers);
  // Drops the vault error and reports a decoding error that names the word, since this text came
  // from input and not from storage.
  if (!parsed_speakers) return std::unexpected(domain::unknown_variant(speakers));
  out.speakers = *parsed_speakers;
  return out;
}

ordered_json WorkspaceSettings::to_json() const {
  ordered_json out;
  out["profile"] = profile.to_json();
  out["sessionDefaults"] = session_defaults.to_json();
  out["noteDefaults"] = note_defaults.to_json();
  out["revision"] = revision;
  out["updatedAt"] = updated_at;
  return out;
}

std::string_view as_str(VaultStateKind kind) { return kVaultStates[static_cast<std::size_t>(kind)]; }

ordered_json VaultStatus::to_json() const {
  ordered_json out;
  out["state"] = as_str(state);
  // A missing value is written as null instead of leaving the key out, so the page finds all three
  // keys in each status.
  out["message"] = message ? ordered_json(*message) : ordered_json(nullptr);
  out["schemaVersion"] = schema_version ? ordered_json(*schema_version) : ordered_json(nullptr);
  return out;
}

WorkspaceEvent WorkspaceEvent::recording_changed(ordered_json recording) {
  return {WorkspaceEventType::RecordingChanged, std::move(recording)};
}

WorkspaceEvent WorkspaceEvent::model_status_changed(ordered_json status) {
  return {WorkspaceEventType::ModelStatusChanged, std::move(status)};
}

WorkspaceEvent WorkspaceEvent::jobs_changed(ordered_json jobs) {
  return {WorkspaceEventType::JobsChanged, std::move(jobs)};
}

// The settings are serialised at this moment; changing them afterwards does not alter the event.
WorkspaceEvent WorkspaceEvent::settings_changed(const WorkspaceSettings& settings) {
  return {WorkspaceEventType::SettingsChanged, settings.to_json()};
}

// Puts the payload under a key chosen by the type: JobsChanged is 2, which gives {"type":
// "jobs_changed", "jobs": ...}. The member is copied, so the event can be serialised again.
ordered_json WorkspaceEvent::to_json() const {
  const auto index = static_cast<std::size_t>(type_);
  ordered_json out;
  out["type"] = kEventTags[index];
  out[std::string(kEventMembers[index])] = member_;
  return out;
}

// Collapses each run of white space and control characters to one space and drops the runs at both
// ends: "  A \t B " becomes "A B".
std::optional<std::string> account_profile_name(std::string_view display_name) {
  std::string joined;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < display_name.size()) {
    // `decode_at` moves `i` past the character it reads, so the start is saved first; the bytes
    // between the two are then copied unchanged.
    const std::size_t start = i;
    const char32_t c = domain::decode_at(display_name, i);
    if (domain::is_control(c) || domain::is_white_space(c)) {
      // The space is only noted here and written when another kept character follows, which is why
      // none appears at the end. While nothing has been kept yet, none is noted.
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(' ');
    pending_space = false;
    joined.append(display_name.substr(start, i - start));
  }
  // Trimming follows the cut because the 100th character may be a joining space, which would
  // otherwise end the name.
  std::string_view kept = domain::trim(domain::first_chars(joined, 100));
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

}  // namespace talvorin::domain::workspace
