// The restore journal: what makes replacing the workspace folder and its vault key crash-safe.
// Before anything on disk moves, one keyring record names the restore (its folders, both
// vault keys, the activity-log head of the workspace being replaced) and a second record per
// operation archives both keys, never overwritten. Every step of the cut-over advances the
// journal's phase; a journal left by a crash is found at the next unlock or sign-in and rolled
// back. Records are compact JSON, owner-bound, with a revision every write raises by one, read
// back after every write; a record that does not re-encode to exactly its own bytes is refused.
//
// Thread safety: one store per signed-in owner, shared by the cut-over and the recovery path;
// its mutex (a leaf) serialises every operation including the keyring reads and writes.
// Every call blocks on the keyring.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "domain/audit/audit.hpp"
#include "domain/uuid.hpp"
#include "platform/keychain/keychain.hpp"
#include "vault/security_identity.hpp"
#include "vault/vault_key.hpp"
#include "platform/log/log.hpp"

namespace talvorin::services::backup {

using domain::audit::AuditHead;

enum class RestorePhase { Prepared, CurrentArchived, RestoredInstalled, NewKeyStored, Verified, RolledBack };
std::string_view as_str(RestorePhase phase);
platform::log::Token log_name(RestorePhase phase);
std::optional<RestorePhase> phase_from(std::string_view text);

enum class RestoreJournalError { Unavailable, Corrupt, AlreadyPending, Changed, Invalid, ArchiveMismatch };
std::string_view debug_name(RestoreJournalError error);

inline constexpr std::string_view kArchivePrefix = ".talvorin-before-restore-";

// ".talvorin-restore-" and more, at most 128 bytes of letters, digits, '-', '.' and '_'.
bool valid_staging_leaf(std::string_view leaf);

struct RestorePlan {
  std::string staging_leaf;
  std::string archive_leaf;
  domain::Uuid operation_id;
  domain::Uuid backup_id;
  vault::VaultKey old_key;
  vault::VaultKey new_key;
  AuditHead old_audit_head;

  static std::expected<RestorePlan, RestoreJournalError> create(domain::Uuid operation_id, domain::Uuid backup_id,
                                                                std::string staging_leaf, vault::VaultKey old_key,
                                                                vault::VaultKey new_key, AuditHead old_audit_head);
  RestorePlan clone() const;
};

struct PendingRestore {
  RestorePlan plan;
  std::uint64_t revision = 0;
  RestorePhase phase = RestorePhase::Prepared;
};

bool matches_plan(const RestorePlan& plan, const PendingRestore& pending);

class RestoreJournalStore {
 public:
  RestoreJournalStore(std::shared_ptr<platform::keychain::Keychain> keychain, vault::SecurityIdentity identity)
      : keychain_(std::move(keychain)), identity_(std::move(identity)) {}

  std::expected<std::optional<PendingRestore>, RestoreJournalError> load();
  std::expected<PendingRestore, RestoreJournalError> begin(RestorePlan plan);
  std::expected<void, RestoreJournalError> archive_vault_keys(const PendingRestore& pending);
  std::expected<void, RestoreJournalError> advance(PendingRestore& pending, RestorePhase target);
  std::expected<void, RestoreJournalError> clear(PendingRestore& pending);

 private:
  struct State {
    std::optional<PendingRestore> pending;
    std::uint64_t revision = 0;
  };
  std::expected<State, RestoreJournalError> read_state();
  std::expected<void, RestoreJournalError> save_state(const PendingRestore* pending, std::uint64_t revision);
  std::expected<void, RestoreJournalError> require_current(const PendingRestore& pending);
  std::expected<void, RestoreJournalError> require_archive(const PendingRestore& pending);
  std::expected<void, RestoreJournalError> replace_checked(const vault::KeychainAddress& address,
                                                           std::string_view bytes);

  std::shared_ptr<platform::keychain::Keychain> keychain_;
  vault::SecurityIdentity identity_;
  std::mutex lock_;
};

// The records' text, for the store and its tests.
platform::keychain::WipingString encode_journal(const std::array<std::uint8_t, 32>& owner, std::uint64_t revision,
                                                const PendingRestore* pending);
platform::keychain::WipingString encode_archive(const std::array<std::uint8_t, 32>& owner, const RestorePlan& plan);

}  // namespace talvorin::services::backup
