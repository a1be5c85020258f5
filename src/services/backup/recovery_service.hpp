// RecoveryKeyService: the life cycle of the workspace's recovery key. `begin` shows a key
// (a new one to create or rotate, the saved one to reveal) as the one pending step, kept only
// in memory; `confirm` checks the two typed groups and only then saves a new key; `close_key`
// forgets the step; `export_key` hands the step's text to saving and printing; `configured`
// and `backup_key` serve the backups. Every call takes the RecoveryContext it was bound with
// and refuses once the vault's close generation has moved on.
//
// Thread safety: one instance for the process, callable from any thread; calls block. The
// step lock (one permit) lets one begin, confirm or print run at a time: they take it without
// waiting and refuse when it is held; `close_key` and `release_workspace` wait for it after
// cancelling a running print. The pending slot and the print slot are leaf mutexes held for a
// few statements only, never together with a wait; each guards the member after it
// (GUARDED_BY, checked by clang's build). Lock order: step lock, then pending, then print slot.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/thread_annotations.hpp"
#include "core/ipc/workspace_error.hpp"
#include "domain/backup/backup.hpp"
#include "domain/backup/backup_inputs.hpp"
#include "domain/backup/recovery_key.hpp"
#include "services/backup/recovery_context.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::backup {

using domain::backup::BeginRecoveryKeyInput;
using domain::backup::ConfirmRecoveryKeyInput;
using domain::backup::RecoveryKeyReveal;
using domain::backup::recovery_key::BackupKey;
using Access = std::shared_ptr<vault::Vault::ReadGuard>;

inline constexpr std::string_view kStepBusy = "Finish the current recovery-key step first.";
inline constexpr std::string_view kNotPrinted = "The recovery key could not be printed. Try again.";

// The text of a 36-character UUID, else the `changed` error.
Result<std::string> parse_id(std::string_view text);

// Prints the key text; true when printed, false when dismissed or stopped. Blocks.
using Printer = std::function<Result<bool>(core::secret::SecretString key_text, std::stop_token stop)>;

class RecoveryKeyService {
 public:
  RecoveryKeyService(std::shared_ptr<vault::Vault> vault, std::shared_ptr<platform::keychain::Keychain> keychain);
  ~RecoveryKeyService();

  // The keyring the contexts of this service address their record in.
  const std::shared_ptr<platform::keychain::Keychain>& keychain() const { return keychain_; }

  Result<Access> admit(const RecoveryContext& context);
  Result<bool> configured(const RecoveryContext& context);
  Result<std::pair<BackupKey, Access>> backup_key(const RecoveryContext& context);
  Result<std::pair<core::secret::SecretString, Access>> export_key(const RecoveryContext& context, std::string_view id);

  Result<RecoveryKeyReveal> begin(const RecoveryContext& context, BeginRecoveryKeyInput input);
  Status confirm(const RecoveryContext& context, ConfirmRecoveryKeyInput input);
  Status close_key(const RecoveryContext& context, std::string_view id);
  // True when nothing was printed (dismissed or cancelled).
  Result<bool> print_key(const RecoveryContext& context, std::string_view id, const Printer& printer);

  // At a lock or sign-out: cancels any print, waits for the step lock and forgets the step.
  void release_workspace();

 private:
  struct Pending;
  struct Target {
    std::string id;
    std::array<std::uint8_t, 32> owner;
    std::uint64_t generation;
  };
  class StepPermit;

  std::optional<StepPermit> try_step();
  // Cancels the running print (of `target` only, when given) and waits for the step lock.
  StepPermit cancel_print_and_wait(const std::optional<Target>& target);
  void release_step();
  bool pending_matches_locked(const Target& target) const REQUIRES(pending_mutex_);

  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<platform::keychain::Keychain> keychain_;
  // The step permit, and a count of prints begun that a cancelling caller waits on.
  std::mutex step_mutex_;
  std::condition_variable step_changed_;
  bool step_held_ = false;             // under step_mutex_
  std::uint64_t prints_started_ = 0;  // under step_mutex_
  // The one pending step.
  mutable core::base::Mutex pending_mutex_;
  std::unique_ptr<Pending> pending_ GUARDED_BY(pending_mutex_);
  // The running print's cancellation.
  core::base::Mutex print_mutex_;
  std::optional<std::stop_source> print_cancel_ GUARDED_BY(print_mutex_);
};

}  // namespace talvorin::services::backup
