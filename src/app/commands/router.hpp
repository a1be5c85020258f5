// The command router: finds a page command by its exact name and runs its handler,
// synchronously on the calling thread or as a task on the runtime, answering through the
// invocation's resolver. Stateless after construction; `route` may be called from any thread.
#pragma once

#include <memory>

#include "app/commands/command_table.hpp"
#include "desktop/api/app_handle.hpp"
#include "desktop/api/invocation.hpp"

namespace talvorin::app::commands {

class CommandRouter {
 public:
  explicit CommandRouter(CommandTable table);

  // True when the name is a registered command: it has been answered (sync) or started
  // (async). False when the name is unknown: the invocation is released unanswered and the
  // caller answers with not_found_text. `app` must outlive every task started here.
  bool route(desktop::api::AppHandle& app, desktop::api::Invocation invocation) const;

  const CommandTable& table() const { return *table_; }

 private:
  std::shared_ptr<const CommandTable> table_;
};

}  // namespace talvorin::app::commands
