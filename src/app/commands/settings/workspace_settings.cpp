/*
 * Reads and saves the workspace settings through the vault, with both commands passing the window
 * gate first and running their store work on the blocking pool. The reply is built from what the
 * vault call returns, or is that call's error.
 */
#include "app/commands/settings/workspace_settings.hpp"

#include "app/commands/workspace_command.hpp"
#include "domain/workspace/workspace_inputs.hpp"
#include "vault/workspace/settings.hpp"

namespace talvorin::app::commands::settings {
namespace {

namespace ws = domain::workspace;

Result<Json> get_workspace_settings(const CommandContext& context) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  return reply(on_vault(access, [vault] { return vault::workspace::read_settings(*vault); }));
}

// The vault checks the input (revision, role, note format) before it takes its write lock.
Result<Json> save_workspace_settings(const CommandContext& context, ws::SaveWorkspaceSettings input) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  // The input is moved into the work, which may therefore outlast this function's parameter, and
  // the vault is held by its shared pointer.
  return reply(
      on_vault(access, [vault, input = std::move(input)] { return vault::workspace::save_settings(*vault, input); }));
}

}  // namespace

Status register_workspace_settings_commands(CommandTable& table) {
  TRY_VOID(table.add("get_workspace_settings", get_workspace_settings));
  TRY_VOID(table.add("save_workspace_settings", save_workspace_settings));
  return {};
}

}  // namespace talvorin::app::commands::settings
