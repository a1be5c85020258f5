#include "domain/backup/backup_inputs.hpp"

#include "core/base/try.hpp"
#include "domain/json_word.hpp"

namespace talvorin::domain::backup {

using domain::Decoded;
using domain::FieldReader;
using nlohmann::json;

namespace {

Decoded<SecretString> secret_string(const json& value) {
  if (!value.is_string()) return std::unexpected(domain::DecodeError("invalid type: expected a string"));
  return SecretString::copy_of(value.get_ref<const std::string&>());
}

Decoded<RecoveryKeyAction> action_from_json(const json& value) {
  return read_word<KnownWords::Unnamed>(kRecoveryKeyActionWords, value, "a recovery key action");
}

}  // namespace

Decoded<BeginRecoveryKeyInput> BeginRecoveryKeyInput::from_json(const json& value) {
  const auto reader = TRY(FieldReader::open(value, {{"action"}, {"secret", true}}));
  BeginRecoveryKeyInput input;
  input.action = TRY(action_from_json(*TRY(reader.required("action"))));
  if (const json* secret = reader.find("secret")) input.secret = TRY(secret_string(*secret));
  return input;
}

Decoded<ConfirmRecoveryKeyInput> ConfirmRecoveryKeyInput::from_json(const json& value) {
  const auto reader = TRY(FieldReader::open(value, {{"id"}, {"answers"}}));
  ConfirmRecoveryKeyInput input;
  input.id = TRY(reader.string("id"));
  const json& answers = *TRY(reader.required("answers"));
  if (!answers.is_array()) return std::unexpected(domain::DecodeError("invalid type: expected two answers"));
  if (answers.size() != 2) return std::unexpected(domain::DecodeError("invalid length: expected two answers"));
  input.first_answer = TRY(secret_string(answers[0]));
  input.second_answer = TRY(secret_string(answers[1]));
  return input;
}

Decoded<BackupHandleInput> BackupHandleInput::from_json(const json& value) {
  const auto reader = TRY(FieldReader::open(value, {{"id"}}));
  return BackupHandleInput{TRY(reader.string("id"))};
}

Decoded<VerifyBackupInput> VerifyBackupInput::from_json(const json& value) {
  const auto reader = TRY(FieldReader::open(value, {{"id"}, {"key"}}));
  VerifyBackupInput input;
  input.id = TRY(reader.string("id"));
  input.key = TRY(secret_string(*TRY(reader.required("key"))));
  return input;
}

Decoded<SaveBackupAutomaticInput> SaveBackupAutomaticInput::from_json(const json& value) {
  const auto reader = TRY(FieldReader::open(value, {{"automatic"}}));
  return SaveBackupAutomaticInput{TRY(reader.boolean("automatic"))};
}

Decoded<ExportClientRecordsInput> ExportClientRecordsInput::from_json(const json& value) {
  const auto reader = TRY(FieldReader::open(value, {{"clientId"}, {"plaintextConfirmed"}}));
  ExportClientRecordsInput input;
  input.client_id = TRY(reader.string("clientId"));
  input.plaintext_confirmed = TRY(reader.boolean("plaintextConfirmed"));
  return input;
}

}  // namespace talvorin::domain::backup
