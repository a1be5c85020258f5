/*
 * Turns an invocation into a single answered call. `route` screens the name by length, looks it up
 * in the table, then runs the handler in place or as a runtime task. Both ways end in `run`, which
 * binds the arguments and hands the outcome to `answer`, where it becomes a resolve or a reject on
 * the invocation's resolver. The table is shared and const, so concurrent calls only read it.
 */
#include "app/commands/router.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "core/ipc/workspace_error.hpp"
#include "core/tasks/blocking.hpp"
#include "core/tasks/runtime.hpp"

namespace talvorin::app::commands {
namespace {

// The shortest and longest known names: a name outside them is unknown without any comparison.
struct NameLengths {
  std::size_t shortest = std::numeric_limits<std::size_t>::max();
  std::size_t longest = 0;
};

const NameLengths& name_lengths() {
  // Built on the first call; a local static is initialised thread-safely, which matters because
  // `route` may run on any thread. With no known commands the limits stay at the maximum and 0, so
  // a name of length 5 fails the first test in `route`.
  static const NameLengths lengths = [] {
    NameLengths found;
    for (const KnownCommand& known : known_commands()) {
      found.shortest = std::min(found.shortest, known.name.size());
      found.longest = std::max(found.longest, known.name.size());
    }
    return found;
  }();
  return lengths;
}

void answer(desktop::api::Resolver& resolver, Reply reply) {
  if (!reply) return resolver.reject(bounded_refusal(std::move(reply).error()));
  if (auto* text = std::get_if<JsonText>(&*reply)) return resolver.resolve_text(std::move(text->text));
  resolver.resolve(std::get<nlohmann::ordered_json>(std::move(*reply)));
}

// Binds and runs one call; a handler that throws is answered rather than left hanging.
void run(const Command& command, const CommandContext& context, const nlohmann::json& args,
         desktop::api::Resolver& resolver) {
  auto bound = command.bind(context, args, command.known->keys);
  if (!bound) {
    resolver.reject(bounded_refusal(invalid_args_refusal(command.known->name, bound.error())));
    return;
  }
  // The lambda folds a throw into an error Reply, so results, refusals and exceptions from the
  // bound call all leave through `answer`.
  answer(resolver, [&]() -> Reply {
    try {
      return (*bound)();
    } catch (...) {
      return std::unexpected(WorkspaceError::internal(std::string(core::tasks::kTaskStoppedMessage)).to_json());
    }
  }());
}

}  // namespace

CommandRouter::CommandRouter(CommandTable table) : table_(std::make_shared<const CommandTable>(std::move(table))) {}

bool CommandRouter::route(desktop::api::AppHandle& app, desktop::api::Invocation invocation) const {
  const std::size_t length = invocation.command.size();
  if (length < name_lengths().shortest || length > name_lengths().longest) return false;
  const Command* command = table_->find(invocation.command);
  if (command == nullptr) return false;

  // Only the window label is moved out here; both branches below still need the arguments and the
  // resolver.
  CommandContext context{&app, std::move(invocation.window_label)};
  if (command->known->mode == CommandMode::Sync) {
    run(*command, context, invocation.args, *invocation.resolver);
    return true;
  }
  // The task keeps the table alive; its commands are never removed.
  core::tasks::runtime().spawn(
      [table = table_, command, context = std::move(context), args = std::move(invocation.args),
       resolver = std::move(invocation.resolver)] { run(*command, context, args, *resolver); });
  return true;
}

}  // namespace talvorin::app::commands
