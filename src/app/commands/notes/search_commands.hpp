// The page's record search: `search`, `search_rerank`, `search_is_current` and `cancel_search`.
#pragma once

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::notes {

Status register_search_commands(CommandTable& table);

}  // namespace talvorin::app::commands::notes
