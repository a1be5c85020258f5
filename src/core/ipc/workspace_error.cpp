/*
 * Gives workspace errors their names, factories and output forms. One table links each code to its
 * wire word and its debug name; as_str, debug_name, log_name and parse_code all read it, so the
 * forms cannot drift apart. The factories pair a code with a message, and an optional assistant
 * correction can be attached to a copy. to_json writes the form for the other side, debug_string
 * the full one for diagnosis.
 */
#include "core/ipc/workspace_error.hpp"

#include <array>
#include <utility>

namespace talvorin::core::ipc {
namespace {

// The word goes into JSON and is what parse_code accepts; the debug name serves debug_string and
// the log.
struct CodeWords {
  WorkspaceErrorCode code;
  std::string_view word;
  platform::log::Token debug;
};

// A new code needs a row here, or it will be reported as Internal. Keep Internal last, since entry
// falls back to the last row.
constexpr std::array kCodes{
    CodeWords{WorkspaceErrorCode::UnauthorizedWindow, "unauthorized_window", "UnauthorizedWindow"},
    CodeWords{WorkspaceErrorCode::AccountRequired, "account_required", "AccountRequired"},
    CodeWords{WorkspaceErrorCode::AccountMismatch, "account_mismatch", "AccountMismatch"},
    CodeWords{WorkspaceErrorCode::VaultLocked, "vault_locked", "VaultLocked"},
    CodeWords{WorkspaceErrorCode::KeyMissing, "key_missing", "KeyMissing"},
    CodeWords{WorkspaceErrorCode::VaultUnreadable, "vault_unreadable", "VaultUnreadable"},
    CodeWords{WorkspaceErrorCode::SchemaMismatch, "schema_mismatch", "SchemaMismatch"},
    CodeWords{WorkspaceErrorCode::VaultError, "vault_error", "VaultError"},
    CodeWords{WorkspaceErrorCode::Validation, "validation", "Validation"},
    CodeWords{WorkspaceErrorCode::NotFound, "not_found", "NotFound"},
    CodeWords{WorkspaceErrorCode::Conflict, "conflict", "Conflict"},
    CodeWords{WorkspaceErrorCode::ConsentRequired, "consent_required", "ConsentRequired"},
    CodeWords{WorkspaceErrorCode::ModelUnavailable, "model_unavailable", "ModelUnavailable"},
    CodeWords{WorkspaceErrorCode::AudioUnsupported, "audio_unsupported", "AudioUnsupported"},
    CodeWords{WorkspaceErrorCode::AudioTooLong, "audio_too_long", "AudioTooLong"},
    CodeWords{WorkspaceErrorCode::AudioTooLarge, "audio_too_large", "AudioTooLarge"},
    CodeWords{WorkspaceErrorCode::AudioUnreadable, "audio_unreadable", "AudioUnreadable"},
    CodeWords{WorkspaceErrorCode::AudioOutputMuted, "audio_output_muted", "AudioOutputMuted"},
    CodeWords{WorkspaceErrorCode::Cancelled, "cancelled", "Cancelled"},
    CodeWords{WorkspaceErrorCode::Internal, "internal", "Internal"},
};

// Always returns a row, so the lookups below need no failure case. The reference points into a
// constant table and stays valid.
const CodeWords& entry(WorkspaceErrorCode code) {
  for (const auto& e : kCodes) {
    if (e.code == code) return e;
  }
  return kCodes.back();
}

}  // namespace

std::string_view as_str(WorkspaceErrorCode code) { return entry(code).word; }
std::string_view debug_name(WorkspaceErrorCode code) { return entry(code).debug.view(); }
platform::log::Token log_name(WorkspaceErrorCode code) { return entry(code).debug; }

// The reverse of as_str. The match is exact and case-sensitive: "not_found" gives NotFound, while
// "NotFound" or an empty word gives no value.
std::optional<WorkspaceErrorCode> parse_code(std::string_view word) {
  for (const auto& e : kCodes) {
    if (e.word == word) return e.code;
  }
  return std::nullopt;
}

// Starts without an assistant correction; with_assistant_correction is the way to add one.
WorkspaceError::WorkspaceError(WorkspaceErrorCode code, std::string message)
    : code_(code), message_(std::move(message)) {}

// The factories return a braced pair, which needs the two-argument constructor to stay
// non-explicit.
WorkspaceError WorkspaceError::validation(std::string m) { return {WorkspaceErrorCode::Validation, std::move(m)}; }
WorkspaceError WorkspaceError::key_missing(std::string m) { return {WorkspaceErrorCode::KeyMissing, std::move(m)}; }
WorkspaceError WorkspaceError::vault_locked(std::string m) { return {WorkspaceErrorCode::VaultLocked, std::move(m)}; }
WorkspaceError WorkspaceError::vault(std::string m) { return {WorkspaceErrorCode::VaultError, std::move(m)}; }
WorkspaceError WorkspaceError::not_found(std::string m) { return {WorkspaceErrorCode::NotFound, std::move(m)}; }
WorkspaceError WorkspaceError::conflict(std::string m) { return {WorkspaceErrorCode::Conflict, std::move(m)}; }
WorkspaceError WorkspaceError::model_unavailable(std::string m) {
  return {WorkspaceErrorCode::ModelUnavailable, std::move(m)};
}
WorkspaceError WorkspaceError::cancelled(std::string m) { return {WorkspaceErrorCode::Cancelled, std::move(m)}; }
WorkspaceError WorkspaceError::internal(std::string m) { return {WorkspaceErrorCode::Internal, std::move(m)}; }

// The audio factories take no message, so their wording is the same wherever they are raised.
WorkspaceError WorkspaceError::audio_too_long() {
  return {WorkspaceErrorCode::AudioTooLong, "Choose a recording shorter than 2.5 hours."};
}
WorkspaceError WorkspaceError::audio_unreadable() {
  return {WorkspaceErrorCode::AudioUnreadable, "This file couldn't be read as audio."};
}
// Shares its code with vault but has a fixed message, so no detail of the database failure can be
// passed along.
WorkspaceError WorkspaceError::from_database_failure() {
  return {WorkspaceErrorCode::VaultError, std::string(kDatabaseFailureMessage)};
}

// Leaves this error unchanged and returns a copy; a correction that was already set is replaced in
// the copy.
WorkspaceError WorkspaceError::with_assistant_correction(AssistantCorrection correction) const {
  WorkspaceError copy = *this;
  copy.assistant_correction_ = correction;
  return copy;
}

// The ordered type keeps the insertion order, code before message. The assistant correction is
// left out on purpose, as it is for use inside the process only.
nlohmann::ordered_json WorkspaceError::to_json() const {
  nlohmann::ordered_json out;
  out["code"] = as_str(code_);
  out["message"] = message_;
  return out;
}

// The message is inserted without escaping, so the text is for reading and not for parsing. An
// error without a correction reads: WorkspaceError { code: NotFound, message: "Gone",
// assistant_correction: None }.
std::string WorkspaceError::debug_string() const {
  std::string out = "WorkspaceError { code: ";
  out += debug_name(code_);
  out += ", message: \"";
  out += message_;
  out += "\", assistant_correction: ";
  if (assistant_correction_) {
    out += "Some(";
    out += debug_name(*assistant_correction_);
    out += ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

// Prints the message alone; use debug_string where the code matters.
std::ostream& operator<<(std::ostream& out, const WorkspaceError& error) { return out << error.message(); }

}  // namespace talvorin::core::ipc
