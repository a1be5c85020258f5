// The shell's own page commands (start-up, licences dialog, recording focus, shortcuts),
// registered in the command table, and the application's invoke handler.
#pragma once

#include <expected>
#include <string>

#include "commands/command_table.hpp"
#include "commands/router.hpp"
#include "desktop_api/app_handle.hpp"
#include "desktop_api/invocation.hpp"

namespace talvorin::shell {

Status register_shell_commands(commands::CommandTable& table);

// Every command passes the command gate, then goes to the router; false: no such command.
bool handle_invocation(const commands::CommandRouter& router, desktop::AppHandle& app, desktop::Invocation invocation);

}  // namespace talvorin::shell
