/*
 * Walks a restore through its steps, each a separate page command working on the same managed
 * RestoreService. pick_backup turns a chosen path into a handle id, verify_backup returns a
 * preview, and confirm_restore takes the verified selection and passes it to restore_verified. The
 * slow part of each command runs through core::tasks::blocking. Only pick_backup enters the
 * workspace; the other three check the window label alone.
 */
#include "app/commands/backups/restore_commands.hpp"

#include <future>

#include "app/commands/workspace_command.hpp"
#include "desktop/api/file_dialogs.hpp"
#include "domain/backup/backup.hpp"
#include "domain/backup/backup_inputs.hpp"
#include "platform/keychain/keychain.hpp"
#include "security/account_workspace/account_workspace.hpp"
#include "services/backup/recovery_service.hpp"
#include "services/backup/restore_selection.hpp"
#include "services/backup/restore_workspace.hpp"

namespace talvorin::app::commands::backups {
namespace {

using domain::backup::BackupHandleInput;
using domain::backup::VerifyBackupInput;
using services::backup::RestoreService;

constexpr std::string_view kRestoreMainWindowOnly = "Workspace commands are only available from the main window.";

// Compares the window label and nothing else. A call from a window labelled "settings", for
// example, is refused with UnauthorizedWindow, and the state of the workspace is not looked at.
Status restore_main_window(const CommandContext& context) {
  if (context.window_label != "main")
    return std::unexpected(WorkspaceError(WorkspaceErrorCode::UnauthorizedWindow, std::string(kRestoreMainWindowOnly)));
  return {};
}

Result<Json> pick_backup(const CommandContext& context) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  auto restores = TRY(managed<RestoreService>(context));
  auto dialogs = TRY(managed<desktop::api::FileDialogs>(context));
  access.reset();  // nothing of the workspace is held while the chooser waits
  // Claims the single chooser slot; a second pick is refused until end_choice gives it back.
  if (!restores->try_begin_choice())
    return std::unexpected(WorkspaceError::conflict("Finish choosing the current backup first."));
  // Read before the chooser opens, to be compared once it has returned.
  const std::uint64_t generation = vault->close_generation();
  return core::tasks::blocking([=]() -> Result<Json> {
    // The destructor gives the slot back on every way out of the task: cancel, refusal, error or
    // success.
    struct Release {
      std::shared_ptr<RestoreService> restores;
      ~Release() { restores->end_choice(); }
    } release{restores};
    auto chosen = desktop::api::choose_and_wait(
        *dialogs, {.title = "Choose a Talvorin backup", .filters = {{"Talvorin backup", {"*.talvorinbackup"}}}});
    if (!chosen) return Json(nullptr);
    // Entered afresh because the first share was released. If the generation was 4 before the
    // chooser and is 5 now, the path is dropped and nothing is selected.
    auto again = TRY(enter_workspace(context));
    if (vault->close_generation() != generation)
      return std::unexpected(WorkspaceError::conflict("The workspace changed. Choose the backup again."));
    const std::filesystem::path path(*chosen);
    // An empty or relative path stops here, before the service sees it.
    if (chosen->empty() || !path.is_absolute())
      return std::unexpected(WorkspaceError::validation("Choose a local Talvorin backup."));
    auto id = TRY(restores->select(path));
    return domain::backup::BackupHandle{std::move(id)}.to_json();
  });
}

Result<Json> verify_backup(const CommandContext& context, VerifyBackupInput input) {
  TRY_VOID(restore_main_window(context));
  auto restores = TRY(managed<RestoreService>(context));
  // The input sits behind a shared_ptr because this lambda is not mutable: a plain captured value
  // would be const and could not be moved into verify. The move also means the task can do its
  // work only once.
  auto preview = core::tasks::blocking(
      [restores, input = std::make_shared<VerifyBackupInput>(std::move(input))]() -> Result<Json> {
        auto shown = TRY(restores->verify(std::move(*input)));
        return shown.to_json();
      });
  return preview;
}

Status close_restore(const CommandContext& context, BackupHandleInput input) {
  TRY_VOID(restore_main_window(context));
  // Parsing first turns away a malformed id before the service is looked up or a task starts.
  const auto id = TRY(services::backup::restore_selection::parse_id(input.id));
  auto restores = TRY(managed<RestoreService>(context));
  return core::tasks::blocking([restores, id]() -> Status { return restores->close(id); });
}

Status confirm_restore(const CommandContext& context, BackupHandleInput input) {
  TRY_VOID(restore_main_window(context));
  auto restores = TRY(managed<RestoreService>(context));
  auto workspace = TRY(managed<security::account_workspace::AccountWorkspace>(context));
  // The task captures the keychain alone, not the RecoveryKeyService it comes from.
  auto keychain = TRY(managed<services::backup::RecoveryKeyService>(context))->keychain();
  return core::tasks::blocking([restores, workspace, keychain, id = std::move(input.id)]() -> Status {
    // Filled in by take_verified and then read by restore_verified, so the two calls must stay in
    // this order.
    std::uint64_t generation = 0;
    auto prepared = TRY(restores->take_verified(id, &generation));
    return services::backup::restore_verified(*workspace, keychain, std::move(prepared), generation);
  });
}

}  // namespace

Status register_restore_commands(CommandTable& table) {
  TRY_VOID(table.add("pick_backup", pick_backup));
  TRY_VOID(table.add("verify_backup", verify_backup));
  TRY_VOID(table.add("confirm_restore", confirm_restore));
  return table.add("close_restore", close_restore);
}

}  // namespace talvorin::app::commands::backups
