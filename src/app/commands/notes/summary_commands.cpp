/*
 * Handles the page's summary and note-version commands. Starting and viewing a summary goes to the
 * SummaryService, while edits, finalising and amending go through note_write, which runs one vault
 * write and then tells the knowledge index which session changed. The version reads use the vault
 * directly and send no notice. Each handler enters the workspace before its work starts.
 */
#include "app/commands/notes/summary_commands.hpp"

#include "app/commands/workspace_command.hpp"
#include "domain/identifier.hpp"
#include "domain/notes/note_records.hpp"
#include "domain/notes/notes_inputs.hpp"
#include "domain/notes/summary_records.hpp"
#include "domain/session/session_inputs.hpp"
#include "services/summary/summary_service.hpp"
#include "vault/notes/note_versions.hpp"
#include "vault/notes/summary.hpp"
#include "platform/log/log.hpp"

namespace talvorin::app::commands::notes {
namespace {

namespace ds = domain::notes::summary;
namespace dn = domain::notes;

Result<Json> start_summary(const CommandContext& context, ds::StartSummaryInput input) {
  auto access = TRY(enter_workspace(context));
  // Checked before the service is fetched, so an invalid input starts nothing.
  TRY_VOID(input.validate());
  auto service = TRY(managed<services::summary::SummaryService>(context));
  return reply(service->start_owned({input.session_id, input.client_speaker_id, input.format_id}));
}

Result<Json> draft_note_from_recap(const CommandContext& context, ds::DraftNoteFromRecapInput input) {
  auto access = TRY(enter_workspace(context));
  TRY_VOID(input.validate());
  auto service = TRY(managed<services::summary::SummaryService>(context));
  // Shares the start path with start_summary; a recap has no client speaker to name, so that field
  // is left empty.
  return reply(service->start_owned({input.session_id, std::nullopt, input.format_id}));
}

Result<Json> get_summary(const CommandContext& context, domain::session::SessionIdInput input) {
  auto access = TRY(enter_workspace(context));
  // The service is asked with the validated id, not with the text the page sent.
  const std::string id = TRY(domain::validate_uuid_id(input.id, "Session ID"));
  auto service = TRY(managed<services::summary::SummaryService>(context));
  return reply(service->view(id));
}

// One note write on the blocking pool; once it has committed, the index hears of the session. A
// notice the index refuses is logged, never answered: the note is saved, and an error would send
// the clinician to write it again against a revision that has moved on.
template <class Write, class SessionOf>
Result<Json> note_write(const CommandContext& context, Write write, SessionOf session_of) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  // Taken without an early return: when there is no index to tell, the pointer is null and the
  // write goes ahead without a notice.
  auto knowledge = knowledge_changes(context);
  return reply(on_vault(access, [vault, knowledge, write = std::move(write), session_of = std::move(session_of)] {
    auto written = write(*vault);
    // A failed write skips the notice and its error is returned below. The notice runs in the same
    // closure, after the write has returned, so the index can't hear of a change before it is
    // made.
    if (written && knowledge) {
      // session_of reads the id from the result and must not move anything out of it, because the
      // same result is the reply.
      if (auto told = knowledge->source_changed(session_of(*written)); !told) {
        platform::log::warning("note index notice failed code={}", told.error().code());
      }
    }
    return written;
  }));
}

Result<Json> save_summary_edits(const CommandContext& context, ds::SaveSummaryEditsInput input) {
  auto access = TRY(enter_workspace(context));
  // The id is checked here because it is kept for the index notice: session_of ignores the
  // returned view and answers with this copy. The input moves into the write with its own session
  // id.
  const std::string id = TRY(domain::validate_uuid_id(input.session_id, "Session ID"));
  return note_write(
      context,
      [input = std::move(input)](vault::Vault& v) { return vault::notes::summary::save_summary_edits(v, input); },
      [id](const ds::SummaryView&) { return id; });
}

// No id check is needed for the notice, as the id comes from the session record the write
// returned.
Result<Json> save_clinician_notes(const CommandContext& context, ds::SaveClinicianNotesInput input) {
  return note_write(
      context,
      [input = std::move(input)](vault::Vault& v) { return vault::notes::summary::save_clinician_notes(v, input); },
      [](const domain::session::SessionRecord& session) { return session.id; });
}

// The result holds more than the session, so the id is read one level down.
Result<Json> finalise_note(const CommandContext& context, dn::NoteMutationInput input) {
  return note_write(
      context, [input = std::move(input)](vault::Vault& v) { return vault::notes::versions::finalise_note(v, input); },
      [](const dn::FinaliseNoteResult& result) { return result.session.id; });
}

// Uses the same input type as finalising, but gets the session record itself back.
Result<Json> amend_note(const CommandContext& context, dn::NoteMutationInput input) {
  return note_write(
      context, [input = std::move(input)](vault::Vault& v) { return vault::notes::versions::amend_note(v, input); },
      [](const domain::session::SessionRecord& session) { return session.id; });
}

// A read, so it bypasses note_write and the index hears nothing.
Result<Json> get_note_version(const CommandContext& context, dn::NoteVersionInput input) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  return reply(on_vault(
      access, [vault, input = std::move(input)] { return vault::notes::versions::get_note_version(*vault, input); }));
}

// Just the id is moved into the closure, and it is passed to the vault as the page sent it.
Result<Json> list_note_versions(const CommandContext& context, domain::session::SessionIdInput input) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  return reply(on_vault(
      access, [vault, id = std::move(input.id)] { return vault::notes::versions::list_note_versions(*vault, id); }));
}

}  // namespace

// Stops at the first command the table refuses; those added before it remain registered.
Status register_summary_commands(CommandTable& table) {
  TRY_VOID(table.add("start_summary", start_summary));
  TRY_VOID(table.add("draft_note_from_recap", draft_note_from_recap));
  TRY_VOID(table.add("get_summary", get_summary));
  TRY_VOID(table.add("save_summary_edits", save_summary_edits));
  TRY_VOID(table.add("save_clinician_notes", save_clinician_notes));
  TRY_VOID(table.add("finalise_note", finalise_note));
  TRY_VOID(table.add("amend_note", amend_note));
  TRY_VOID(table.add("get_note_version", get_note_version));
  TRY_VOID(table.add("list_note_versions", list_note_versions));
  return {};
}

}  // namespace talvorin::app::commands::notes
