#include "app/commands/account/update_commands.hpp"

#include "app/commands/workspace_command.hpp"
#include "domain/update/update.hpp"
#include "domain/update/update_inputs.hpp"
#include "services/update/update_service.hpp"

namespace talvorin::app::commands::account {
namespace {

namespace du = domain::update;
using services::update::UpdateService;

constexpr std::string_view kUpdateMainWindowOnly = "Workspace commands are only available from the main window.";

Result<Json> update_status(const CommandContext& context) {
  auto service = TRY(managed<UpdateService>(context));
  auto access = TRY(enter_workspace(context));
  return service->status().to_json();
}

// The read share stays for the whole check, as for any workspace command.
Result<Json> check_for_update(const CommandContext& context) {
  auto service = TRY(managed<UpdateService>(context));
  auto access = TRY(enter_workspace(context));
  return service->check_for_update(true).to_json();
}

Result<Json> dismiss_update(const CommandContext& context, du::DismissUpdateInput) {
  auto service = TRY(managed<UpdateService>(context));
  auto access = TRY(enter_workspace(context));
  TRY_VOID(service->dismiss_update());
  return Json(nullptr);
}

Result<Json> install_update(const CommandContext& context) {
  auto service = TRY(managed<UpdateService>(context));
  auto access = TRY(enter_workspace(context));
  TRY_VOID(service->install_update());
  return Json(nullptr);
}

// Answered while locked too: the install itself takes the workspace's exclusive access.
Result<Json> acknowledge_update_install(const CommandContext& context, du::AcknowledgeUpdateInstallInput input) {
  auto service = TRY(managed<UpdateService>(context));
  if (context.window_label != "main")
    return std::unexpected(WorkspaceError(WorkspaceErrorCode::UnauthorizedWindow, std::string(kUpdateMainWindowOnly)));
  TRY_VOID(service->acknowledge_install(input.nonce, input.proceed));
  return Json(nullptr);
}

}  // namespace

Status register_update_commands(CommandTable& table) {
  TRY_VOID(table.add("update_status", update_status));
  TRY_VOID(table.add("check_for_update", check_for_update));
  TRY_VOID(table.add("dismiss_update", dismiss_update));
  TRY_VOID(table.add("install_update", install_update));
  TRY_VOID(table.add("acknowledge_update_install", acknowledge_update_install));
  return {};
}

}  // namespace talvorin::app::commands::account
