// vault/: the encrypted workspace database.
//
// Vault: the one shared handle to it, created closed. The handle holds only the access
// protocol: the access gate, the connection protocol (`with_connection`,
// `with_write_connection`, `with_import_connection`), closing, the activity-log anchor store
// bound to the open owner, and the playback and vocabulary caches a close clears. Everything
// stored is reached through the stores (`clients.hpp`, `sessions.hpp`, `settings.hpp`,
// `consent.hpp`, `activity_log.hpp`, `approved_vocabulary.hpp` ...): each owns its tables
// (see schema.hpp) and its operations, free functions that take the vault and run inside the
// connection protocol. The lock internals are in vault_locks.hpp and vault_state.hpp, for
// vault/ only.
//
// Thread safety: one handle is shared by every thread that reaches the workspace. Lock order: the access gate,
// then `write_lock_`, then the connection-state lock `state_`. The vocabulary-cache, store-hook and
// playback locks are leaves; `import_mutex_` is taken alone after the others are released.
// The SQLite connection is used only while `state_` is held. `try_access`,
// `try_update_access`, `lock` and `is_cryptographically_closed` never wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

#include "core/ipc/workspace_error.hpp"
#include "vault/access_gate.hpp"
#include "vault/audit/audit_runtime.hpp"
#include "vault/database.hpp"
#include "vault/playback_cache.hpp"
#include "vault/poison_mutex.hpp"
#include "vault/store_hooks.hpp"
#include "vault/vault_key.hpp"
#include "vault/vault_owner.hpp"
#include "vault/vault_state.hpp"
#include "vault/vault_status.hpp"
#include "vault/vocabulary_cache.hpp"

namespace talvorin::vault {

class Vault {
 public:
  using ReadGuard = AccessGate::ReadGuard;
  using WriteGuard = AccessGate::WriteGuard;
  using StateMutex = PoisonMutex<VaultConnectionState>;
  using WriteMutex = PoisonMutex<std::monostate>;

  Vault(std::filesystem::path directory, std::shared_ptr<VaultKeyProvider> key_provider);
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path database_path() const;
  const std::shared_ptr<VaultKeyProvider>& key_provider() const { return key_provider_; }
  const std::shared_ptr<VocabularyCache>& vocabulary_cache() const { return vocabulary_cache_; }

  // Access gate.
  Result<ReadGuard> try_access();
  // Calls `on_acquired` once every read guard is gone (see AccessGate::acquire_write).
  void exclusive_access(std::function<void(WriteGuard)> on_acquired);
  // The blocking form, for code already on the blocking pool.
  WriteGuard exclusive_access_blocking();
  Result<std::optional<WriteGuard>> try_update_access();

  // Connection protocol. `Body` receives a Connection& and returns a Result<T> or Status.
  template <class Body>
  auto with_connection(Body&& body) -> decltype(body(std::declval<Connection&>()));
  template <class Body>
  auto with_write_connection(Body&& body) -> decltype(body(std::declval<Connection&>()));
  template <class Body>
  auto with_import_connection(std::stop_token cancel, Body&& body) -> decltype(body(std::declval<Connection&>()));

  // Recording writes in flight; imports keep off the write lock while any is.
  void begin_recording_write();
  void end_recording_write();
  bool recording_writes_pending() const { return recording_writes_.load() != 0; }

  // Closing and inspection.
  Status lock();
  void close_for_security_boundary();
  // Ends access before a close: no command or run takes the gate any more, a caller that noted
  // the close generation sees it moved, and the decoded playback audio goes. The connection stays
  // open for the work already under way.
  void close_for_access();
  bool is_cryptographically_closed();
  // Whether a first owner may create fresh security material: no database files and no key.
  // The anchor check of the activity log runs first, through `anchor_present`.
  Result<bool> can_initialize_security(const std::function<Result<bool>()>& anchor_present);

  bool ready() const { return ready_.load(std::memory_order_acquire); }
  // How many reads (`with_connection`) this handle has served: a seam for tests that count what
  // a caller reads. Lock-free.
  std::uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }
  std::uint64_t close_generation() const { return close_generation_.load(); }

  // The activity-log anchor store of the open workspace's owner, and who hears of a write
  // that failed closed.
  Status install_audit_store(const VaultOwner& owner, std::shared_ptr<domain::audit::AuditAnchorStore> store);
  Result<std::shared_ptr<domain::audit::AuditAnchorStore>> audit_anchor_store();
  // The installed store if it was installed for `owner`; none otherwise.
  Result<std::shared_ptr<domain::audit::AuditAnchorStore>> audit_anchor_store_for(const VaultOwner& owner);
  void attach_audit_failure_handler(std::shared_ptr<std::function<void()>> handler);
  void notify_audit_failure();

  // Recordings the opens' repairs found cut off by the end of a run, until taken: the page is
  // told once. Lock-free.
  void note_interrupted_recordings(std::uint64_t count) { interrupted_recordings_.fetch_add(count); }
  std::uint64_t take_interrupted_recordings() { return interrupted_recordings_.exchange(0); }
  // Note drafts whose claim the first repairs of this handle released, until taken. Later opens in
  // the same run (after a lock, a restore) release claims of runs this run saw end, so only the
  // first tells. Lock-free.
  bool take_first_repairs() { return !repaired_.exchange(true); }
  void note_interrupted_drafts(std::uint64_t count) { interrupted_drafts_.fetch_add(count); }
  std::uint64_t take_interrupted_drafts() { return interrupted_drafts_.exchange(0); }
  // Activity-log entries an open found lost with the database's newest commits, until taken.
  // Lock-free.
  void note_lost_log_entries(std::uint64_t count) { lost_log_entries_.fetch_add(count); }
  std::uint64_t take_lost_log_entries() { return lost_log_entries_.exchange(0); }

  // Whether the workspace last closed because its disk was full (a write failed closed, or an
  // open failed, for want of space), until it opens again. Lock-free.
  bool stopped_for_no_space() const { return stopped_for_no_space_.load(std::memory_order_acquire); }
  void note_stopped_for_no_space() { stopped_for_no_space_.store(true, std::memory_order_release); }
  // What a caller that finds the workspace closed answers: the full disk's error while the
  // workspace is closed for want of space, else `closed`.
  WorkspaceError closed_error(WorkspaceError closed) const;

  // Recordings stopped in this run because the workspace failed closed under them, until the
  // notice takes them with the interrupted ones the next open's repairs found, so that it tells
  // them apart from recordings cut off by the end of a run. Guarded by `stopped_mutex_`.
  struct StoppedRecordings {
    std::uint64_t no_space = 0;
    std::uint64_t other = 0;
  };
  void note_stopped_recording(bool no_space);
  // At most `interrupted` of them, those the disk stopped first.
  StoppedRecordings take_stopped_recordings(std::uint64_t interrupted);

  // Playback link.
  void attach_playback_cache(const std::shared_ptr<PlaybackCache>& cache);
  void clear_playback();

  // The calls of lower stores into higher ones (store_hooks.hpp), registered by every open.
  StoreHooks& hooks() { return hooks_; }
  const StoreHooks& hooks() const { return hooks_; }

 private:
  // The lock internals, reached from inside vault/ through VaultLocks (vault_locks.hpp).
  friend class VaultLocks;

  void notify_import_waiters();
  static Result<Connection*> ready_connection(VaultConnectionState& state);
  static WorkspaceError state_lock_error(bool poisoned);
  void set_ready(bool ready) {
    if (ready) stopped_for_no_space_.store(false, std::memory_order_release);
    ready_.store(ready, std::memory_order_release);
  }
  // The common tail of every close, with both locks held.
  void close_locked(VaultConnectionState& state);
  // Ends an audited write that cannot be trusted, both locks held: the state becomes Failed.
  void fail_closed_locked(VaultConnectionState& state, const WorkspaceError& error);
  // Records a failed open or a fail-closed in the state (both locks or the state lock held).
  static void record_failure(VaultConnectionState& state, WorkspaceError error);

  std::filesystem::path directory_;
  std::shared_ptr<VaultKeyProvider> key_provider_;
  std::shared_ptr<AccessGate> access_;
  std::shared_ptr<VocabularyCache> vocabulary_cache_;
  StateMutex state_;
  std::atomic<std::uint64_t> close_generation_{0};
  WriteMutex write_lock_;
  std::atomic<std::uint64_t> recording_writes_{0};
  std::mutex import_mutex_;
  std::uint64_t import_generation_ = 0;
  std::condition_variable import_changed_;
  std::mutex playback_mutex_;
  std::weak_ptr<PlaybackCache> playback_cache_;
  std::atomic<bool> ready_{false};
  std::atomic<std::uint64_t> reads_{0};
  std::atomic<std::uint64_t> interrupted_recordings_{0};
  std::atomic<bool> repaired_{false};
  std::atomic<std::uint64_t> interrupted_drafts_{0};
  std::atomic<bool> stopped_for_no_space_{false};
  std::mutex stopped_mutex_;  // a leaf: guards `stopped_recordings_`
  StoppedRecordings stopped_recordings_;
  std::atomic<std::uint64_t> lost_log_entries_{0};
  // Leaf locks: `audit_store_` is taken inside `state_` or alone; the handler lock only
  // while its reference is copied.
  PoisonMutex<std::optional<std::pair<VaultOwner, std::shared_ptr<domain::audit::AuditAnchorStore>>>> audit_store_;
  PoisonMutex<std::shared_ptr<std::function<void()>>> audit_failure_handler_;
  StoreHooks hooks_;
};

}  // namespace talvorin::vault

// The definitions of the connection protocol above.
#include "vault/vault_locks.hpp"
