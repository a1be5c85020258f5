/*
 * Passes the page's search commands to one shared SearchService. Each handler gets the service,
 * enters the workspace and makes a single call, so a missing service is reported before a closed
 * workspace.
 */
#include "app/commands/notes/search_commands.hpp"

#include "app/commands/workspace_command.hpp"
#include "domain/search/search_inputs.hpp"
#include "services/knowledge/search_service.hpp"

namespace talvorin::app::commands::notes {
namespace {

using domain::search::SearchInput;
using domain::search::SearchRerankInput;
using services::knowledge::SearchService;

// The workspace share is held until the reply, the waits included.
Result<Json> search(const CommandContext& context, SearchInput input) {
  auto service = TRY(managed<SearchService>(context));
  // The share is never passed on; the local exists to keep the workspace entered while the service
  // works, and must not be removed as unused.
  auto access = TRY(enter_workspace(context));
  return service->search(input);
}

Result<Json> search_rerank(const CommandContext& context, SearchRerankInput input) {
  auto service = TRY(managed<SearchService>(context));
  auto access = TRY(enter_workspace(context));
  return service->rerank(input);
}

// Takes the same input as the rerank and answers with a bare JSON boolean; an error from the
// service stays an error and is not turned into false.
Result<Json> search_is_current(const CommandContext& context, SearchRerankInput input) {
  auto service = TRY(managed<SearchService>(context));
  auto access = TRY(enter_workspace(context));
  return Json(TRY(service->is_current(input)));
}

Result<Json> cancel_search(const CommandContext& context) {
  auto service = TRY(managed<SearchService>(context));
  auto access = TRY(enter_workspace(context));
  // Takes no input, so it applies to the service as a whole and not to one named search.
  service->invalidate();
  return Json(nullptr);
}

}  // namespace

Status register_search_commands(CommandTable& table) {
  TRY_VOID(table.add("search", search));
  TRY_VOID(table.add("search_rerank", search_rerank));
  TRY_VOID(table.add("search_is_current", search_is_current));
  TRY_VOID(table.add("cancel_search", cancel_search));
  return {};
}

}  // namespace talvorin::app::commands::notes
