// The input records of the backup, recovery-key, restore and client-export commands, with their
// strict readers. Values; a secret is copied out of the page's argument as it is read.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/secret/secret_bytes.hpp"
#include "domain/backup/backup.hpp"
#include "domain/json_input.hpp"

namespace talvorin::domain::backup {

struct BeginRecoveryKeyInput {
  RecoveryKeyAction action = RecoveryKeyAction::Reveal;
  std::optional<SecretString> secret;

  static domain::Decoded<BeginRecoveryKeyInput> from_json(const nlohmann::json& value);
};

struct ConfirmRecoveryKeyInput {
  std::string id;
  SecretString first_answer;
  SecretString second_answer;

  static domain::Decoded<ConfirmRecoveryKeyInput> from_json(const nlohmann::json& value);
};

struct BackupHandleInput {
  std::string id;
  static domain::Decoded<BackupHandleInput> from_json(const nlohmann::json& value);
};

struct VerifyBackupInput {
  std::string id;
  SecretString key;
  static domain::Decoded<VerifyBackupInput> from_json(const nlohmann::json& value);
};

struct SaveBackupAutomaticInput {
  bool automatic = false;
  static domain::Decoded<SaveBackupAutomaticInput> from_json(const nlohmann::json& value);
};

struct ExportClientRecordsInput {
  std::string client_id;
  bool plaintext_confirmed = false;
  static domain::Decoded<ExportClientRecordsInput> from_json(const nlohmann::json& value);
};

}  // namespace talvorin::domain::backup
