/*
 * Hands the page the pending recovery notice: the command passes the workspace gate, takes the
 * notice through on_vault, and wraps its sentence in a small record.
 */
#include "app/commands/backups/recovery_notice_commands.hpp"

#include "app/commands/workspace_command.hpp"
#include "services/recovery_notice/recovery_notice.hpp"

namespace talvorin::app::commands::backups {
namespace {

using services::recovery_notice::RecoveryNotice;

Result<Json> take_recovery_notice(const CommandContext& context) {
  auto access = TRY(enter_workspace(context));
  auto notice = TRY(managed<RecoveryNotice>(context));
  return on_vault(access, [notice]() -> Result<Json> {
    // A failed take returns as an error, which keeps it distinct from the null sent when nothing
    // is found.
    const auto found = TRY(notice->take());
    if (!found) return Json(nullptr);
    Json reply;
    reply["message"] = found->sentence();
    return reply;
  });
}

}  // namespace

Status register_recovery_notice_commands(CommandTable& table) {
  return table.add("take_recovery_notice", take_recovery_notice);
}

}  // namespace talvorin::app::commands::backups
