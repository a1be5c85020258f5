#include "commands/all_commands.hpp"

#include "commands/system_commands.hpp"

namespace talvorin::commands {

Status register_service_commands(CommandTable& table) {
  return register_system_commands(table);
}

}  // namespace talvorin::commands
