// RecoveryKeyStore: the one saved recovery key of a workspace owner, kept in one keyring item
// as a 73-byte record (version 1, the owner digest, a big-endian generation, the 32 key
// bytes), written as lower-case hex because the keyring holds text. A replacement must name
// the generation it replaces and is read back before it counts as saved.
//
// Thread safety: `load` and `save` are serialised by the store's own mutex (a leaf lock);
// a second store or another process writing the same item is caught by the generation check
// and the read-back. Every call blocks on the keyring: run it on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "domain/backup/recovery_key.hpp"
#include "platform/keychain/keychain.hpp"
#include "vault/security_identity.hpp"

namespace talvorin::services::backup {

using domain::backup::recovery_key::RecoveryKey;

inline constexpr std::size_t kStoredRecordBytes = 73;

enum class RecoveryKeyStoreError { Unavailable, Corrupt, DifferentAccount, Changed };

std::string_view message(RecoveryKeyStoreError error);
// Code `vault_locked` with the variant's sentence.
WorkspaceError to_workspace_error(RecoveryKeyStoreError error);

struct StoredRecoveryKey {
  RecoveryKey key;
  std::uint64_t generation = 0;
};

class RecoveryKeyStore {
 public:
  RecoveryKeyStore(std::shared_ptr<platform::keychain::Keychain> keychain, vault::KeychainAddress address,
                   std::array<std::uint8_t, 32> owner)
      : keychain_(std::move(keychain)), address_(std::move(address)), owner_(owner) {}

  std::expected<std::optional<StoredRecoveryKey>, RecoveryKeyStoreError> load();
  // `replaces` is false for a first key; the new generation on success.
  std::expected<std::uint64_t, RecoveryKeyStoreError> save(const RecoveryKey& key, bool replaces,
                                                           std::uint64_t expected_generation);
  const std::array<std::uint8_t, 32>& owner() const { return owner_; }

 private:
  std::expected<std::optional<StoredRecoveryKey>, RecoveryKeyStoreError> read();

  std::shared_ptr<platform::keychain::Keychain> keychain_;
  vault::KeychainAddress address_;
  std::array<std::uint8_t, 32> owner_;
  std::mutex lock_;
};

// The record's bytes and their parse, for the store and its tests.
std::array<std::uint8_t, kStoredRecordBytes> encode_record(const std::array<std::uint8_t, 32>& owner,
                                                           std::uint64_t generation, const RecoveryKey& key);
std::expected<StoredRecoveryKey, RecoveryKeyStoreError> decode_record(std::span<const std::uint8_t> bytes,
                                                                      const std::array<std::uint8_t, 32>& owner);

}  // namespace talvorin::services::backup
