// The state behind rights and persisted rights, shared by the rights and the right store. A right's
// state is guarded by its `mutex`; no call out holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "bridge/local-authentication/context_state.hpp"
#include "bridge/local-authentication/conventions.hpp"
#include "bridge/local-authentication/local_authentication.h"

namespace local_authentication {

enum class Requirement { Default, Biometry, BiometryCurrentSet, BiometryWithFallback };
enum class Fallback { Default, DevicePasscode };

struct RightState {
  std::mutex mutex;
  Requirement requirement = Requirement::Default;
  std::optional<Fallback> fallback;
  int32_t state = LA_RIGHT_STATE_UNKNOWN;
  int64_t tag = 0;
  std::string pam_config_dir;                 // tests only
  std::optional<std::vector<char>> password;  // tests only: the answer to the password prompt
  ~RightState() { wipe(password); }
};

}  // namespace local_authentication

struct LAAuthenticationRequirementHandle {
  std::atomic<int> references{1};
  local_authentication::Requirement kind = local_authentication::Requirement::Default;
  std::optional<local_authentication::Fallback> fallback;
};
struct LABiometryFallbackRequirementHandle {
  std::atomic<int> references{1};
  local_authentication::Fallback kind = local_authentication::Fallback::Default;
};
struct LARightHandle {
  std::atomic<int> references{1};
  std::shared_ptr<local_authentication::RightState> state = std::make_shared<local_authentication::RightState>();
};

namespace local_authentication {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::shared_ptr<EVP_PKEY>;

// What the store keeps under an identifier: the right's requirement, its secret and its private key.
struct StoredRight {
  std::string identifier;
  Requirement requirement = Requirement::Default;
  std::optional<Fallback> fallback;
  std::optional<std::vector<uint8_t>> secret;
  Key key;
  ~StoredRight();
};

// The policy a right's requirement is evaluated as, and its authorization with `reason`.
int32_t policy_for(const RightState& right);
int32_t authorize_right(RightState& right, const std::string& reason, char** error_text);
int32_t check_right(RightState& right, char** error_text);

}  // namespace local_authentication

struct LAPersistedRightHandle {
  std::atomic<int> references{1};
  std::shared_ptr<local_authentication::RightState> state = std::make_shared<local_authentication::RightState>();
  std::shared_ptr<const local_authentication::StoredRight> stored;
};
struct LARightStoreHandle {
  std::atomic<int> references{1};
};
// A secret or key is usable while the persisted right it came from is authorized.
struct LASecretHandle {
  std::atomic<int> references{1};
  std::shared_ptr<local_authentication::RightState> right;
  std::shared_ptr<const local_authentication::StoredRight> stored;
};
struct LAPrivateKeyHandle {
  std::atomic<int> references{1};
  std::shared_ptr<local_authentication::RightState> right;
  std::shared_ptr<const local_authentication::StoredRight> stored;
};
struct LAPublicKeyHandle {
  std::atomic<int> references{1};
  local_authentication::Key key;
};
