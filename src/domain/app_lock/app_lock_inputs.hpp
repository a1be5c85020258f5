// The app lock's page inputs: a secret to unlock with, and the lock's settings to change. Each
// secret leaves the page's argument object as it is read, and that copy is overwritten; both
// are wiped when the record goes.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/secret/secret_bytes.hpp"
#include "domain/app_lock/app_lock_method.hpp"
#include "domain/json_input.hpp"

namespace talvorin::domain::app_lock {

struct UnlockSecretInput {
  core::secret::SecretString secret;
  static domain::Decoded<UnlockSecretInput> from_json(const nlohmann::json& value);
};

// What `set_app_lock` is asked.
struct SetAppLockRequest {
  AppLockMethod method = AppLockMethod::Off;
  std::optional<core::secret::SecretString> new_secret;
  std::optional<core::secret::SecretString> current_secret;
  bool biometric = false;
  std::uint64_t idle_minutes = 5;
  static domain::Decoded<SetAppLockRequest> from_json(const nlohmann::json& value);
};

}  // namespace talvorin::domain::app_lock
