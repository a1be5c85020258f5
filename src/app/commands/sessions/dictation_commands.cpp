/*
 * Connects the page's dictation commands to the one managed DictationService. Each handler fetches
 * the service first and then enters the workspace, so either can refuse before the service is
 * asked to do anything. Starting gives its access back before the service call; the others keep it
 * until they return.
 */
#include "app/commands/sessions/dictation_commands.hpp"

#include "app/commands/workspace_command.hpp"
#include "domain/dictation/dictation.hpp"
#include "domain/dictation/dictation_inputs.hpp"
#include "services/dictation/dictation_service.hpp"

namespace talvorin::app::commands::sessions {
namespace {

namespace dd = domain::dictation;
using services::dictation::DictationService;

// The service takes its own share of the workspace access; the command's goes at once.
Result<Json> start_dictation(const CommandContext& context, dd::StartDictationInput input) {
  auto service = TRY(managed<DictationService>(context));
  { auto access = TRY(enter_workspace(context)); }
  auto status = TRY(service->start(input.editor_id));
  return status.to_json();
}

Result<Json> stop_dictation(const CommandContext& context, dd::DictationGenerationInput input) {
  auto service = TRY(managed<DictationService>(context));
  auto access = TRY(enter_workspace(context));
  // The deadline is taken after the workspace has been entered, so time spent entering does not
  // shorten the stop. The steady clock keeps it independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + services::dictation::kStopDeadline;
  auto status = TRY(service->stop_with_deadline(input.generation, deadline));
  return status.to_json();
}

Result<Json> get_dictation(const CommandContext& context) {
  auto service = TRY(managed<DictationService>(context));
  auto access = TRY(enter_workspace(context));
  auto status = service->snapshot();
  // Having no status yet is a normal answer, sent as null, not an error.
  if (!status) return Json(nullptr);
  return status->to_json();
}

Result<Json> prewarm_dictation(const CommandContext& context) {
  auto service = TRY(managed<DictationService>(context));
  auto access = TRY(enter_workspace(context));
  // Success carries no data, so the page gets null; a failure still reaches it as an error.
  TRY_VOID(service->prewarm());
  return Json(nullptr);
}

}  // namespace

Status register_dictation_commands(CommandTable& table) {
  TRY_VOID(table.add("start_dictation", start_dictation));
  TRY_VOID(table.add("stop_dictation", stop_dictation));
  TRY_VOID(table.add("get_dictation", get_dictation));
  TRY_VOID(table.add("prewarm_dictation", prewarm_dictation));
  return {};
}

}  // namespace talvorin::app::commands::sessions
