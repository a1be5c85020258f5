// The page's feedback and partner-programme commands: thin wrappers over the feedback and
// partner services. They refuse with the services' failure objects ({"code"}), never with a
// WorkspaceError, except `feedback_context`'s window check.
#pragma once

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::account {

Status register_feedback_commands(CommandTable& table);
Status register_partner_commands(CommandTable& table);

}  // namespace talvorin::app::commands::account
