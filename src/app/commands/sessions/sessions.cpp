/*
 * Answers the page's session requests with vault work or with calls to other services. Each
 * command holds a share of the workspace access while it works, and a failed `TRY` returns its
 * error before any later step runs. Reads and session changes go to `on_vault`; creating,
 * archiving and restoring share `change_session`, which tells the knowledge index once the change
 * has succeeded, and deletion sends a notice of its own. Transcript edits, transcription start and
 * audio import are instead passed to entries looked up in the context and called directly.
 */
#include "app/commands/sessions/sessions.hpp"

#include "app/commands/service_entries.hpp"
#include "app/commands/workspace_command.hpp"
#include "domain/identifier.hpp"
#include "domain/session/session_edit_inputs.hpp"
#include "domain/session/session_inputs.hpp"
#include "ondevice/engine/model_state.hpp"
#include "services/transcription/transcript_edits.hpp"
#include "vault/recording/media.hpp"
#include "vault/sessions/session_changes.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/sessions/transcript_read.hpp"

namespace talvorin::app::commands::sessions {
namespace {

namespace ds = domain::session;
using services::transcription::TranscriptEdits;

Result<JsonText> list_sessions(const CommandContext& context) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  // The work captures the shared pointer by value, so the vault outlives the lookup and the pool
  // thread needs nothing from `context`. A failed read goes through `text_reply` as its error,
  // with no text written.
  return on_vault(access, [vault] { return text_reply(vault::sessions::list_sessions(*vault)); });
}

Result<JsonText> get_session(const CommandContext& context, ds::SessionIdInput input) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  return on_vault(access,
                  [vault, id = std::move(input.id)] { return text_reply(vault::sessions::get_session(*vault, id)); });
}

Result<JsonText> get_transcript(const CommandContext& context, ds::SessionIdInput input) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  return on_vault(
      access, [vault, id = std::move(input.id)] { return text_reply(vault::sessions::get_transcript(*vault, id)); });
}

// A change of one session, then the knowledge notice for the session it returned.
template <class Change>
Result<Json> change_session(const CommandContext& context, Change change) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  // The notice service is fetched here, before the work is handed over, and travels with it. A
  // null pointer means no index is built, and the session is then returned without a notice.
  return reply(on_vault(
      access,
      [vault, knowledge = knowledge_changes(context), change = std::move(change)]() -> Result<ds::SessionRecord> {
        // The change must come first: when it fails, its error returns here and the index hears
        // nothing. The notice uses the ID of the returned session, so creation can share this path
        // with changes that start from an ID.
        auto session = TRY(change(*vault));
        // An error from the notice becomes the command's reply in place of the session, even
        // though `change` has already succeeded.
        if (knowledge) TRY_VOID(knowledge->source_changed(session.id));
        return session;
      }));
}

Result<Json> create_notes_session(const CommandContext& context, ds::CreateNotesSessionInput input) {
  return change_session(
      context, [input = std::move(input)](vault::Vault& v) { return vault::sessions::create_notes_session(v, input); });
}

Result<Json> archive_session(const CommandContext& context, ds::SessionIdInput input) {
  return change_session(
      context, [id = std::move(input.id)](vault::Vault& v) { return vault::sessions::archive_session(v, id); });
}

Result<Json> restore_session(const CommandContext& context, ds::SessionIdInput input) {
  return change_session(
      context, [id = std::move(input.id)](vault::Vault& v) { return vault::sessions::restore_session(v, id); });
}

Status delete_session(const CommandContext& context, ds::SessionIdInput input) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  // A deletion returns no record to take an ID from, so the ID is validated up front and that
  // validated form serves both the store and the notice. A malformed ID ends the command before
  // any vault work starts.
  auto id = TRY(domain::validate_uuid_id(input.id, "Session ID"));
  return on_vault(access, [vault, knowledge = knowledge_changes(context), id = std::move(id)]() -> Status {
    // Deleting before the notice keeps the index from dropping a session whose deletion failed.
    TRY_VOID(vault::sessions::delete_session(*vault, id));
    if (knowledge) return knowledge->session_removed(id);
    return {};
  });
}

// The edit commands keep their share of the workspace access until they reply; the edit
// service takes its own besides.
Result<Json> begin_transcript_edit(const CommandContext& context, ds::SessionIdInput input) {
  // The service lookup precedes the gate, so while the service is unregistered the reply is the
  // "still starting" error, whichever window asked.
  auto edits = TRY(managed<TranscriptEdits>(context));
  // Nothing reads `access` again, but it has to stay a named local: its lifetime is what holds the
  // share until the reply is built.
  auto access = TRY(enter_workspace(context));
  auto id = TRY(domain::validate_uuid_id(input.id, "Session ID"));
  return reply(edits->begin_edit(id));
}

Result<Json> save_transcript_correction(const CommandContext& context, ds::SaveTranscriptCorrectionInput input) {
  auto edits = TRY(managed<TranscriptEdits>(context));
  auto access = TRY(enter_workspace(context));
  return reply(edits->save_correction(input));
}

Status end_transcript_edit(const CommandContext& context, ds::EndTranscriptEditInput input) {
  auto edits = TRY(managed<TranscriptEdits>(context));
  auto access = TRY(enter_workspace(context));
  return edits->end_edit(input.lease_id);
}

Result<Json> update_session_speakers(const CommandContext& context, ds::UpdateSessionSpeakersInput input) {
  auto edits = TRY(managed<TranscriptEdits>(context));
  auto access = TRY(enter_workspace(context));
  return reply(edits->save_speakers(input));
}

Result<Json> start_transcription(const CommandContext& context, ds::SessionIdInput input) {
  auto access = TRY(enter_workspace(context));
  auto id = TRY(domain::validate_uuid_id(input.id, "Session ID"));
  auto entry = context.state<TranscriptionStart>();
  // A missing entry and an entry with no `start` get the same reply. The ID was validated above,
  // so a malformed one is reported even when no model is ready.
  if (!entry || !entry->start)
    return std::unexpected(WorkspaceError::model_unavailable(ondevice::engine::kModelsNotReady));
  return reply(entry->start(id));
}

// An input refused here leaves the audio token unspent.
Result<Json> create_session(const CommandContext& context, ds::CreateSessionInput input) {
  auto access = TRY(enter_workspace(context));
  auto validated = TRY(input.validate());
  auto entry = context.state<AudioImportAdmission>();
  if (!entry || !entry->admit) {
    return std::unexpected(WorkspaceError::internal("Audio preparation is unavailable. Restart Talvorin."));
  }
  return reply(entry->admit(validated));
}

Result<Json> get_playback_info(const CommandContext& context, ds::SessionIdInput input) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  // Only the media read runs as vault work; the JSON below is built from its result after it has
  // returned.
  auto media = TRY(on_vault(
      access, [vault, id = std::move(input.id)] { return vault::recording::media::playback_media(*vault, id); }));
  Json peaks = Json::array();
  for (float peak : media.peaks) peaks.push_back(peak);
  // Both counts become doubles before the division, so parts of a second survive: 72000 frames at
  // a rate of 48000 give 1.5, where whole-number division would give 1.
  return Json{{"durationSeconds", static_cast<double>(media.pcm_frames) / static_cast<double>(media.sample_rate)},
              {"peaks", std::move(peaks)}};
}

}  // namespace

Status register_session_commands(CommandTable& table) {
  // The first entry the table refuses ends the registration with its error, and the commands
  // listed after it are not added.
  TRY_VOID(table.add("list_sessions", list_sessions));
  TRY_VOID(table.add("get_session", get_session));
  TRY_VOID(table.add("create_notes_session", create_notes_session));
  TRY_VOID(table.add("archive_session", archive_session));
  TRY_VOID(table.add("restore_session", restore_session));
  TRY_VOID(table.add("delete_session", delete_session));
  TRY_VOID(table.add("get_transcript", get_transcript));
  TRY_VOID(table.add("begin_transcript_edit", begin_transcript_edit));
  TRY_VOID(table.add("save_transcript_correction", save_transcript_correction));
  TRY_VOID(table.add("end_transcript_edit", end_transcript_edit));
  TRY_VOID(table.add("update_session_speakers", update_session_speakers));
  TRY_VOID(table.add("start_transcription", start_transcription));
  TRY_VOID(table.add("create_session", create_session));
  TRY_VOID(table.add("get_playback_info", get_playback_info));
  return {};
}

}  // namespace talvorin::app::commands::sessions
