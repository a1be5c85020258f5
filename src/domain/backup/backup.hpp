// The records the backup, recovery-key, restore and client-export commands exchange with the
// page, the backup failures with their sentences, the stages of a run, and the control object
// a running backup shares with whoever may cancel it (lock-free atomics, shared by reference
// counting). Everything else is a plain value.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/secret/secret_bytes.hpp"
#include "domain/backup/recovery_key.hpp"
#include "domain/json_input.hpp"
#include "domain/word_table.hpp"
#include "platform/log/log.hpp"

namespace talvorin::domain::backup {

using core::secret::SecretString;

inline constexpr std::int64_t kBackupOverdueAfterMs = 604'800'000;

// The folder's last path component for display, invalid UTF-8 replaced; none without one.
std::optional<std::string> destination_name(const std::optional<std::filesystem::path>& folder);
// At least seven days since the last success or, without one, since the workspace was created.
bool is_overdue(std::int64_t now_ms, std::optional<std::int64_t> last_success_at_ms,
                std::int64_t workspace_created_at_ms);

struct BackupSettings {
  std::optional<std::string> destination_name;
  bool automatic = false;
  std::optional<std::int64_t> last_success_at_ms;
  bool recovery_key_configured = false;
  bool overdue = false;

  nlohmann::ordered_json to_json() const;
};

struct BackupHandle {
  std::string id;
  nlohmann::ordered_json to_json() const;
};

struct RestorePreview {
  std::string id;
  std::int64_t created_at_ms = 0;
  std::uint64_t clients = 0;
  std::uint64_t sessions = 0;
  std::uint64_t notes = 0;

  nlohmann::ordered_json to_json() const;
};

struct RecoveryKeyReveal {
  std::string id;
  SecretString key;
  // Numbered from 1, in the order asked; none when revealing an existing key.
  std::optional<std::pair<std::uint8_t, std::uint8_t>> confirmation_groups;

  static std::optional<std::pair<std::uint8_t, std::uint8_t>> groups_of(
      const backup::recovery_key::RecoveryChallenge& challenge) {
    return std::pair{static_cast<std::uint8_t>(challenge.first + 1), static_cast<std::uint8_t>(challenge.second + 1)};
  }
  nlohmann::ordered_json to_json() const;
};

enum class RecoveryKeyAction { Create, Reveal, Rotate };
inline constexpr auto kRecoveryKeyActionWords = make_word_table<RecoveryKeyAction>(
    std::pair{RecoveryKeyAction::Create, "create"}, std::pair{RecoveryKeyAction::Reveal, "reveal"},
    std::pair{RecoveryKeyAction::Rotate, "rotate"});
std::string_view as_str(RecoveryKeyAction action);

enum class BackupStage : std::uint8_t { Queued, Exporting, Verifying, Publishing, Pruning, Complete };
std::string_view as_str(BackupStage stage);
platform::log::Token log_name(BackupStage stage);
// A value outside the table reads as Queued.
BackupStage stage_from_value(std::uint8_t value);

enum class BackupError {
  Cancelled,
  SourceUnavailable,
  DestinationUnavailable,
  DestinationUnsupported,
  VerificationFailed,
  DifferentAccount,
  DifferentSchema,
  AlreadyExists,
  SourceChanged,
  PublishedButNotSynced,
  DiskFull,
};
std::string_view message(BackupError error);
std::string_view debug_name(BackupError error);
platform::log::Token log_name(BackupError error);

// One run's cancel flag and stage; copies share the same cells.
class BackupControl {
 public:
  BackupControl() : cells_(std::make_shared<Cells>()) {}

  void cancel() { cells_->cancelled.store(true, std::memory_order_seq_cst); }
  bool is_cancelled() const { return cells_->cancelled.load(std::memory_order_acquire); }
  void set_stage(BackupStage stage) {
    cells_->stage.store(static_cast<std::uint8_t>(stage), std::memory_order_seq_cst);
  }
  BackupStage stage() const { return stage_from_value(cells_->stage.load(std::memory_order_acquire)); }
  // A failing step reports Cancelled once the flag is set, its own failure otherwise.
  BackupError failure(BackupError own) const { return is_cancelled() ? BackupError::Cancelled : own; }

 private:
  struct Cells {
    std::atomic<bool> cancelled{false};
    std::atomic<std::uint8_t> stage{0};
  };
  std::shared_ptr<Cells> cells_;
};

}  // namespace talvorin::domain::backup
