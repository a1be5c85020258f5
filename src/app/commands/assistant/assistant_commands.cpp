#include "app/commands/assistant/assistant_commands.hpp"

#include "app/commands/workspace_command.hpp"
#include "core/tasks/own_thread.hpp"
#include "domain/assistant/answer.hpp"
#include "domain/assistant/command_inputs.hpp"
#include "domain/assistant/message_checks.hpp"
#include "domain/errors/assistant_error.hpp"
#include "domain/identifier.hpp"
#include "services/assistant/assistant_service.hpp"
#include "workflow/events/main_window_sink.hpp"

namespace talvorin::app::commands::assistant {
namespace {

namespace da = domain::assistant;
using services::assistant::AssistantService;

constexpr std::string_view kMainWindowOnly = "Workspace commands are only available from the main window.";

// Emits one stream event to the main window; a failed emission never reaches the turn.
AssistantService::StreamSink window_sink(desktop::api::AppHandle* app, std::string_view event) {
  return [app, name = std::string(event)](const da::AssistantStreamEvent& payload) {
    app->emit_to(workflow::events::kMainWindow, name, Json::parse(da::to_json(payload)));
  };
}

// The page form of a reply: a record's JSON text, a list of them, a boolean or null.
template <class T>
Result<JsonText> page_text(Result<T> result) {
  if (!result) return std::unexpected(std::move(result).error());
  if constexpr (std::is_same_v<T, bool>) {
    return JsonText{*result ? "true" : "false"};
  } else if constexpr (requires { result->has_value(); }) {
    if (!result->has_value()) return JsonText{"null"};
    return view_text(**result);
  } else {
    return view_text(*result);
  }
}

Result<JsonText> assistant_send(const CommandContext& context, da::SendMessageInput input) {
  auto service = TRY(managed<AssistantService>(context));
  auto access = TRY(enter_workspace(context));
  TRY_VOID(da::validate_message_text(input.text));
  auto turn = TRY(service->begin(input.request_id));
  const auto chunk = window_sink(context.app, "assistant-chunk");
  const auto step = window_sink(context.app, "assistant-tool-step");
  // The request runs on a thread of its own, so it reaches its end and frees the slot whatever
  // happens to this command.
  auto answered = core::tasks::run_on_own_thread(
      [&]() -> Result<da::AssistantMessageView> {
        return AssistantService::own_turn(service, turn, [&] {
          return AssistantService::send_message(service, turn, std::move(input), chunk, step);
        });
      },
      AssistantService::unavailable());
  // A stopped or locked turn replaces whatever the request produced.
  TRY_VOID(turn->check());
  return page_text(std::move(answered));
}

Result<Json> assistant_cancel(const CommandContext& context, da::AssistantRequestInput input) {
  if (context.window_label != workflow::events::kMainWindow)
    return std::unexpected(WorkspaceError(WorkspaceErrorCode::UnauthorizedWindow, std::string(kMainWindowOnly)));
  TRY(domain::validate_uuid_id(input.request_id, "Request ID"));
  auto service = TRY(managed<AssistantService>(context));
  if (auto turn = service->active_turn(); turn && turn->request_id() == input.request_id) {
    turn->cancel();
    turn->wait_finished();
  }
  return Json(nullptr);
}

// One service operation on the blocking pool, under the command's share of the workspace.
template <class Work>
Result<JsonText> assistant_work(const CommandContext& context, Work work) {
  auto service = TRY(managed<AssistantService>(context));
  auto access = TRY(enter_workspace(context));
  return on_vault(access, [service = std::move(service), work = std::move(work)]() mutable -> Result<JsonText> {
    return page_text(work(*service));
  });
}

Result<JsonText> assistant_list_chats(const CommandContext& context) {
  return assistant_work(context, [](AssistantService& s) { return s.list_chats(); });
}

Result<JsonText> assistant_open_chat(const CommandContext& context, da::OpenChatInput input) {
  return assistant_work(context, [input = std::move(input)](AssistantService& s) { return s.get_chat(input.id); });
}

Result<JsonText> assistant_new_chat(const CommandContext& context, da::NewChatInput input) {
  return assistant_work(context, [input](AssistantService& s) { return s.create_chat(input.incognito); });
}

// No saved chat has the id (a private chat is never renamed, and a lock clears it): a refusal
// the page shows beside the title, where `false` closed the form as if the rename were done.
Result<JsonText> assistant_rename_chat(const CommandContext& context, da::RenameChatInput input) {
  return assistant_work(context, [input = std::move(input)](AssistantService& s) -> Result<bool> {
    if (!TRY(s.rename_chat(input.id, input.title))) return domain::fail(domain::AssistantError::ChatDeleted);
    return true;
  });
}

Result<JsonText> assistant_delete_chat(const CommandContext& context, da::DeleteChatInput input) {
  auto service = TRY(managed<AssistantService>(context));
  auto access = TRY(enter_workspace(context));
  const bool deleted = TRY(on_vault(access, [service, id = input.id]() { return service->delete_chat(id); }));
  // Outside the vault work: the worker's answer never holds the workspace.
  if (deleted) service->release_chat_cache(input.id);
  return JsonText{deleted ? "true" : "false"};
}

Result<JsonText> get_assistant_settings(const CommandContext& context) {
  return assistant_work(context, [](AssistantService& s) { return s.settings(); });
}

Result<JsonText> save_assistant_settings(const CommandContext& context, da::SaveAssistantSettingsInput input) {
  return assistant_work(context,
                        [input](AssistantService& s) { return s.save_settings(input.expected_revision, input.scope); });
}

Result<JsonText> assistant_citation_proof(const CommandContext& context, da::AssistantCitationProofInput input) {
  return assistant_work(context,
                        [input = std::move(input)](AssistantService& s) { return s.citation_proof(std::move(input)); });
}

Result<Json> assistant_prewarm(const CommandContext& context) {
  auto service = TRY(managed<AssistantService>(context));
  auto access = TRY(enter_workspace(context));
  TRY_VOID(on_vault(access, [service]() -> Status { return service->prewarm(); }));
  return Json(nullptr);
}

}  // namespace

Status register_assistant_commands(CommandTable& table) {
  TRY_VOID(table.add("assistant_send", assistant_send));
  TRY_VOID(table.add("assistant_cancel", assistant_cancel));
  TRY_VOID(table.add("assistant_list_chats", assistant_list_chats));
  TRY_VOID(table.add("assistant_open_chat", assistant_open_chat));
  TRY_VOID(table.add("assistant_new_chat", assistant_new_chat));
  TRY_VOID(table.add("assistant_rename_chat", assistant_rename_chat));
  TRY_VOID(table.add("assistant_delete_chat", assistant_delete_chat));
  TRY_VOID(table.add("get_assistant_settings", get_assistant_settings));
  TRY_VOID(table.add("save_assistant_settings", save_assistant_settings));
  TRY_VOID(table.add("assistant_citation_proof", assistant_citation_proof));
  TRY_VOID(table.add("assistant_prewarm", assistant_prewarm));
  return {};
}

}  // namespace talvorin::app::commands::assistant
