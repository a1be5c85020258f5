// The table of commands that have a handler. Areas register their handlers while the
// application is being built; afterwards the table is only read (by the router, from any
// thread). A known command without a handler stays out, so the page gets "not found".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/commands/command.hpp"
#include "app/commands/known_commands.hpp"

namespace talvorin::app::commands {

struct Command {
  const KnownCommand* known;
  Binder bind;
};

class CommandTable {
 public:
  // Registers the handler of a known command. Fails (and changes nothing) when the name is
  // not a known command, already has a handler, or the handler takes a different number of
  // page arguments than the command's keys.
  template <class F>
  Status add(std::string_view name, F handler) {
    return insert(name, handler_arity_v<F>, make_binder(std::move(handler)));
  }

  const Command* find(std::string_view name) const;
  // Names of the registered commands, in the known commands' order.
  std::vector<std::string_view> names() const;
  std::size_t size() const { return commands_.size(); }

 private:
  Status insert(std::string_view name, std::size_t arity, Binder bind);

  std::unordered_map<std::string_view, Command> commands_;
};

}  // namespace talvorin::app::commands
