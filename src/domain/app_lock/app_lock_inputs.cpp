#include "domain/app_lock/app_lock_inputs.hpp"

#include <string>

#include "core/base/try.hpp"

namespace talvorin::domain::app_lock {
namespace {

using core::secret::SecretString;

// The secret leaves the page's argument object as it is read: that copy is overwritten.
Decoded<std::optional<SecretString>> take_secret(const nlohmann::json* value, bool nullable) {
  if (value == nullptr || value->is_null()) {
    if (nullable) return std::optional<SecretString>();
    return std::unexpected(std::string("invalid type: null, expected a string"));
  }
  if (!value->is_string()) return std::unexpected(std::string("invalid type: expected a string"));
  auto& text = const_cast<nlohmann::json*>(value)->get_ref<std::string&>();
  auto secret = SecretString::copy_of(text);
  core::secret::wipe(text);
  return std::optional<SecretString>(std::move(secret));
}

}  // namespace

Decoded<UnlockSecretInput> UnlockSecretInput::from_json(const nlohmann::json& value) {
  if (!value.is_object() && !value.is_array()) {
    return std::unexpected(std::string("invalid type: expected struct UnlockSecretInput"));
  }
  const auto reader = TRY(FieldReader::open(value, {{"secret"}}));
  const nlohmann::json* given = TRY(reader.required("secret"));
  auto secret = TRY(take_secret(given, false));
  return UnlockSecretInput{std::move(*secret)};
}

Decoded<SetAppLockRequest> SetAppLockRequest::from_json(const nlohmann::json& value) {
  if (!value.is_object() && !value.is_array()) {
    return std::unexpected(std::string("invalid type: expected struct SetAppLockInput"));
  }
  const auto reader = TRY(FieldReader::open(
      value, {{"method"}, {"newSecret", true}, {"currentSecret", true}, {"biometric"}, {"idleMinutes"}}));
  SetAppLockRequest request;
  const std::string method = TRY(reader.string("method"));
  const auto parsed = parse_app_lock_method(method);
  if (!parsed) return std::unexpected(unknown_variant(method));
  request.method = *parsed;
  request.biometric = TRY(reader.boolean("biometric"));
  request.idle_minutes = TRY(reader.uint64("idleMinutes"));
  if (request.idle_minutes > UINT32_MAX) {
    return std::unexpected(std::string("invalid value: integer out of range, expected u32"));
  }
  request.new_secret = TRY(take_secret(reader.find("newSecret"), true));
  request.current_secret = TRY(take_secret(reader.find("currentSecret"), true));
  return request;
}

}  // namespace talvorin::domain::app_lock
