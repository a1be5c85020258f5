// The page's job commands: the job table as the jobs panel shows it, and the cancel of one
// job, routed to the service that owns its kind.
#pragma once

#include <expected>
#include <string>

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::sessions {

Status register_job_commands(CommandTable& table);

}  // namespace talvorin::app::commands::sessions
