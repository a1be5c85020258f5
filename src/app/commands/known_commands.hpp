// The fixed list of page commands: each name with its mode and the keys of the page's
// arguments. Handlers are registered against it (command_table.hpp); a name outside it can
// never be registered. Immutable; safe from any thread.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace talvorin::app::commands {

// Sync: answered inside the invoke handler. Async: run as a task on the runtime.
enum class CommandMode { Sync, Async };

std::string_view as_str(CommandMode mode);

struct KnownCommand {
  std::string_view name;
  CommandMode mode;
  std::vector<std::string_view> keys;  // the page's argument keys, in order
};

// Every command, grouped by handling area, in registration order.
std::span<const KnownCommand> known_commands();

// The entry of a known name (exact, case-sensitive), or null.
const KnownCommand* find_known_command(std::string_view name);

}  // namespace talvorin::app::commands
