// First: its `platform::` names are the global ones, which talvorin::platform would hide.
#include "ondevice/document/document_runner.hpp"
//
#include "app/commands/assistant/assistant_draft_commands.hpp"

#include "app/commands/notes/note_export_commands.hpp"
#include "app/commands/workspace_command.hpp"
#include "core/secret/secret_bytes.hpp"
#include "desktop/api/file_dialogs.hpp"
#include "domain/assistant/brief_records.hpp"
#include "domain/assistant/command_inputs.hpp"
#include "domain/json_writer.hpp"
#include "domain/notes/note_records.hpp"
#include "core/tasks/own_thread.hpp"
#include "domain/assistant/answer.hpp"
#include "services/assistant/drafting/draft_operations.hpp"
#include "services/assistant/drafting/drafting_service.hpp"
#include "services/note_export/note_export.hpp"

namespace talvorin::app::commands::assistant {
namespace {

namespace da = domain::assistant;
namespace drafting = services::assistant::drafting;
using domain::notes::NoteExportResult;
using services::note_export::DocumentSource;

template <class T>
JsonText text_of(const T& value) {
  domain::JsonWriter out(4096);
  write_json(out, value);
  return JsonText{std::move(out).take()};
}

Result<JsonText> list_drafts(const CommandContext& context) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  return on_vault(access, [vault] { return text_reply(drafting::list_drafts(*vault)); });
}

Result<JsonText> get_draft(const CommandContext& context, da::AssistantDraftInput input) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  return on_vault(access, [vault, id = std::move(input.id)]() -> Result<JsonText> {
    const auto draft = TRY(drafting::get_draft(*vault, id));
    if (!draft) return JsonText{"null"};
    return text_of(*draft);
  });
}

Status save_draft(const CommandContext& context, da::SaveDraftInput input) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  return on_vault(
      access, [vault, input = std::move(input)]() mutable { return drafting::save_draft(*vault, std::move(input)); });
}

Result<Json> delete_draft(const CommandContext& context, da::AssistantDraftInput input) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  return Json(TRY(on_vault(access, [vault, id = std::move(input.id)] { return drafting::delete_draft(*vault, id); })));
}

Result<JsonText> latest_prepare(const CommandContext& context, da::LatestPrepareInput input) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  return on_vault(access, [vault, id = std::move(input.client_id)]() -> Result<JsonText> {
    return text_of(TRY(drafting::latest_prepare(*vault, id)));
  });
}

// The draft's id is checked before the shared copy permit is taken, so a bad id never makes
// another copy wait.
Status copy_draft(const CommandContext& context, da::AssistantDraftInput input) {
  auto access = TRY(enter_workspace(context));
  const auto source = DocumentSource::draft(std::move(input.id));
  TRY_VOID(source.validate());
  auto vault = TRY(workspace_vault(context));
  auto exports = TRY(managed<notes::NoteExports>(context));
  auto permit = exports->try_admit_copy();
  if (!permit)
    return std::unexpected(WorkspaceError::conflict("A document is already being copied. Wait for it to finish."));
  const ondevice::document::DocumentCommand worker{TRY(exports->locate_worker()()), {}};
  auto clipboard = exports->clipboard();
  if (!clipboard) return std::unexpected(WorkspaceError::internal("The copy request stopped unexpectedly."));
  return on_vault(access, [&, permit, clipboard]() {
    return services::note_export::copy_note(*vault, source, domain::notes::CopyNoteFormat::Formatted, worker,
                                            *clipboard);
  });
}

Result<Json> export_draft_pdf(const CommandContext& context, da::ExportAssistantDraftInput input) {
  const notes::WipedOnExit wiped{input.password};
  auto window = TRY(enter_workspace(context));  // released before the chooser opens
  TRY_VOID(domain::notes::validate_pdf_password(input.password));
  std::optional<core::secret::SecretString> password;
  if (input.password) password.emplace(std::move(*input.password));
  return notes::export_document_pdf(context, std::move(window), DocumentSource::draft(std::move(input.id)),
                                    std::move(password), "Export assistant draft");
}

// The page hears every streamed event; one it cannot take is dropped, never the request.
services::assistant::drafting::StreamCallback page_event(desktop::api::AppHandle* app, std::string_view name) {
  return [app, name = std::string(name)](const da::AssistantStreamEvent& event) {
    auto payload = nlohmann::ordered_json::parse(da::to_json(event), nullptr, false);
    if (!payload.is_discarded()) app->emit_all(name, payload);
  };
}

constexpr std::string_view kRequestLost = "The assistant request stopped unexpectedly. Try again.";

Result<JsonText> assistant_draft(const CommandContext& context, da::GenerateDraftInput input) {
  auto access = TRY(enter_workspace(context));
  TRY_VOID(input.validate());
  auto drafting = TRY(managed<drafting::DraftingService>(context));
  auto chunk = page_event(context.app, "assistant-chunk");
  auto step = page_event(context.app, "assistant-tool-step");
  return core::tasks::run_on_own_thread(
      [&]() -> Result<JsonText> { return text_of(TRY(drafting->generate_draft(input, chunk, step))); },
      WorkspaceError::internal(std::string(kRequestLost)));
}

// The reply is the new chat; its brief is read through the chat.
Result<JsonText> assistant_prepare(const CommandContext& context, da::PrepareSessionInput input) {
  auto access = TRY(enter_workspace(context));
  TRY(domain::validate_uuid_id(input.client_id, "Client ID"));
  auto drafting = TRY(managed<drafting::DraftingService>(context));
  auto chunk = page_event(context.app, "assistant-chunk");
  auto step = page_event(context.app, "assistant-tool-step");
  return core::tasks::run_on_own_thread(
      [&]() -> Result<JsonText> { return text_of(TRY(drafting->prepare_session(input, chunk, step)).first); },
      WorkspaceError::internal(std::string(kRequestLost)));
}

}  // namespace

Status register_assistant_draft_commands(CommandTable& table) {
  TRY_VOID(table.add("assistant_list_drafts", list_drafts));
  TRY_VOID(table.add("assistant_get_draft", get_draft));
  TRY_VOID(table.add("assistant_save_draft", save_draft));
  TRY_VOID(table.add("assistant_delete_draft", delete_draft));
  TRY_VOID(table.add("assistant_copy_draft", copy_draft));
  TRY_VOID(table.add("assistant_export_draft_pdf", export_draft_pdf));
  TRY_VOID(table.add("assistant_latest_prepare", latest_prepare));
  TRY_VOID(table.add("assistant_draft", assistant_draft));
  return table.add("assistant_prepare", assistant_prepare);
}

}  // namespace talvorin::app::commands::assistant
