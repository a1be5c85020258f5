// WorkspaceError: the one error every command returns to the page.
// A plain immutable value: a code from a closed list and one user-facing sentence. It
// crosses threads freely; only {code, message} ever leaves the process.
#pragma once

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/try.hpp"
#include "platform/log/log.hpp"
#include "core/ipc/assistant_correction.hpp"

namespace talvorin::core::ipc {

enum class WorkspaceErrorCode {
  UnauthorizedWindow,
  AccountRequired,
  AccountMismatch,
  VaultLocked,
  KeyMissing,
  VaultUnreadable,
  SchemaMismatch,
  VaultError,
  Validation,
  NotFound,
  Conflict,
  ConsentRequired,
  ModelUnavailable,
  AudioUnsupported,
  AudioTooLong,
  AudioTooLarge,
  AudioUnreadable,
  AudioOutputMuted,
  Cancelled,
  Internal,
};

// The snake_case word the page receives.
std::string_view as_str(WorkspaceErrorCode code);
// The variant name, for diagnostics.
std::string_view debug_name(WorkspaceErrorCode code);
// The same name as a log token: `{}` of a WorkspaceErrorCode in a log line writes it.
platform::log::Token log_name(WorkspaceErrorCode code);
std::optional<WorkspaceErrorCode> parse_code(std::string_view word);

inline constexpr std::string_view kDatabaseFailureMessage = "Talvorin couldn't read or save your data. Try again.";

class WorkspaceError {
 public:
  WorkspaceError(WorkspaceErrorCode code, std::string message);

  static WorkspaceError validation(std::string message);
  static WorkspaceError key_missing(std::string message);
  static WorkspaceError vault_locked(std::string message);
  static WorkspaceError vault(std::string message);
  static WorkspaceError not_found(std::string message);
  static WorkspaceError conflict(std::string message);
  static WorkspaceError model_unavailable(std::string message);
  static WorkspaceError cancelled(std::string message);
  static WorkspaceError internal(std::string message);
  static WorkspaceError audio_too_long();
  static WorkspaceError audio_unreadable();
  // Any failure of the database layer: its own text never reaches the user.
  static WorkspaceError from_database_failure();

  WorkspaceErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  std::optional<AssistantCorrection> assistant_correction() const { return assistant_correction_; }
  WorkspaceError with_assistant_correction(AssistantCorrection correction) const;

  // The display text is the sentence alone.
  const std::string& to_string() const { return message_; }
  // {code, message} in that order; the correction never leaves the process.
  nlohmann::ordered_json to_json() const;
  std::string debug_string() const;

  friend bool operator==(const WorkspaceError&, const WorkspaceError&) = default;

 private:
  WorkspaceErrorCode code_;
  std::string message_;
  std::optional<AssistantCorrection> assistant_correction_;
};

std::ostream& operator<<(std::ostream& out, const WorkspaceError& error);

}  // namespace talvorin::core::ipc

namespace talvorin {
using core::ipc::AssistantCorrection;
using core::ipc::WorkspaceError;
using core::ipc::WorkspaceErrorCode;

template <class T>
using Result = std::expected<T, WorkspaceError>;
using Status = std::expected<void, WorkspaceError>;
}  // namespace talvorin
