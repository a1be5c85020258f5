// The app-lock credential kept in one keyring item of the workspace's security identity, with
// an optimistic revision check and a read-back on every write. One lock of this store
// serialises every operation, keyring access included; a lock left by a failed holder makes
// every later call unavailable.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <variant>

#include "domain/app_lock/lock_credential.hpp"
#include "platform/keychain/keychain.hpp"
#include "vault/poison_mutex.hpp"
#include "vault/security_identity.hpp"
#include "platform/log/log.hpp"

namespace talvorin::vault::app_lock {

enum class CredentialStoreError { Missing, Unavailable, Corrupt, DifferentAccount, Changed };

// The state of an unreadable credential item when the user was asked to authenticate: no
// item, or damaged bytes known by their digest. A recovery writes only over that same state.
struct CredentialRecoverySnapshot {
  enum class Kind { Missing, Corrupt };
  Kind kind = Kind::Missing;
  std::array<std::uint8_t, 32> digest{};  // Corrupt only; wiped on release
  domain::app_lock::OwnerDigest owner{};

  CredentialRecoverySnapshot() = default;
  CredentialRecoverySnapshot(const CredentialRecoverySnapshot&) = delete;
  CredentialRecoverySnapshot& operator=(const CredentialRecoverySnapshot&) = delete;
  CredentialRecoverySnapshot(CredentialRecoverySnapshot&&) = default;
  CredentialRecoverySnapshot& operator=(CredentialRecoverySnapshot&&) = default;
  ~CredentialRecoverySnapshot();
};

std::string_view debug_name(CredentialStoreError error);
platform::log::Token log_name(CredentialStoreError error);

class KeychainCredentialStore {
 public:
  KeychainCredentialStore(std::shared_ptr<platform::keychain::Keychain> keychain, const SecurityIdentity& identity);

  std::expected<domain::app_lock::LockCredential, CredentialStoreError> load();
  // Writes the next revision when the stored one is still the credential's; then sets it.
  std::expected<void, CredentialStoreError> save(domain::app_lock::LockCredential& credential);
  // Writes the disabled credential once, for a new owner; an existing item is left alone.
  std::expected<void, CredentialStoreError> initialize_disabled();
  // Which of the two unreadable states the item is in; a readable credential is `Changed`.
  std::expected<CredentialRecoverySnapshot, CredentialStoreError> recovery_snapshot();
  // Writes the disabled credential only while the item is exactly as the snapshot saw it.
  std::expected<void, CredentialStoreError> recover_disabled(CredentialRecoverySnapshot snapshot);

 private:
  std::expected<domain::app_lock::LockCredential, CredentialStoreError> read_credential();
  std::expected<void, CredentialStoreError> replace_checked(std::string_view text);
  std::expected<void, CredentialStoreError> store_disabled();

  std::shared_ptr<platform::keychain::Keychain> keychain_;
  KeychainAddress address_;
  domain::app_lock::OwnerDigest owner_;
  PoisonMutex<std::monostate> lock_;
};

}  // namespace talvorin::vault::app_lock
