// libFuzzer target: a message from the page, read the way the desktop reads it (a JSON object
// naming `cmd` with its `args`), then decoded by that command's argument decoders. Decoding
// must accept or refuse with a reason in words of our own (never the JSON library's text), never
// crash, hang or leak. Handlers are not run.
// A name that is not registered still reaches some command, so that mutated names do not
// stop the fuzzer short of the decoders.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/all_commands.hpp"
#include "app/commands/command_table.hpp"
#include "app/shell/shell_commands.hpp"
#include "app/shortcuts/shortcuts.hpp"
#include "desktop/api/page_message.hpp"

namespace {

using namespace talvorin;

const app::commands::CommandTable& table() {
  static const app::commands::CommandTable built = [] {
    app::commands::CommandTable t;
    if (!app::commands::register_service_commands(t) || !app::shell::register_shell_commands(t)) __builtin_trap();
    return t;
  }();
  return built;
}

const app::commands::Command& command_for(std::string_view name) {
  if (const app::commands::Command* found = table().find(name)) return *found;
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
  const auto names = table().names();
  return *table().find(names[hash % names.size()]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = desktop::api::read_page_message(text);
  if (!message) return 0;
  const nlohmann::json& args = message->args;
  const app::commands::Command& command = command_for(message->command);
  // The context is only captured by a bound call, which is never run here.
  const app::commands::CommandContext context{nullptr, "main"};
  auto bound = command.bind(context, args, command.known->keys);
  if (!bound) {
    const std::string& reason = bound.error().reason;
    if (reason.empty() || reason.find("json.exception") != std::string::npos) __builtin_trap();
    return 0;
  }
  // The shortcut handler's check of a decoded set is pure, so it runs too.
  if (command.known->name == "configure_shortcuts") {
    if (auto bindings = app::shortcuts::parse_bindings(args["bindings"]))
      (void)app::shortcuts::checked_bindings(*bindings);
  }
  return 0;
}
