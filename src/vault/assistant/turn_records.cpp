/*
 * Gathers the records for one turn inside a single `with_connection` call: the attached session or
 * client history first, then the check of held sources, the client lookup, the scope and the
 * active-session flag. `read_session` and `read_client_history` fill an `AttachedRecords`, both
 * taking finalised notes through `finalised_note`, which also appends the source version the note
 * rests on. The first error ends the read, so a caller gets complete records or none.
 */
#include "vault/assistant/turn_records.hpp"

#include <algorithm>

#include "domain/identifier.hpp"
#include "vault/assistant/settings.hpp"
#include "vault/assistant/sources.hpp"
#include "vault/clients/clients.hpp"
#include "vault/notes/note_versions.hpp"
#include "vault/notes/summary.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/sessions/transcript_read.hpp"

namespace talvorin::vault::assistant {
namespace {

namespace da = domain::assistant;
namespace dn = domain::notes;

// A finalised version of an active session; its session is pinned with the transcript when the
// note was made from it.
Result<dn::NoteVersion> finalised_note(Connection& db, std::string_view session_id, std::int64_t version,
                                       AttachedRecords& records) {
  const auto session = TRY(sessions::query_single_session(db, session_id));
  if (session.archived) return std::unexpected(WorkspaceError::not_found("Choose an active session."));
  if (version < 1) return std::unexpected(WorkspaceError::validation("Choose an existing note version."));
  auto note = TRY(notes::versions::read_version(db, session.id, version));
  const bool from_transcript = note.source_kind == dn::summary::SummarySourceKind::Transcript;
  // `source_version` demands consent when a transcript is used, so a note made from one is
  // returned only while that consent stands.
  records.versions.push_back(TRY(source_version(db, session.id, from_transcript)));
  return note;
}

// A finalised note, else the summary draft, stands for the session; its transcript is then not read.
Result<AttachedRecords> read_session(Connection& db, std::string_view session_id) {
  AttachedRecords records;
  const auto id = TRY(domain::validate_uuid_id(session_id, "Session ID"));
  const auto& session = records.session.emplace(TRY(sessions::query_single_session(db, id)));
  // The session itself is pinned without its transcript. If a transcript-made finalised note
  // follows, the list holds two entries for the session, the second asked for with its transcript.
  records.versions.push_back(TRY(source_version(db, session.id, false)));
  records.client = TRY(clients::query_single_client(db, session.client_id));

  if (const auto* finalised = std::get_if<domain::session::NoteFinalised>(&session.note_status)) {
    auto read = TRY(finalised_note(db, session.id, finalised->version, records));
    records.note = AttachedNote{std::move(read.format), std::move(read.document), finalised->version,
                                "finalised note v" + std::to_string(finalised->version)};
    return records;
  }
  auto state = TRY(notes::summary::read_view(db, session));
  if (state.draft) {
    // A draft of any kind but a clinician recap counts as transcript use.
    if (state.draft->source_kind != dn::summary::SummarySourceKind::ClinicianRecap)
      records.versions.push_back(TRY(source_version(db, session.id, true)));
    records.note =
        AttachedNote{std::move(state.draft->format), std::move(state.draft->document), std::nullopt, "summary draft"};
    return records;
  }
  auto read = sessions::query_transcript_inner(db, session.id);
  if (!read) {
    // Having no transcript is a normal outcome and leaves `lines` empty; other errors end the
    // read.
    if (read.error().code() == WorkspaceErrorCode::NotFound) return records;
    return std::unexpected(read.error());
  }
  if (read->lines.empty()) return records;
  // Pinned after the empty check and before the lines are kept: an empty transcript needs no
  // consent, and lines are handed out only once it is confirmed.
  records.versions.push_back(TRY(source_version(db, session.id, true)));
  records.lines = std::move(read->lines);
  return records;
}

// The client's newest sessions with a finalised note, each with its newest version.
Result<AttachedRecords> read_client_history(Connection& db, std::string_view client_id) {
  AttachedRecords records;
  const auto id = TRY(domain::validate_uuid_id(client_id, "Client ID"));
  records.client = TRY(clients::query_single_client(db, id));
  const auto sessions = TRY(sessions::query_client_sessions(db, records.client.id));
  auto& taken = records.history;
  for (const auto& session : sessions) {
    // Only sessions with a finalised note count towards the limit: of 14 sessions where 12 have
    // one, the first 10 of those are taken.
    if (taken.size() == kHistorySessions) break;
    const auto versions = TRY(notes::versions::query_note_versions(db, session.id));
    if (versions.empty()) continue;
    taken.push_back({session, TRY(finalised_note(db, session.id, versions.front().version, records))});
  }
  // Collected newest first and turned round for the caller; `records.versions` keeps the order of
  // reading.
  std::ranges::reverse(taken);
  return records;
}

}  // namespace

Result<TurnRecords> read_turn_records(Vault& vault, const std::optional<da::AttachedContextDescriptor>& context,
                                      const std::vector<da::AssistantSourceVersion>& held) {
  // One hold of the connection: nothing is written between the reads below.
  return vault.with_connection([&](Connection& db) -> Result<TurnRecords> {
    TurnRecords records;
    if (context) {
      records.attached = context->kind == da::AttachedContextDescriptor::Kind::ThisSession
                             ? TRY(read_session(db, context->id))
                             : TRY(read_client_history(db, context->id));
    }
    TRY_VOID(validate_sources(db, held));
    // With no session held or attached nothing can be cited yet: no client is read.
    if (!held.empty() || records.attached) {
      auto& known = records.clients.emplace();
      for (const auto& client : TRY(clients::query_client_list(db)).clients) known.clients.emplace_back(client.id, client.name);
      auto& owners = known.session_clients;
      for (const auto& source : held)
        owners.emplace(source.session_id, TRY(sessions::query_single_session(db, source.session_id)).client_id);
      if (const auto& attached = records.attached) {
        // `emplace` keeps an existing entry, so a session both held and attached appears once.
        if (attached->session) owners.emplace(attached->session->id, attached->session->client_id);
        for (const auto& taken : attached->history) owners.emplace(taken.session.id, taken.session.client_id);
      }
    }
    records.scope = TRY(query_assistant_settings(db)).scope;
    records.has_sessions = TRY(sessions::query_has_active_sessions(db));
    return records;
  });
}

}  // namespace talvorin::vault::assistant
