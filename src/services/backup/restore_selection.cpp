/*
 * Keeps one chosen backup file from the moment it is picked until its prepared restore is handed
 * over or thrown away. `select` fills the slot, `verify` attaches a prepared restore to it, and
 * `take_verified` empties it, so a selection can be handed over once. The permit spans a whole
 * operation while the slot mutex covers short looks at `slot_`; slow work runs between two locked
 * sections, and what the first one saw is checked again in the second. `discard` sits outside that
 * order: it signals a stop first and then waits for the permit.
 */
#include "services/backup/restore_selection.hpp"

#include "core/base/try.hpp"
#include "domain/backup/backup_inputs.hpp"
#include "domain/errors/restore_error.hpp"
#include "vault/backup/backup_source.hpp"
#include "vault/open.hpp"
#include "vault/time_text.hpp"

namespace talvorin::services::backup {

namespace fs = std::filesystem;
namespace vb = vault::backup;
using domain::backup::BackupControl;
using domain::backup::BackupError;
using domain::backup::RestorePreview;
using domain::backup::VerifyBackupInput;

namespace restore_selection {

WorkspaceError selection_changed() { return WorkspaceError::conflict(std::string(kChanged)); }

Result<domain::Uuid> parse_id(std::string_view text) {
  // The length is tested before parsing, so a 32-digit id without hyphens is refused here whatever
  // the parser would accept.
  if (text.size() != 36) return std::unexpected(selection_changed());
  const auto id = domain::Uuid::parse(text);
  if (!id) return std::unexpected(selection_changed());
  return *id;
}

Result<vb::FileIdentity> identify(const fs::path& path) {
  const auto identity = vb::FileIdentity::of(path);
  // Two failures become one answer: the lookup itself failed, or it worked and found something
  // that is not a regular file. `select` looks at the second case on its own first, to give a
  // clearer error.
  if (!identity || !*identity) return std::unexpected(selection_changed());
  return **identity;
}

WorkspaceError backup_error(BackupError error) {
  const std::string sentence(domain::backup::message(error));
  return error == BackupError::Cancelled ? WorkspaceError::cancelled(sentence) : WorkspaceError::validation(sentence);
}

}  // namespace restore_selection

using restore_selection::selection_changed;

// What was true when the file was picked. `generation`, `owner` and `chosen_at` are what
// `require_admitted` compares with the present. A stop requested on `cancel` cannot be undone, so
// a stopped selection stays refused and the file must be selected again. `prepared` is empty until
// a check passes, and is emptied again when another check starts.
struct RestoreService::Selection {
  domain::Uuid id;
  vault::VaultOwner owner;
  fs::path path;
  vb::FileIdentity identity;
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point chosen_at;
  std::stop_source cancel;
  std::optional<vb::PreparedRestore> prepared;
};

// The selection lock, released when this goes.
class RestoreService::Permit {
 public:
  explicit Permit(RestoreService* owner) : owner_(owner) {}
  // The source is left with null, so of the objects a permit moves through, just the last one
  // releases it.
  Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (owner_) owner_->release_permit();
  }

 private:
  RestoreService* owner_;
};

RestoreService::RestoreService(std::shared_ptr<vault::Vault> vault, std::shared_ptr<workflow::jobs::JobManager> jobs,
                               Clock clock)
    : vault_(std::move(vault)), jobs_(std::move(jobs)), clock_(std::move(clock)) {}

RestoreService::~RestoreService() { release_workspace(); }

std::optional<RestoreService::Permit> RestoreService::try_permit() {
  std::lock_guard lock(permit_mutex_);
  if (permit_held_) return std::nullopt;
  permit_held_ = true;
  return Permit(this);
}

RestoreService::Permit RestoreService::wait_permit() {
  std::unique_lock lock(permit_mutex_);
  // The predicate is tested again after each wake-up, so a spurious one, or losing the race to
  // another waiter, goes back to waiting.
  permit_free_.wait(lock, [&] { return !permit_held_; });
  permit_held_ = true;
  return Permit(this);
}

void RestoreService::release_permit() {
  {
    std::lock_guard lock(permit_mutex_);
    permit_held_ = false;
  }
  // Notified after the mutex is released, so a woken thread does not run straight into a lock
  // still held here.
  permit_free_.notify_all();
}

// Callers hold `slot_mutex_`, since the selection passed in is the one in the slot. The age limit
// is inclusive: at exactly 1800 seconds the selection still passes, and any later it is refused.
Status RestoreService::require_admitted(const Selection& selection) const {
  if (vault_->close_generation() != selection.generation) return std::unexpected(selection_changed());
  if (clock_() - selection.chosen_at > restore_selection::kLifetime) return std::unexpected(selection_changed());
  if (selection.cancel.stop_requested()) return std::unexpected(selection_changed());
  const auto owner = TRY(vault::backup::backup_owner(*vault_));
  if (owner != selection.owner) return std::unexpected(selection_changed());
  return {};
}

Result<std::string> RestoreService::select(const fs::path& path) {
  const auto permit = try_permit();
  if (!permit) return std::unexpected(WorkspaceError::conflict(std::string(restore_selection::kCheckBusy)));
  const auto access = TRY(vault_->try_access());
  auto owner = TRY(vault::backup::backup_owner(*vault_));
  if (!path.has_filename() || !path.has_parent_path()) return std::unexpected(selection_changed());
  std::error_code error;
  // Just the parent is resolved. Resolving the whole path would follow a final link, and the link
  // test below would then see its target instead.
  const fs::path parent = fs::canonical(path.parent_path(), error);
  if (error) return std::unexpected(selection_changed());
  const fs::path joined = parent / path.filename();
  // A link, a pipe or a folder picked in the chooser is not a backup, whatever its name.
  if (const auto kind = vault::backup::FileIdentity::of(joined); kind && !*kind)
    return domain::fail(domain::RestoreError::NotABackupFile);
  const auto identity = TRY(restore_selection::identify(joined));
  auto chosen = std::make_unique<Selection>(Selection{domain::Uuid::parse(vault::random_uuid_v4()).value(),
                                                      std::move(owner), joined, identity, vault_->close_generation(),
                                                      clock_(), std::stop_source{}, std::nullopt});
  const std::string id = chosen->id.to_string();
  // Declared outside the locked block, so the replaced selection is destroyed after the mutex is
  // released but while the permit is still held. No check can be using it, because a check holds
  // the permit too.
  std::unique_ptr<Selection> previous;
  {
    core::base::MutexLock lock(slot_mutex_);
    previous = std::exchange(slot_, std::move(chosen));
  }
  return id;
}

Result<RestorePreview> RestoreService::verify(VerifyBackupInput input) {
  const auto permit = try_permit();
  if (!permit) return std::unexpected(WorkspaceError::conflict(std::string(restore_selection::kCheckBusy)));
  const auto access = TRY(vault_->try_access());
  const auto id = TRY(restore_selection::parse_id(input.id));
  fs::path path;
  vb::FileIdentity identity;
  std::optional<vault::VaultOwner> owner;
  // Copies of a stop source share one stop state, so a stop that `discard` requests through the
  // slot reaches this check while it runs without the lock.
  std::stop_source cancel;
  std::optional<vb::PreparedRestore> earlier;
  {
    core::base::MutexLock lock(slot_mutex_);
    if (!slot_ || slot_->id != id) return std::unexpected(selection_changed());
    TRY_VOID(require_admitted(*slot_));
    path = slot_->path;
    identity = slot_->identity;
    owner = slot_->owner;
    cancel = slot_->cancel;
    // The earlier result leaves the slot before the new check starts. If this check fails, the
    // selection counts as unverified, even if a previous one had passed.
    if (slot_->prepared) earlier.emplace(std::move(*slot_->prepared));
    slot_->prepared.reset();
  }
  std::optional<workflow::jobs::WorkspaceRun> run;
  if (jobs_) run.emplace(TRY(jobs_->register_workspace_run(std::nullopt, cancel, std::nullopt)));
  // Destroyed here and not under the slot mutex, which is meant to be held briefly.
  earlier.reset();

  auto decoded = domain::backup::recovery_key::RecoveryKey::decode(std::move(input.key));
  if (!decoded)
    return std::unexpected(
        WorkspaceError::validation(std::string(domain::backup::recovery_key::message(decoded.error()))));
  auto backup_key = decoded->derive_backup_key();
  if (!backup_key)
    return std::unexpected(
        WorkspaceError::validation(std::string(domain::backup::recovery_key::message(backup_key.error()))));
  const fs::path database = vault_->database_path();
  // Two levels are needed: `/data/workspace/vault.db` gives `/data`, beside the workspace folder,
  // while a bare `workspace/vault.db` has no second parent and is refused.
  if (!database.has_parent_path() || !database.parent_path().has_parent_path())
    return std::unexpected(selection_changed());
  const fs::path parent = database.parent_path().parent_path();

  BackupControl control;
  // If the stop was already requested, the callback runs at once, inside this constructor. It
  // captures a copy of `control`, so it relies on copies sharing their cancelled state.
  std::stop_callback stop_check(cancel.get_token(), [control]() mutable { control.cancel(); });
  if (TRY(restore_selection::identify(path)) != identity) return std::unexpected(selection_changed());
  auto prepared = vb::prepare_restore(path, *backup_key, 28, owner->issuer(), owner->subject(), parent, control);
  if (!prepared) return std::unexpected(restore_selection::backup_error(prepared.error()));
  // Compared a second time because the file may have been swapped while it was being read. On
  // refusal the prepared restore is dropped with this scope.
  const auto after = restore_selection::identify(path);
  if (!after || *after != identity) return std::unexpected(selection_changed());
  if (cancel.stop_requested())
    return std::unexpected(WorkspaceError::cancelled(std::string(restore_selection::kStopped)));

  core::base::MutexLock lock(slot_mutex_);
  // Time has passed without the lock, so the vault may have closed, the owner changed or the
  // selection expired. Equal stop sources mean the same stop state, hence the same selection.
  if (!slot_ || slot_->id != id || slot_->cancel != cancel) return std::unexpected(selection_changed());
  TRY_VOID(require_admitted(*slot_));
  const auto& counts = prepared->manifest().row_counts;
  const auto count = [&](const char* table) -> std::optional<std::uint64_t> {
    const auto found = counts.find(table);
    if (found == counts.end()) return std::nullopt;
    return found->second;
  };
  const auto clients = count("clients");
  const auto sessions = count("sessions");
  const auto notes = count("note_versions");
  // A missing table is refused, but a table with zero rows passes: the optional then holds 0.
  if (!clients || !sessions || !notes)
    return std::unexpected(restore_selection::backup_error(BackupError::DifferentSchema));
  // Built before the next line moves `prepared` away, since its values are read from there.
  RestorePreview preview{id.to_string(), prepared->manifest().metadata.created_at_ms, *clients, *sessions, *notes};
  slot_->prepared.emplace(std::move(*prepared));
  return preview;
}

// Each refusal leaves the selection in the slot, so the caller may verify and try again. After a
// success the slot is empty and the same id is refused; `generation` is written just in that case.
Result<vb::PreparedRestore> RestoreService::take_verified(std::string_view text, std::uint64_t* generation) {
  const auto permit = try_permit();
  if (!permit) return std::unexpected(WorkspaceError::conflict(std::string(restore_selection::kCheckBusy)));
  const auto access = TRY(vault_->try_access());
  const auto id = TRY(restore_selection::parse_id(text));
  std::unique_ptr<Selection> taken;
  {
    core::base::MutexLock lock(slot_mutex_);
    if (!slot_ || slot_->id != id) return std::unexpected(selection_changed());
    TRY_VOID(require_admitted(*slot_));
    if (TRY(restore_selection::identify(slot_->path)) != slot_->identity) return std::unexpected(selection_changed());
    // Nothing changed: the check never passed (or has not run yet), and the key is what is missing.
    if (!slot_->prepared) return domain::fail(domain::RestoreError::NotVerified);
    taken = std::move(slot_);
  }
  if (generation != nullptr) *generation = taken->generation;
  vb::PreparedRestore out = std::move(*taken->prepared);
  return out;
}

// Must not be called by a thread that holds the permit, as it would wait for itself. An id that no
// longer matches changes nothing and still succeeds.
Status RestoreService::discard(const std::optional<domain::Uuid>& id) {
  {
    core::base::MutexLock lock(slot_mutex_);
    // Requested before waiting for the permit; otherwise a running check would go on to its end
    // while this call waited.
    if (slot_ && (!id || slot_->id == *id)) slot_->cancel.request_stop();
  }
  const auto permit = wait_permit();
  std::unique_ptr<Selection> taken;
  {
    core::base::MutexLock lock(slot_mutex_);
    // Looked up again, because another call may have taken or replaced the selection during the
    // wait.
    if (slot_ && (!id || slot_->id == *id)) taken = std::move(slot_);
  }
  taken.reset();  // removes a prepared folder before the next check may start
  return {};
}

Status RestoreService::close(const domain::Uuid& id) { return discard(id); }

void RestoreService::release_workspace() { (void)discard(std::nullopt); }

}  // namespace talvorin::services::backup
