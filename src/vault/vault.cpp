/*
 * Implements the vault handle's access checks, its closing paths and the small counters shared
 * between threads. Callers pass the access gate first; the ready flag then answers cheaply whether
 * the workspace is open, and the state variant (open, locked or failed) explains a refusal. A full
 * close drops the caches, clears the flag, moves the close generation and replaces the state while
 * both locks are held, then wakes waiting imports once they are released.
 */
#include "vault/vault.hpp"

#include <algorithm>
#include <system_error>

#include "domain/errors/activity_log_error.hpp"
#include "domain/errors/workspace_storage_error.hpp"
#include "vault/open.hpp"

namespace talvorin::vault {

VaultStateKind state_kind_for(WorkspaceErrorCode code) {
  switch (code) {
    case WorkspaceErrorCode::VaultLocked:
      return VaultStateKind::Locked;
    case WorkspaceErrorCode::KeyMissing:
      return VaultStateKind::KeyMissing;
    case WorkspaceErrorCode::VaultUnreadable:
      return VaultStateKind::Unreadable;
    case WorkspaceErrorCode::SchemaMismatch:
      return VaultStateKind::SchemaMismatch;
    default:
      return VaultStateKind::Error;
  }
}

Vault::Vault(std::filesystem::path directory, std::shared_ptr<VaultKeyProvider> key_provider)
    : directory_(std::move(directory)),
      key_provider_(std::move(key_provider)),
      access_(AccessGate::create()),
      vocabulary_cache_(std::make_shared<VocabularyCache>()),
      state_(VaultLocked{}) {}

std::filesystem::path Vault::database_path() const { return directory_ / kDatabaseFileName; }

// The ready flag decides; the state lock is only tried afterwards, to choose which refusal to
// give. A failed open thus returns its own error instead of the plain locked one. On each refusal
// the gate guard is released by going out of scope.
Result<Vault::ReadGuard> Vault::try_access() {
  auto guard = access_->try_read();
  if (!guard) return std::unexpected(WorkspaceError::vault_locked(kLockedMessage));
  if (ready()) return std::move(*guard);
  auto locked = state_.try_lock();
  if (!locked) return std::unexpected(WorkspaceError::conflict(kBusyMessage));
  if (locked->poisoned) return std::unexpected(WorkspaceError::internal(kPoisonedMessage));
  if (const auto* failed = std::get_if<VaultFailed>(&*locked->guard)) return std::unexpected(failed->error);
  return std::unexpected(WorkspaceError::vault_locked(kLockedMessage));
}

void Vault::exclusive_access(std::function<void(WriteGuard)> on_acquired) {
  access_->acquire_write(std::move(on_acquired));
}

Vault::WriteGuard Vault::exclusive_access_blocking() { return access_->write(); }

Result<std::optional<Vault::WriteGuard>> Vault::try_update_access() {
  if (!ready()) return std::unexpected(WorkspaceError::vault_locked(kLockedMessage));
  auto guard = access_->try_write();
  // An empty optional is not an error: the gate could not be had at once, and the caller may try
  // again.
  if (!guard) return std::optional<WriteGuard>{};
  // A close may have happened between the first check and the grant of the gate, so readiness is
  // read again under the guard.
  if (!ready()) return std::unexpected(WorkspaceError::vault_locked(kLockedMessage));
  return std::optional<WriteGuard>{std::move(*guard)};
}

void Vault::notify_import_waiters() {
  {
    // The generation changes under the mutex so that a waiter comparing it there cannot miss the
    // change between its check and its sleep.
    std::lock_guard lock(import_mutex_);
    ++import_generation_;
  }
  import_changed_.notify_all();
}

// The pointer is borrowed from the state, so it must not be used after the caller lets go of the
// state lock.
Result<Connection*> Vault::ready_connection(VaultConnectionState& state) {
  if (auto* open = std::get_if<VaultOpen>(&state)) return open->connection.get();
  if (auto* failed = std::get_if<VaultFailed>(&state)) return std::unexpected(failed->error);
  return std::unexpected(WorkspaceError::vault_locked(kLockedMessage));
}

WorkspaceError Vault::state_lock_error(bool poisoned) {
  if (poisoned) return WorkspaceError::internal(kPoisonedMessage);
  return WorkspaceError::conflict(kBusyMessage);
}

void Vault::begin_recording_write() { ++recording_writes_; }

void Vault::end_recording_write() {
  // Only the last write in flight wakes the imports: with two pending, the first end leaves 1 and
  // stays silent.
  if (--recording_writes_ == 0) notify_import_waiters();
}

// Needs the state lock held, since it replaces the variant and with it the open connection's
// holder. Readiness is withdrawn first, so lock-free readers stop seeing an open workspace before
// the connection goes.
void Vault::close_locked(VaultConnectionState& state) {
  vocabulary_cache_->clear();
  set_ready(false);
  ++close_generation_;
  state = VaultLocked{};
  clear_playback();
}

WorkspaceError Vault::closed_error(WorkspaceError closed) const {
  if (stopped_for_no_space() && !ready()) return domain::to_workspace_error(domain::WorkspaceStorageError::DiskFull);
  return closed;
}

void Vault::note_stopped_recording(bool no_space) {
  std::lock_guard lock(stopped_mutex_);
  ++(no_space ? stopped_recordings_.no_space : stopped_recordings_.other);
}

Vault::StoppedRecordings Vault::take_stopped_recordings(std::uint64_t interrupted) {
  std::lock_guard lock(stopped_mutex_);
  StoppedRecordings taken;
  // Disk-full stops are taken first and the others fill what is left. With 3 interrupted, 2 for
  // space and 4 others, it takes 2 and 1 and keeps 0 and 3 for a later call.
  taken.no_space = std::min(interrupted, stopped_recordings_.no_space);
  taken.other = std::min(interrupted - taken.no_space, stopped_recordings_.other);
  stopped_recordings_.no_space -= taken.no_space;
  stopped_recordings_.other -= taken.other;
  return taken;
}

void Vault::record_failure(VaultConnectionState& state, WorkspaceError error) {
  // Code and message are read before the error is moved into the state on the next line.
  VaultStatus status{state_kind_for(error.code()), error.message(), std::nullopt};
  state = VaultFailed{std::move(status), std::move(error)};
}

namespace {

// Whether the open workspace still has a recording, or processing, that a close would cut off.
Status refuse_close_while_busy(Connection& connection) {
  // One row carries both answers, and recording is tested first, so it names the refusal when both
  // apply. Deleted sessions do not hold up a close.
  auto stmt = connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM sessions WHERE status = 'Recording' AND deleted_at IS NULL), "
      "EXISTS(SELECT 1 FROM sessions WHERE deleted_at IS NULL AND "
      "(status = 'Transcribing' OR mood_active = 1 OR summary_active = 1))");
  if (!stmt || stmt->step() != SQLITE_ROW) return std::unexpected(WorkspaceError::from_database_failure());
  if (stmt->integer(0) != 0) return domain::fail(domain::WorkspaceStorageError::RecordingBeforeSignOut);
  if (stmt->integer(1) != 0) {
    return domain::fail(domain::WorkspaceStorageError::ProcessingBeforeSignOut);
  }
  return {};
}

}  // namespace

Status Vault::lock() {
  // The inner function lets both locks go before the waiters are notified, and makes refusals
  // notify them too.
  Status result = [&]() -> Status {
    auto writing = write_lock_.try_lock();
    if (!writing) return std::unexpected(WorkspaceError::conflict(kBusyMessage));
    if (writing->poisoned) return std::unexpected(WorkspaceError::internal(kPoisonedMessage));
    auto locked = state_.try_lock();
    if (!locked) return std::unexpected(state_lock_error(false));
    if (locked->poisoned) return std::unexpected(state_lock_error(true));
    // Only an open workspace is asked about running work; a failed one goes straight to locked.
    if (auto* open = std::get_if<VaultOpen>(&*locked->guard)) TRY_VOID(refuse_close_while_busy(*open->connection));
    close_locked(*locked->guard);
    return {};
  }();
  notify_import_waiters();
  return result;
}

// Unlike `lock`, this waits for both locks and closes whatever is running, without looking at the
// poison flags.
void Vault::close_for_security_boundary() {
  {
    auto writing = write_lock_.lock();
    auto locked = state_.lock();
    close_locked(*locked.guard);
  }
  notify_import_waiters();
}

void Vault::close_for_access() {
  set_ready(false);
  ++close_generation_;
  clear_playback();
}

bool Vault::is_cryptographically_closed() {
  auto locked = state_.try_lock();
  // A contended lock answers false: the state is unknown, so it is not reported as closed.
  if (!locked) return false;
  return !std::holds_alternative<VaultOpen>(*locked->guard);
}

Result<bool> Vault::can_initialize_security(const std::function<Result<bool>()>& anchor_present) {
  // A leftover log or shared-memory file counts as an existing database even when the main file is
  // gone. A path that cannot be inspected is an error, not an absence.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(database_path().string() + suffix, ec);
    if (ec) return domain::fail(domain::WorkspaceStorageError::NotInspected);
    if (exists) return false;
  }
  auto anchored = anchor_present();
  if (!anchored) {
    return domain::fail(domain::ActivityLogError::AnchorUnavailable);
  }
  if (*anchored) return false;
  // The key is looked up last, so an existing file or anchor answers without calling the key
  // provider.
  auto key = key_provider_->load_existing_key();
  if (!key) {
    return domain::fail(domain::WorkspaceStorageError::KeyUnavailable);
  }
  return !key->has_value();
}

void Vault::attach_playback_cache(const std::shared_ptr<PlaybackCache>& cache) {
  std::lock_guard lock(playback_mutex_);
  playback_cache_ = cache;
}

void Vault::clear_playback() {
  std::lock_guard lock(playback_mutex_);
  // The cache is held weakly; if its owner has already dropped it, there is nothing to clear.
  if (auto cache = playback_cache_.lock()) cache->clear();
}

}  // namespace talvorin::vault
