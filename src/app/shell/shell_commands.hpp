// The shell's own page commands (start-up, licences dialog, recording focus, shortcuts),
// registered in the command table, and the application's invoke handler.
#pragma once

#include <expected>
#include <string>

#include "app/commands/command_table.hpp"
#include "app/commands/router.hpp"
#include "desktop/api/app_handle.hpp"
#include "desktop/api/invocation.hpp"

namespace talvorin::app::shell {

Status register_shell_commands(commands::CommandTable& table);

// Every command passes the command gate, then goes to the router; false: no such command.
bool handle_invocation(const commands::CommandRouter& router, desktop::api::AppHandle& app,
                       desktop::api::Invocation invocation);

}  // namespace talvorin::app::shell
