/*
 * Serves the two mood commands in different ways: reading an analysis is a vault query on the
 * blocking pool, while starting one is handed to MoodAnalysisService. Both enter the workspace and
 * validate their input first.
 */
#include "app/commands/clients/mood_commands.hpp"

#include "app/commands/workspace_command.hpp"
#include "domain/identifier.hpp"
#include "domain/mood/mood_inputs.hpp"
#include "domain/session/session_inputs.hpp"
#include "services/mood/mood_analysis_service.hpp"
#include "vault/mood/mood.hpp"

namespace talvorin::app::commands::clients {
namespace {

// The workspace share moves into the blocking read.
Result<Json> get_mood_analysis(const CommandContext& context, domain::session::SessionIdInput input) {
  auto access = TRY(enter_workspace(context));
  // A malformed session id is refused here, before a blocking task is queued.
  auto id = TRY(domain::validate_uuid_id(input.id, "Session ID"));
  auto vault = TRY(workspace_vault(context));
  return core::tasks::workspace_blocking(std::move(access), [vault, id]() -> Result<Json> {
    auto view = TRY(vault::mood::get_mood_analysis(*vault, id));
    // Having no stored analysis is a normal answer, sent as null; a failed read has already
    // returned through TRY.
    return view ? view->to_json() : Json(nullptr);
  });
}

// The workspace share is held until the reply; the service takes its own for the start.
Result<Json> start_mood_analysis(const CommandContext& context, domain::mood::StartMoodAnalysisInput input) {
  auto access = TRY(enter_workspace(context));
  // Validation yields a new value, and its ids are what goes on to the service.
  auto valid = TRY(input.validate());
  auto service = TRY(managed<services::mood::MoodAnalysisService>(context));
  // The page gets what start returns, not the finished analysis.
  return reply(service->start(std::move(valid.session_id), std::move(valid.speaker_id)));
}

}  // namespace

Status register_mood_commands(CommandTable& table) {
  TRY_VOID(table.add("get_mood_analysis", get_mood_analysis));
  TRY_VOID(table.add("start_mood_analysis", start_mood_analysis));
  return {};
}

}  // namespace talvorin::app::commands::clients
