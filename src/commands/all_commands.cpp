#include "commands/all_commands.hpp"

namespace talvorin::commands {

std::expected<void, std::string> register_service_commands(CommandTable&) { return {}; }

}  // namespace talvorin::commands
