/*
 * Carries a recovery key through one pending step: begin fills the slot, export_key and print_key
 * read it, and confirm, close_key or release_workspace empties it. The keyring is written only
 * from confirm, after the typed groups match. begin, confirm and print_key take the step permit or
 * fail at once, while close_key and release_workspace ask a print to stop and then wait for the
 * permit. A step is found again only by its id together with the owner and generation of the
 * context that began it.
 */
#include "services/backup/recovery_service.hpp"

#include "core/base/try.hpp"
#include "core/tasks/blocking.hpp"
#include "domain/audit/audit.hpp"
#include "domain/backup/backup_inputs.hpp"
#include "domain/uuid.hpp"
#include "vault/audit/activity_log.hpp"
#include "vault/time_text.hpp"

namespace talvorin::services::backup {
namespace {

using core::secret::SecretString;
using domain::audit::AuditEventKind;
using domain::backup::recovery_key::RecoveryChallenge;

WorkspaceError step_busy() { return WorkspaceError::conflict(std::string(kStepBusy)); }

// A clock reading before the epoch is refused, so no event gets a negative time. The failure goes
// back to the caller, which fails with it.
Status record_event(vault::Vault& vault, AuditEventKind kind) {
  const std::int64_t now = vault::now_unix_ms();
  if (now < 0) return std::unexpected(unavailable());
  return vault::audit::activity_log::record_activity(vault, domain::audit::AuditEvent{now, std::nullopt, kind});
}

}  // namespace

// expected_generation is the stored record's generation as begin saw it, 0 when there was none. An
// empty challenge marks a revealed key, which confirm turns away as already saved.
struct RecoveryKeyService::Pending {
  std::string id;
  RecoveryKey key;
  bool replaces = false;
  std::uint64_t expected_generation = 0;
  std::optional<RecoveryChallenge> challenge;
  std::array<std::uint8_t, 32> owner{};
  std::uint64_t generation = 0;
};

// The held step lock; given back when it goes.
class RecoveryKeyService::StepPermit {
 public:
  explicit StepPermit(RecoveryKeyService* service) : service_(service) {}
  // The source is left null, so its destructor releases nothing and the step is given back exactly
  // once, by the last holder.
  StepPermit(StepPermit&& other) noexcept : service_(std::exchange(other.service_, nullptr)) {}
  StepPermit(const StepPermit&) = delete;
  ~StepPermit() {
    if (service_) service_->release_step();
  }

 private:
  RecoveryKeyService* service_;
};

RecoveryKeyService::RecoveryKeyService(std::shared_ptr<vault::Vault> vault,
                                       std::shared_ptr<platform::keychain::Keychain> keychain)
    : vault_(std::move(vault)), keychain_(std::move(keychain)) {}
RecoveryKeyService::~RecoveryKeyService() = default;

// Callers compare the returned text with the pending id, so it is the parsed UUID written out
// again and not the caller's own spelling.
Result<std::string> parse_id(std::string_view text) {
  if (text.size() != 36) return std::unexpected(changed());
  const auto parsed = domain::Uuid::parse(text);
  if (!parsed) return std::unexpected(changed());
  return parsed->to_string();
}

std::optional<RecoveryKeyService::StepPermit> RecoveryKeyService::try_step() {
  std::lock_guard lock(step_mutex_);
  if (step_held_) return std::nullopt;
  step_held_ = true;
  return StepPermit(this);
}

void RecoveryKeyService::release_step() {
  {
    std::lock_guard lock(step_mutex_);
    step_held_ = false;
  }
  // Notified after the mutex is dropped, so a woken waiter does not run straight into it.
  step_changed_.notify_all();
}

// Owner and generation count as well as the id, so a step begun before a lock or by another owner
// does not match. An empty slot matches nothing.
bool RecoveryKeyService::pending_matches_locked(const Target& target) const {
  return pending_ && pending_->id == target.id && pending_->owner == target.owner &&
         pending_->generation == target.generation;
}

// Each round notes the print count, stops the running print if it is the one meant, then waits for
// a free step or a new print. Say the count is 4 and a print starts just after the cancel slot was
// found empty: the count becomes 5, the wait ends with the step still held, and the next round
// finds that print's stop source.
RecoveryKeyService::StepPermit RecoveryKeyService::cancel_print_and_wait(const std::optional<Target>& target) {
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(step_mutex_);
      // Must be read before the cancel slot is looked at; read afterwards, a print starting in
      // between would already be counted and the wait would sleep through it.
      seen = prints_started_;
    }
    bool ours = true;
    if (target) {
      core::base::MutexLock pending(pending_mutex_);
      // If the target is not the pending step, another step's print is left to finish and this
      // call just waits for it.
      ours = pending_matches_locked(*target);
    }
    if (ours) {
      core::base::MutexLock print(print_mutex_);
      if (print_cancel_) print_cancel_->request_stop();
    }
    std::unique_lock lock(step_mutex_);
    step_changed_.wait(lock, [&] { return !step_held_ || prints_started_ != seen; });
    if (!step_held_) {
      step_held_ = true;
      return StepPermit(this);
    }
    // A print began meanwhile: look again whether it is one to cancel.
  }
}

// Access is taken before the generation is compared, so the comparison is made with the guard in
// hand. The guard is shared so that it can go along with a result or into a blocking task.
Result<Access> RecoveryKeyService::admit(const RecoveryContext& context) {
  auto guard = TRY(vault_->try_access());
  if (vault_->close_generation() != context.generation) return std::unexpected(changed());
  return std::make_shared<vault::Vault::ReadGuard>(std::move(guard));
}

Result<bool> RecoveryKeyService::configured(const RecoveryContext& context) {
  const auto access = TRY(admit(context));
  auto loaded = context.store->load();
  if (!loaded) return std::unexpected(to_workspace_error(loaded.error()));
  return loaded->has_value();
}

// The access travels with the key, so the caller can keep the vault admitted for as long as it
// uses the key.
Result<std::pair<BackupKey, Access>> RecoveryKeyService::backup_key(const RecoveryContext& context) {
  auto access = TRY(admit(context));
  auto loaded = context.store->load();
  if (!loaded) return std::unexpected(to_workspace_error(loaded.error()));
  if (!*loaded) return std::unexpected(WorkspaceError::validation("Set up a recovery key before backing up."));
  auto key = (*loaded)->key.derive_backup_key();
  if (!key) return std::unexpected(unavailable());
  return std::pair{std::move(*key), std::move(access)};
}

// Takes no step permit, since print_key calls it while holding one. It serves new and revealed
// keys alike, because both sit in the pending slot.
Result<std::pair<SecretString, Access>> RecoveryKeyService::export_key(const RecoveryContext& context,
                                                                       std::string_view id) {
  auto access = TRY(admit(context));
  const std::string step = TRY(parse_id(id));
  core::base::MutexLock lock(pending_mutex_);
  if (!pending_matches_locked({step, context.owner, context.generation})) return std::unexpected(changed());
  auto text = pending_->key.encode_for_reveal();
  if (!text) return std::unexpected(unavailable());
  return std::pair{std::move(*text), std::move(access)};
}

Result<RecoveryKeyReveal> RecoveryKeyService::begin(const RecoveryContext& context, BeginRecoveryKeyInput input) {
  auto permit = try_step();
  if (!permit) return std::unexpected(step_busy());
  auto access = TRY(admit(context));
  const auto action = input.action;
  if (action != domain::backup::RecoveryKeyAction::Create) {
    // The user's confirmation may take a while, so vault access is given up for it. The second
    // admit then catches a lock or sign-out that happened meanwhile.
    access.reset();
    if (!context.authorize) return std::unexpected(unavailable());
    TRY_VOID(context.authorize(std::move(input.secret)));
    access = TRY(admit(context));
  }
  input.secret.reset();
  auto loaded =
      core::tasks::workspace_blocking(access, [store = context.store]() -> Result<std::optional<StoredRecoveryKey>> {
        auto read = store->load();
        if (!read) return std::unexpected(to_workspace_error(read.error()));
        return std::move(*read);
      });
  if (!loaded) return std::unexpected(std::move(loaded).error());

  using Action = domain::backup::RecoveryKeyAction;
  std::optional<RecoveryKey> key;
  std::optional<RecoveryChallenge> challenge;
  // Also true for a reveal, where it goes unused: confirm stops at the missing challenge.
  const bool replaces = action != Action::Create;
  // Checked again by save. With generation 3 stored, a rotation carries 3 and is written as 4; if
  // the record has moved to 4 by then, the save is refused.
  const std::uint64_t expected = *loaded ? (*loaded)->generation : 0;
  if (action == Action::Create && *loaded) {
    return std::unexpected(
        WorkspaceError::conflict("Backups already have a recovery key. Reveal it or create a replacement."));
  }
  if (action != Action::Create && !*loaded) {
    return std::unexpected(WorkspaceError::not_found("Set up backups before revealing a recovery key."));
  }
  if (action == Action::Reveal) {
    key.emplace(std::move((*loaded)->key));
  } else {
    auto fresh = RecoveryKey::generate();
    auto asked = RecoveryChallenge::generate();
    if (!fresh || !asked) return std::unexpected(unavailable());
    key.emplace(std::move(*fresh));
    challenge = *asked;
  }
  loaded->reset();  // an old key being rotated away is wiped here

  RecoveryKeyReveal reveal;
  reveal.id = vault::random_uuid_v4();
  // Encoded before the key is moved into the pending step below.
  auto text = key->encode_for_reveal();
  if (!text) return std::unexpected(unavailable());
  reveal.key = std::move(*text);
  if (challenge) reveal.confirmation_groups = RecoveryKeyReveal::groups_of(*challenge);

  // Recorded before the key is returned or becomes pending, so a reveal that cannot be logged
  // shows nothing.
  if (action == Action::Reveal) {
    TRY_VOID(core::tasks::workspace_blocking(
        access, [vault = vault_]() -> Status { return record_event(*vault, AuditEventKind::RecoveryKeyRevealed); }));
  }
  auto pending = std::make_unique<Pending>(
      Pending{reveal.id, std::move(*key), replaces, expected, challenge, context.owner, context.generation});
  {
    // The slot changes only here, so a begin that fails earlier leaves the previous step usable.
    core::base::MutexLock lock(pending_mutex_);
    pending_ = std::move(pending);  // an earlier step's key is wiped as it goes
  }
  return reveal;
}

Status RecoveryKeyService::confirm(const RecoveryContext& context, ConfirmRecoveryKeyInput input) {
  auto permit = try_step();
  if (!permit) return std::unexpected(step_busy());
  auto access = TRY(admit(context));
  const std::string step = TRY(parse_id(input.id));
  std::unique_ptr<Pending> taken;
  {
    core::base::MutexLock lock(pending_mutex_);
    if (!pending_matches_locked({step, context.owner, context.generation})) return std::unexpected(changed());
    if (!pending_->challenge) return std::unexpected(WorkspaceError::conflict("This recovery key is already saved."));
    auto matched =
        pending_->challenge->confirm(pending_->key, std::move(input.first_answer), std::move(input.second_answer));
    if (!matched) return std::unexpected(unavailable());
    // The slot is still filled at this point, so a wrong answer can be retried with the same id.
    if (!*matched) {
      return std::unexpected(
          WorkspaceError::validation("Those groups do not match. Check the saved recovery key and try again."));
    }
    taken = std::move(pending_);  // the step is over from here, whatever follows
  }
  // The lambda borrows locals, the taken key among them; they live until its status has come back.
  return core::tasks::workspace_blocking(access, [&]() -> Status {
    // Saved first, so a created or rotated event is written only for a key the keyring holds.
    auto saved = context.store->save(taken->key, taken->replaces, taken->expected_generation);
    if (!saved) return std::unexpected(to_workspace_error(saved.error()));
    return record_event(*vault_,
                        taken->replaces ? AuditEventKind::RecoveryKeyRotated : AuditEventKind::RecoveryKeyCreated);
  });
}

Status RecoveryKeyService::close_key(const RecoveryContext& context, std::string_view id) {
  const std::string step = TRY(parse_id(id));
  const Target target{step, context.owner, context.generation};
  // A malformed id has already been refused, so it cannot stop a print or wait.
  auto permit = cancel_print_and_wait(target);
  const auto access = TRY(admit(context));
  std::unique_ptr<Pending> dropped;
  {
    core::base::MutexLock lock(pending_mutex_);
    // Matched again because another begin may have replaced the step during the wait. A step
    // already gone is not an error. The key is destroyed at return, after the mutex is released.
    if (pending_matches_locked(target)) dropped = std::move(pending_);
  }
  return {};
}

Result<bool> RecoveryKeyService::print_key(const RecoveryContext& context, std::string_view id,
                                           const Printer& printer) {
  auto permit = try_step();
  if (!permit) return std::unexpected(step_busy());
  auto exported = TRY(export_key(context, id));
  std::stop_source cancel;
  {
    // The stop source is in place before the count rises, so a waiter woken by the new count finds
    // something to cancel.
    core::base::MutexLock lock(print_mutex_);
    print_cancel_ = cancel;
  }
  {
    std::lock_guard lock(step_mutex_);
    ++prints_started_;
  }
  step_changed_.notify_all();
  // Run as a lambda so that its early returns still reach the reset of the cancel slot.
  auto printed = [&]() -> Result<bool> {
    // Reads the text back as a key first, on a clone, so text that does not decode never reaches
    // paper.
    auto checked = RecoveryKey::decode(exported.first.clone());
    if (!checked) return std::unexpected(WorkspaceError::internal(std::string(kNotPrinted)));
    if (cancel.stop_requested()) return true;
    auto done = printer(std::move(exported.first), cancel.get_token());
    if (!done) return std::unexpected(std::move(done).error());
    // The sense is flipped: the printer's true means printed, this true means nothing was. A
    // requested stop gives true even if the printer reported success.
    return cancel.stop_requested() || !*done;
  }();
  {
    core::base::MutexLock lock(print_mutex_);
    // Cleared while the permit is still held, so it cannot wipe the slot of a later print.
    print_cancel_.reset();
  }
  return printed;
}

void RecoveryKeyService::release_workspace() {
  // Skips admit, so the step is forgotten even when the vault has closed or its generation has
  // moved on.
  auto permit = cancel_print_and_wait(std::nullopt);
  core::base::MutexLock lock(pending_mutex_);
  pending_.reset();
}

}  // namespace talvorin::services::backup
