// The workspace as a whole: settings with the clinician's profile and the defaults for new
// sessions and notes, the vault's status as the page sees it,
// the payload of the four workspace events, and the profile name taken from the account.
// Values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/json_input.hpp"
#include "domain/notes/clinician_profile.hpp"
#include "domain/notes/note_format.hpp"
#include "domain/session/session_type.hpp"
#include "domain/vocabulary/speech_language.hpp"

namespace talvorin::domain::workspace {

using notes::ClinicianProfile;
using session::SessionType;
using vocabulary::builtin::SpeechLanguage;

enum class ExpectedSpeakers { Two, Three, Auto };

std::string_view as_str(ExpectedSpeakers speakers);
Result<ExpectedSpeakers> parse_stored_expected_speakers(std::string_view word);

struct SessionDefaults {
  SessionType type = SessionType::InitialConsultation;
  SpeechLanguage language = SpeechLanguage::English;
  ExpectedSpeakers speakers = ExpectedSpeakers::Two;

  nlohmann::ordered_json to_json() const;
  // All three keys required; others ignored.
  static domain::Decoded<SessionDefaults> from_json(const nlohmann::json& value);
  friend bool operator==(const SessionDefaults&, const SessionDefaults&) = default;
};

struct WorkspaceSettings {
  ClinicianProfile profile;
  SessionDefaults session_defaults;
  notes::NoteDefaults note_defaults;
  std::int64_t revision = 0;
  std::string updated_at;

  nlohmann::ordered_json to_json() const;
};

inline constexpr std::string_view kDefaultRole = "Therapist";

enum class VaultStateKind { Ready, Locked, KeyMissing, Unreadable, SchemaMismatch, Error };

std::string_view as_str(VaultStateKind kind);

struct VaultStatus {
  VaultStateKind state = VaultStateKind::Ready;
  std::optional<std::string> message;
  std::optional<std::int64_t> schema_version;

  nlohmann::ordered_json to_json() const;
  friend bool operator==(const VaultStatus&, const VaultStatus&) = default;
};

enum class WorkspaceEventType { RecordingChanged, ModelStatusChanged, JobsChanged, SettingsChanged };

// The payload of one workspace event: the tag, then its one member. The recording, model
// status and job views arrive already serialised by their own modules.
class WorkspaceEvent {
 public:
  static WorkspaceEvent recording_changed(nlohmann::ordered_json recording);
  static WorkspaceEvent model_status_changed(nlohmann::ordered_json status);
  static WorkspaceEvent jobs_changed(nlohmann::ordered_json jobs);
  static WorkspaceEvent settings_changed(const WorkspaceSettings& settings);

  WorkspaceEventType type() const { return type_; }
  const nlohmann::ordered_json& member() const { return member_; }
  nlohmann::ordered_json to_json() const;

 private:
  WorkspaceEvent(WorkspaceEventType type, nlohmann::ordered_json member) : type_(type), member_(std::move(member)) {}
  WorkspaceEventType type_;
  nlohmann::ordered_json member_;
};

// The clinician's profile name from the account's display name; none when nothing is left.
std::optional<std::string> account_profile_name(std::string_view display_name);

}  // namespace talvorin::domain::workspace
