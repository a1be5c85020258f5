// Vaults whose activity log is admitted the way the workspace open admits it, with the anchor
// kept in a file-backed keyring so that a dead child process and the parent share it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "tests/vault/file_keychain.hpp"
#include "tests/vault/vault_fixture.hpp"
#include "vault/audit/activity_log.hpp"
#include "vault/audit/audit_runtime.hpp"
#include "vault/audit/keychain_audit_anchor_store.hpp"
#include "vault/audited_write.hpp"
#include "vault/security_identity.hpp"
#include "vault/opening/schema_creation.hpp"
#include "vault/opening/store_hooks.hpp"

namespace talvorin::vault::testing {

namespace da = domain::audit;

// Wall-clock time, used as the time of an event. Two events may share a millisecond; the log
// orders them by sequence.
inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// uuid_of(7) reads 07070707-0707-0707-0707-070707070707. A seed of 0 would give the nil UUID,
// which audited writes refuse as an object.
inline domain::Uuid uuid_of(std::uint8_t seed) {
  domain::Uuid id;
  id.bytes.fill(seed);
  return id;
}

// As `open_for_test`, admitting the activity log before the vault is handed out.
inline Status open_audited(Vault& vault, const VaultKey& key, const VaultOwner& owner,
                           std::shared_ptr<da::AuditAnchorStore> anchors, bool after_authentication = false,
                           std::optional<da::AuditEvent> recovery = std::nullopt) {
  // Held until the function returns, so other users of this lock cannot meet a vault that is half
  // open.
  auto locked = VaultLocks::state(vault).lock();
  const fs::path path = vault.database_path();
  // Must be asked before connecting, because kOpenCreate makes the file. It differs from `exists`
  // below: a file left by an interrupted first open is not fresh, yet may still need its schema.
  const bool fresh = !fs::exists(path);
  if (fresh) TRY_VOID(ensure_private_dir(vault.directory()));
  auto connection = TRY(open_keyed_connection(path.string(), key, fresh ? kOpenCreate : kOpenExisting));
  const bool exists = TRY(vault::is_initialized(*connection, owner));
  TRY_VOID(apply_batch(*connection, kSessionSettingsBatch));
  if (!exists) TRY_VOID(vault::opening::initialize(*connection, owner));
  // Admission compares the log with the anchor. Only the authenticated path receives the
  // `recovery` event, so a plain open has nothing with which to record a repair.
  auto admitted = after_authentication
                      ? audit::AuditRuntime::open_after_authentication(*connection, anchors, fresh, recovery)
                      : audit::AuditRuntime::open(*connection, anchors, fresh);
  // A refused log returns here, before the state is filled in and before the vault is marked
  // ready.
  if (!admitted) return std::unexpected(audit::to_workspace_error(admitted.error()));
  TRY_VOID(apply_batch(*connection, kJournalSettingsBatch));
  TRY_VOID(set_checkpoint_on_close(*connection, true));
  vault::opening::install_store_hooks(vault);
  TRY_VOID(open_state(*connection, vault.vocabulary_cache()));
  *locked.guard = VaultOpen{owner, std::move(*admitted), std::move(connection)};
  // Set last, once the open state is in place, so that a ready vault is one that can be used.
  VaultLocks::set_ready(vault, true);
  return {};
}

class AuditVaultTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = fresh_dir("a");
    keyring_ = std::make_shared<FileKeychain>(dir_ / "keyring");
    identity_ =
        std::make_shared<SecurityIdentity>(SecurityIdentity::for_owner("org.example.talvorin", test_owner()).value());
    anchors_ = std::make_shared<audit::KeychainAuditAnchorStore>(keyring_, *identity_);
    vault_ = make_vault();
  }
  void TearDown() override {
    // The vault is released before its directory is deleted, so its database is not open at that
    // moment.
    vault_.reset();
    fs::remove_all(dir_);
  }
  std::shared_ptr<Vault> make_vault() {
    // This keychain starts empty for each vault. The tests do not depend on it for the key, since
    // open_audited is handed one directly.
    auto keys = std::make_shared<platform::keychain::MemoryKeychain>();
    return std::make_shared<Vault>(dir_ / "vault", KeychainKeyProvider::for_application(keys, "org.example.talvorin"));
  }
  Status open(std::shared_ptr<da::AuditAnchorStore> anchors = nullptr, bool after_authentication = false,
              std::optional<da::AuditEvent> recovery = std::nullopt) {
    // A null store selects the fixture's own, so a test can ask for the authenticated path without
    // naming a store.
    return open_audited(*vault_, fixed_key(1), test_owner(), anchors ? anchors : anchors_, after_authentication,
                        recovery);
  }
  Status record(da::AuditEventKind kind, std::optional<domain::Uuid> object = std::nullopt) {
    return audit::activity_log::record_activity(*vault_, da::AuditEvent{now_ms(), object, kind});
  }
  // A connection of its own to the closed or open vault's database.
  std::unique_ptr<Connection> raw() {
    // SQL run here bypasses the audited write path: it changes the database while the anchor and
    // the head held by the vault stay as they were.
    return open_keyed_connection(vault_->database_path().string(), fixed_key(1), kOpenExisting).value();
  }
  da::AuditHead admitted_head() {
    // std::get throws when the vault is not open, so call this only after a successful open.
    auto locked = VaultLocks::state(*vault_).lock();
    return std::get<VaultOpen>(*locked.guard).audit.head;
  }
  // Reads the keyring anew on each call. An empty result means no anchor; an unreadable one throws
  // from value().
  std::optional<da::AuditAnchor> stored_anchor() { return anchors_->load().value(); }

  fs::path dir_;
  std::shared_ptr<FileKeychain> keyring_;
  std::shared_ptr<SecurityIdentity> identity_;
  std::shared_ptr<audit::KeychainAuditAnchorStore> anchors_;
  std::shared_ptr<Vault> vault_;
};

}  // namespace talvorin::vault::testing
