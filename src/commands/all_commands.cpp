#include "commands/all_commands.hpp"

#include "commands/account_commands.hpp"
#include "commands/system_commands.hpp"

namespace talvorin::commands {

Status register_service_commands(CommandTable& table) {
  TRY_VOID(register_system_commands(table));
  return register_account_commands(table);
}

}  // namespace talvorin::commands
