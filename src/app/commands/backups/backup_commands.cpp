// First: its `platform::` names are the global ones, which talvorin::platform would hide.
#include "domain/backup/backup_inputs.hpp"
#include "ondevice/document/document_runner.hpp"
//
#include "app/commands/backups/backup_commands.hpp"

#include <future>

#include "app/commands/workspace_command.hpp"
#include "desktop/api/file_dialogs.hpp"
#include "security/account_workspace/account_workspace.hpp"
#include "security/app_lock/app_lock_services.hpp"
#include "services/backup/backup_service.hpp"
#include "services/backup/context_binding.hpp"
#include "services/backup/recovery_service.hpp"
#include "services/chosen_file/private_file.hpp"
#include "vault/backup/backup_store.hpp"
#include "vault/time_text.hpp"

namespace talvorin::app::commands::backups {
namespace {

using domain::backup::BackupHandleInput;
using domain::backup::BeginRecoveryKeyInput;
using domain::backup::ConfirmRecoveryKeyInput;
using domain::backup::SaveBackupAutomaticInput;
using services::backup::BackupService;
using services::backup::RecoveryContext;
using services::backup::RecoveryKeyService;

constexpr std::string_view kBackupMainWindowOnly = "Workspace commands are only available from the main window.";
constexpr std::string_view kBackupSaved = "saved";
constexpr std::string_view kBackupCancelled = "cancelled";
constexpr std::string_view kWorkspaceChanged = "The workspace changed. Open backup settings again.";

Status backup_main_window(const CommandContext& context) {
  if (context.window_label != "main")
    return std::unexpected(WorkspaceError(WorkspaceErrorCode::UnauthorizedWindow, std::string(kBackupMainWindowOnly)));
  return {};
}

// The page's answer is a task's: a failure of the task itself is the service's own sentence.
template <class Work>
auto on_own_task(Work work) -> decltype(work()) {
  return core::tasks::blocking(std::move(work));
}

Result<bool> configured(RecoveryKeyService& keys, const RecoveryContext& context) { return keys.configured(context); }

Result<Json> settings_view(vault::Vault& vault, RecoveryKeyService& keys, const RecoveryContext& context,
                           bool key_first) {
  bool key = false;
  if (key_first) key = TRY(configured(keys, context));
  const auto configuration = TRY(vault::backup::backup_configuration(vault));
  if (!key_first) key = TRY(configured(keys, context));
  return configuration.view(key, vault::now_unix_ms()).to_json();
}

Result<Json> get_backup_settings(const CommandContext& context) {
  auto access = TRY(enter_workspace(context));
  auto bound = TRY(backup_context(context));
  auto vault = TRY(workspace_vault(context));
  auto keys = TRY(managed<RecoveryKeyService>(context));
  return on_vault(access, [=] { return settings_view(*vault, *keys, bound, true); });
}

Result<Json> save_backup_automatic(const CommandContext& context, SaveBackupAutomaticInput input) {
  auto access = TRY(enter_workspace(context));
  auto bound = TRY(backup_context(context));
  auto vault = TRY(workspace_vault(context));
  auto keys = TRY(managed<RecoveryKeyService>(context));
  return on_vault(access, [=]() -> Result<Json> {
    TRY_VOID(vault::backup::set_automatic_backups(*vault, input.automatic));
    return settings_view(*vault, *keys, bound, false);
  });
}

Result<Json> choose_backup_destination(const CommandContext& context) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  auto keys = TRY(managed<RecoveryKeyService>(context));
  auto dialogs = TRY(managed<desktop::api::FileDialogs>(context));
  const std::uint64_t generation = vault->close_generation();
  access.reset();  // nothing of the workspace is held while the picker waits for the clinician
  return core::tasks::blocking([=]() -> Result<Json> {
    auto chosen = desktop::api::choose_and_wait(*dialogs, {.title = "Choose backup folder", .folder = true});
    if (!chosen) return Json(nullptr);
    auto again = TRY(enter_workspace(context));
    if (vault->close_generation() != generation)
      return std::unexpected(WorkspaceError::conflict(std::string(kWorkspaceChanged)));
    auto bound = TRY(backup_context(context));
    const std::filesystem::path path(*chosen);
    if (chosen->empty() || !path.is_absolute())
      return std::unexpected(WorkspaceError::validation("Choose a local backup folder."));
    TRY_VOID(vault::backup::set_backup_destination(*vault, path));
    return settings_view(*vault, *keys, bound, false);
  });
}

Result<Json> back_up_now(const CommandContext& context) {
  TRY_VOID(backup_main_window(context));
  auto bound = TRY(backup_context(context));
  auto service = TRY(managed<BackupService>(context));
  auto started = on_own_task([&] { return service->start(bound); });
  if (!started) return std::unexpected(std::move(started).error());
  return workflow::jobs::to_json(*started);
}

Result<Json> begin_recovery_key(const CommandContext& context, BeginRecoveryKeyInput input) {
  TRY_VOID(backup_main_window(context));
  if (input.secret && input.secret->size() > 4096) {
    input.secret.reset();
    return std::unexpected(WorkspaceError::validation("Enter a shorter app lock secret."));
  }
  auto bound = TRY(backup_context(context));
  auto keys = TRY(managed<RecoveryKeyService>(context));
  auto reveal = keys->begin(bound, std::move(input));
  if (!reveal) return std::unexpected(std::move(reveal).error());
  return reveal->to_json();
}

Status confirm_recovery_key(const CommandContext& context, ConfirmRecoveryKeyInput input) {
  TRY_VOID(backup_main_window(context));
  if (input.first_answer.size() > 4 || input.second_answer.size() > 4)
    return std::unexpected(WorkspaceError::validation("Enter the two requested recovery-key groups."));
  auto bound = TRY(backup_context(context));
  auto keys = TRY(managed<RecoveryKeyService>(context));
  return keys->confirm(bound, std::move(input));
}

// The saved file: six lines, each ending in a line feed.
core::secret::SecretString key_file_text(const core::secret::SecretString& key) {
  auto text = core::secret::SecretString::with_capacity(256);
  text.append("Talvorin recovery key\n\n");
  text.append(key.view());
  text.append("\n\nKeep this key safe. Lost keys cannot unlock existing backups.\n");
  text.append("A replacement key only unlocks backups made with that replacement.\n");
  return text;
}

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(WorkspaceError::internal(""));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> save_recovery_key(const CommandContext& context, BackupHandleInput input) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  auto keys = TRY(managed<RecoveryKeyService>(context));
  auto dialogs = TRY(managed<desktop::api::FileDialogs>(context));
  // Only the open recovery-key step may be saved: any other id is refused before a chooser opens.
  {
    auto bound = TRY(backup_context(context));
    TRY(keys->export_key(bound, input.id));
  }
  const std::uint64_t generation = vault->close_generation();
  access.reset();
  return core::tasks::blocking([=]() -> Result<std::string> {
    auto chosen = desktop::api::choose_and_wait(*dialogs, {.title = "Save recovery key",
                                                           .filters = {{"Text", {"*.txt"}}},
                                                           .suggested_name = "Talvorin recovery key.txt",
                                                           .save = true});
    if (!chosen) return std::string(kBackupCancelled);
    if (vault->close_generation() != generation)
      return std::unexpected(WorkspaceError::conflict(std::string(kWorkspaceChanged)));
    auto bound = TRY(backup_context(context));
    auto [key, held] = TRY(keys->export_key(bound, input.id));
    const std::filesystem::path path(*chosen);
    if (chosen->empty() || !path.is_absolute())
      return std::unexpected(WorkspaceError::validation("Choose a local location for the recovery key."));
    const auto text = key_file_text(key);
    auto written =
        services::chosen_file::write_private_file_with(path, [&](int fd) -> services::chosen_file::FileStatus {
          if (!write_all(fd, text.view())) return std::unexpected(std::make_error_code(std::errc::io_error));
          return {};
        });
    if (!written)
      return std::unexpected(WorkspaceError::internal("The recovery key could not be saved. Choose another location."));
    return std::string(kBackupSaved);
  });
}

Result<std::string> print_recovery_key(const CommandContext& context, BackupHandleInput input) {
  TRY_VOID(backup_main_window(context));
  auto bound = TRY(backup_context(context));
  auto keys = TRY(managed<RecoveryKeyService>(context));
  auto printing = TRY(managed<RecoveryKeyPrinting>(context));
  const auto program = TRY(printing->locate_worker());
  const ondevice::document::DocumentCommand command{program, {}};
  auto printed =
      keys->print_key(bound, input.id, [&](core::secret::SecretString text, std::stop_token stop) -> Result<bool> {
        auto done = ondevice::document::print_recovery_with_command(command, std::move(text), stop);
        if (!done) {
          if (stop.stop_requested()) return false;
          return std::unexpected(WorkspaceError::internal(std::string(services::backup::kNotPrinted)));
        }
        return *done;
      });
  if (!printed) return std::unexpected(std::move(printed).error());
  return std::string(*printed ? kBackupCancelled : kBackupSaved);
}

Status close_recovery_key(const CommandContext& context, BackupHandleInput input) {
  TRY_VOID(backup_main_window(context));
  auto bound = TRY(backup_context(context));
  TRY(services::backup::parse_id(input.id));
  auto keys = TRY(managed<RecoveryKeyService>(context));
  return keys->close_key(bound, input.id);
}

}  // namespace

Result<RecoveryContext> backup_context(const CommandContext& context) {
  auto workspace = TRY(managed<security::account_workspace::AccountWorkspace>(context));
  auto vault = TRY(workspace_vault(context));
  auto keys = TRY(managed<RecoveryKeyService>(context));
  const auto locks = context.state<security::app_lock::AppLockServices>();
  return services::backup::bind_context(*vault, *keys, *workspace, locks.get());
}

Status register_backup_commands(CommandTable& table) {
  TRY_VOID(table.add("get_backup_settings", get_backup_settings));
  TRY_VOID(table.add("save_backup_automatic", save_backup_automatic));
  TRY_VOID(table.add("choose_backup_destination", choose_backup_destination));
  TRY_VOID(table.add("back_up_now", back_up_now));
  TRY_VOID(table.add("begin_recovery_key", begin_recovery_key));
  TRY_VOID(table.add("confirm_recovery_key", confirm_recovery_key));
  TRY_VOID(table.add("save_recovery_key", save_recovery_key));
  TRY_VOID(table.add("print_recovery_key", print_recovery_key));
  return table.add("close_recovery_key", close_recovery_key);
}

}  // namespace talvorin::app::commands::backups
