// The page's session consent commands: read a session's consent, and record new decisions
// (withdrawals included) through the consent service, which stops what a withdrawal takes away.
#pragma once

#include <expected>
#include <string>

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::sessions {

Status register_consent_commands(CommandTable& table);

}  // namespace talvorin::app::commands::sessions
