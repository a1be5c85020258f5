/*
 * Resolves the sources cited by a note's sentences into rows that can be shown: transcript lines
 * with their speaker and times, or sentences of a recap. Both lookups first reduce the draft or a
 * finalised version to one NoteSnapshot, refuse a request made against another source revision,
 * and accept only sources that the document cites. Each runs in a single read transaction, so the
 * note, its corrections and its lines belong to the same state. In the batch lookup a citation
 * that no longer resolves becomes a stale row and does not fail the request.
 */
#include "vault/notes/sources.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/base/try.hpp"
#include "domain/notes/notes_inputs.hpp"
#include "domain/notes/recap.hpp"
#include "vault/notes/note_versions.hpp"
#include "vault/notes/summary.hpp"
#include "vault/row/row_read.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::notes::sources {
namespace {

namespace ne = domain::notes;
namespace ds = domain::notes::summary;
using domain::session::SessionRecord;
using ne::EvidenceSource;
using ne::NoteSourceRow;

constexpr double kMaxSeconds = 9000;
constexpr std::size_t kMaxLineBytes = 32768;

WorkspaceError generic() { return WorkspaceError::from_database_failure(); }
WorkspaceError no_sources() { return WorkspaceError::not_found("This note has no generated sources."); }
WorkspaceError note_moved() { return WorkspaceError::conflict("This note changed. Select its sentence again."); }
WorkspaceError not_cited() { return WorkspaceError::validation("This source does not belong to the note."); }

// The common shape of a draft and a finalised version. draft_time is the moment against which
// later corrections count as edits, and speakers_changed marks each resolved transcript line of
// the note as edited.
struct NoteSnapshot {
  std::string draft_time;
  ds::EditorNode document;
  std::int64_t source_revision = 0;
  ds::SummarySourceKind source_kind = ds::SummarySourceKind::Transcript;
  bool speakers_changed = false;
};

struct LineRow {
  double start = 0;
  double end = 0;
  std::string speaker;
  std::string text;
  bool edited = false;
};

Result<NoteSnapshot> draft_snapshot(Connection& db, const SessionRecord& session) {
  const auto state = TRY(notes::summary::read_view(db, session));
  // Only the Draft state goes on to read state.draft, which is dereferenced below.
  if (state.kind != ds::SummaryState::Kind::Draft) return std::unexpected(no_sources());
  auto stmt = TRY(db.prepare_or_error("SELECT speaker_revision FROM session_summaries WHERE session_id=?1"));
  stmt.bind(1, session.id);
  if (!TRY(stmt.next_row())) return std::unexpected(generic());
  const auto& view = *state.draft;
  return NoteSnapshot{view.created_at, view.document, view.source_revision, view.source_kind,
                      TRY(row::integer(stmt, 0)) != session.speaker_revision};
}

Result<NoteSnapshot> version_snapshot(Connection& db, const SessionRecord& session, std::int64_t version) {
  const auto stored = TRY(notes::versions::read_version(db, session.id, version));
  // A version sealed from the session's own notes has no source kind, so there is nothing to
  // resolve.
  if (!stored.source_kind) return std::unexpected(no_sources());
  // The finalised time stands in when the version has no source_created_at; corrections made
  // between drafting and finalising then do not count as edits.
  std::string draft_time = stored.info.finalised_at;
  {
    auto stmt =
        TRY(db.prepare_or_error("SELECT source_created_at FROM note_versions WHERE session_id=?1 AND version=?2"));
    stmt.bind(1, session.id).bind(2, version);
    if (TRY(stmt.next_row())) {
      if (const auto created = TRY(row::optional_text(stmt, 0))) draft_time = *created;
    }
  }
  if (!stored.source_revision) return std::unexpected(no_sources());
  const bool changed = stored.source_speaker_revision && *stored.source_speaker_revision != session.speaker_revision;
  return NoteSnapshot{draft_time, stored.document, *stored.source_revision, *stored.source_kind, changed};
}

// A version asked for by number wins, then the version a finalised session points to, and only
// then the draft. With version 2 finalised and none asked for, the sources are those of version 2.
Result<NoteSnapshot> note_snapshot(Connection& db, const SessionRecord& session, std::optional<std::int64_t> version) {
  if (!version) {
    if (const auto* finalised = std::get_if<domain::session::NoteFinalised>(&session.note_status)) {
      version = finalised->version;
    }
  }
  return version ? version_snapshot(db, session, *version) : draft_snapshot(db, session);
}

const domain::session::SessionSpeakerRecord* speaker_of(const SessionRecord& session, std::string_view id) {
  for (const auto& speaker : session.speakers) {
    if (speaker.id == id) return &speaker;
  }
  return nullptr;
}

// Times must be finite and ordered, and the text limit counts bytes, not characters. A line from
// 12.0 to 12.0 passes, while one from 8999 to 9001 fails on its end.
bool in_bounds(const LineRow& line) {
  return std::isfinite(line.start) && std::isfinite(line.end) && line.start >= 0 && line.start <= line.end &&
         line.end <= kMaxSeconds && line.text.size() <= kMaxLineBytes;
}

// Gives nothing when the line is out of bounds or its speaker is not in the session.
// resolve_note_sources turns that into a stale row; note_source_context leaves the neighbour out.
std::optional<NoteSourceRow> line_row(const SessionRecord& session, std::string_view line_id, const LineRow& line,
                                      bool edited) {
  const auto* speaker = speaker_of(session, line.speaker);
  if (!in_bounds(line) || !speaker) return std::nullopt;
  NoteSourceRow out;
  out.kind = NoteSourceRow::Kind::TranscriptLine;
  out.line_id = std::string(line_id);
  out.text = line.text;
  out.speaker = *speaker;
  out.speaker_identity_checked = session.speaker_identity_checked;
  out.start_seconds = line.start;
  out.end_seconds = line.end;
  out.edited_since_draft = edited;
  return out;
}

// Keeps the citation itself, so the reader can tell which source could not be shown.
NoteSourceRow stale(const EvidenceSource& source) {
  NoteSourceRow out;
  out.kind = NoteSourceRow::Kind::Stale;
  out.source = source;
  return out;
}

// Both line queries must keep start, end, speaker and text in columns 1 to 4. The types are
// checked first because SQLite would convert a NULL or non-numeric text to 0.0, which would pass
// as a real time. Column 5 differs between the queries and is left to the caller.
Result<LineRow> read_line(const Statement& stmt) {
  if (stmt.type(1) != SQLITE_FLOAT && stmt.type(1) != SQLITE_INTEGER) return std::unexpected(generic());
  if (stmt.type(2) != SQLITE_FLOAT && stmt.type(2) != SQLITE_INTEGER) return std::unexpected(generic());
  return LineRow{sqlite3_column_double(stmt.handle(), 1), sqlite3_column_double(stmt.handle(), 2),
                 TRY(row::text(stmt, 3)), TRY(row::text(stmt, 4)), false};
}

// One deferred read transaction on the connection; every query sees one state.
template <class Body>
auto in_read_transaction(Vault& vault, Body body) {
  return vault.with_connection([&](Connection& db) -> decltype(body(db)) {
    if (db.exec("BEGIN DEFERRED") != SQLITE_OK) return std::unexpected(generic());
    auto result = body(db);
    if (!result) {
      // An error in the body must not leave the transaction open on the connection, where the next
      // BEGIN would fail.
      db.rollback_if_open();
      return result;
    }
    if (db.exec("COMMIT") != SQLITE_OK) {
      db.rollback_if_open();
      return std::unexpected(generic());
    }
    return result;
  });
}

}  // namespace

Result<ne::NoteSourcesSettings> settings(Vault& vault) {
  return vault.with_connection([](Connection& db) -> Result<ne::NoteSourcesSettings> {
    auto stmt =
        TRY(db.prepare_or_error("SELECT show_note_sources FROM workspace_settings WHERE id=1 AND deleted_at IS NULL"));
    // A missing or deleted workspace row is a failure and does not fall back to a default setting.
    if (!TRY(stmt.next_row())) return std::unexpected(generic());
    return ne::NoteSourcesSettings{TRY(row::integer(stmt, 0)) != 0};
  });
}

// One statement, no revision and no activity: the switch only changes what the page shows.
Result<ne::NoteSourcesSettings> save_settings(Vault& vault, bool show_sources) {
  return vault.with_write_connection([&](Connection& db) -> Result<ne::NoteSourcesSettings> {
    auto stmt = TRY(
        db.prepare_or_error("UPDATE workspace_settings SET show_note_sources=?1 WHERE id=1 AND deleted_at IS NULL"));
    TRY_VOID(stmt.bind(1, std::int64_t{show_sources}).run());
    // An UPDATE that matches no row is no error in SQLite, so the count is what reveals a missing
    // workspace row. A matched row counts even when the value stays the same, so saving the
    // current setting again succeeds.
    if (db.changes() != 1) return std::unexpected(WorkspaceError::vault("Note source settings could not be saved."));
    return ne::NoteSourcesSettings{show_sources};
  });
}

// Returns one group for each requested group and one row for each of its sources, in the order
// asked.
Result<std::vector<ne::NoteSourceGroup>> resolve_note_sources(Vault& vault, const ne::NoteSourcesBatchInput& input) {
  const std::string session_id = TRY(input.validate());
  return in_read_transaction(vault, [&](Connection& db) -> Result<std::vector<ne::NoteSourceGroup>> {
    const auto session = TRY(sessions::query_single_session(db, session_id));
    const auto note = TRY(note_snapshot(db, session, input.version));
    if (note.source_revision != input.source_revision) return std::unexpected(note_moved());
    const auto statements = ne::document_source_lists(note.document);
    for (const auto& group : input.groups) {
      // A requested group must equal a whole source list of the document. For a sentence that
      // cites two lines, asking for just one of them is refused unless another sentence cites that
      // line alone.
      if (std::ranges::find(statements, group) == statements.end()) return std::unexpected(not_cited());
    }
    const bool from_recap = note.source_kind == ds::SummarySourceKind::ClinicianRecap;
    std::map<std::string, LineRow, std::less<>> lines;
    // The line ids travel as one JSON array in a single parameter, so the SQL stays the same for
    // any number of them. An id cited twice does no harm, as IN returns its row once.
    nlohmann::json cited = nlohmann::json::array();
    for (const auto& group : input.groups) {
      for (const auto& source : group) {
        if (source.kind == EvidenceSource::Kind::TranscriptLine) cited.push_back(source.line_id);
      }
    }
    if (!from_recap && !cited.empty()) {
      // A live correction replaces the speaker or text it sets; a deleted one, or a field left
      // NULL, falls back to the original line. The edited flag looks only at updated_at, so a
      // deleted correction counts too if that time is after the draft. With a draft from 10:00, a
      // correction from 10:05 gives 1 and one from 09:55 gives 0.
      auto stmt = TRY(db.prepare_or_error(
          "SELECT l.line_id, l.start_sec, l.end_sec, COALESCE(CASE WHEN c.deleted_at IS NULL THEN c.speaker_id END, "
          "l.speaker_id), COALESCE(CASE WHEN c.deleted_at IS NULL THEN c.text END, l.text), CASE WHEN c.updated_at "
          "IS NOT NULL AND julianday(c.updated_at) > julianday(?3) THEN 1 ELSE 0 END FROM transcript_lines l LEFT "
          "JOIN transcript_corrections c ON c.session_id = l.session_id AND c.line_id = l.line_id WHERE "
          "l.session_id = ?1 AND l.line_id IN (SELECT value FROM json_each(?2))"));
      stmt.bind(1, session.id).bind(2, cited.dump()).bind(3, note.draft_time);
      while (TRY(stmt.next_row())) {
        auto line = TRY(read_line(stmt));
        line.edited = TRY(row::integer(stmt, 5)) != 0;
        lines.emplace(TRY(row::text(stmt, 0)), std::move(line));
      }
    }
    std::vector<domain::notes::RecapSentence> sentences;
    if (from_recap) {
      // The sentences are cut from the notes as they are now, not as they were at drafting, which
      // is why the notes revision is compared below to flag them as edited.
      auto split = domain::notes::split_recap(session.notes);
      if (!split) return std::unexpected(WorkspaceError::vault("The recap source could not be read."));
      sentences = std::move(*split);
    }
    bool recap_edited = false;
    {
      auto stmt = TRY(db.prepare_or_error("SELECT notes_revision FROM sessions WHERE id=?1"));
      stmt.bind(1, session.id);
      if (!TRY(stmt.next_row())) return std::unexpected(generic());
      recap_edited = TRY(row::integer(stmt, 0)) != note.source_revision;
    }
    std::vector<ne::NoteSourceGroup> out;
    for (const auto& group : input.groups) {
      ne::NoteSourceGroup resolved{group, {}};
      for (const auto& source : group) {
        std::optional<NoteSourceRow> row;
        // The kind of citation must match the kind of note, and the index is zero-based: with five
        // sentences, index 4 resolves and index 5 becomes stale.
        if (source.kind == EvidenceSource::Kind::RecapSentence && from_recap && source.index < sentences.size()) {
          row = NoteSourceRow{};
          row->kind = NoteSourceRow::Kind::RecapSentence;
          row->index = source.index;
          row->text = std::string(sentences[source.index].text);
          row->edited_since_draft = recap_edited;
        } else if (source.kind == EvidenceSource::Kind::TranscriptLine && !from_recap) {
          if (const auto found = lines.find(source.line_id); found != lines.end()) {
            row = line_row(session, source.line_id, found->second, found->second.edited || note.speakers_changed);
          }
        }
        resolved.rows.push_back(row ? std::move(*row) : stale(source));
      }
      out.push_back(std::move(resolved));
    }
    return out;
  });
}

// Finds the lines directly before and after a cited transcript line. Either side stays empty at
// the edge of the transcript or when the neighbour cannot be shown.
Result<ne::NoteSourceContext> note_source_context(Vault& vault, const ne::NoteSourceContextInput& input) {
  const std::string session_id = TRY(input.validate());
  return in_read_transaction(vault, [&](Connection& db) -> Result<ne::NoteSourceContext> {
    const auto session = TRY(sessions::query_single_session(db, session_id));
    const auto note = TRY(note_snapshot(db, session, input.version));
    if (note.source_revision != input.source_revision) return std::unexpected(note_moved());
    ne::NoteSourceContext context;
    // A note drawn from a recap has no transcript neighbours, so the answer is empty and not an
    // error.
    if (note.source_kind == ds::SummarySourceKind::ClinicianRecap) return context;
    if (!ne::document_sources(note.document).contains(EvidenceSource::transcript_line(input.line_id))) {
      return std::unexpected(not_cited());
    }
    std::int64_t ordinal = 0;
    {
      auto stmt = TRY(db.prepare_or_error("SELECT ordinal FROM transcript_lines WHERE session_id=?1 AND line_id=?2"));
      stmt.bind(1, session.id).bind(2, input.line_id);
      // The note may still cite a line that the transcript no longer holds; that too gives an
      // empty context.
      if (!TRY(stmt.next_row())) return context;
      ordinal = TRY(row::integer(stmt, 0));
    }
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    auto stmt = TRY(db.prepare_or_error(
        "SELECT l.line_id, l.start_sec, l.end_sec, COALESCE(CASE WHEN c.deleted_at IS NULL THEN c.speaker_id END, "
        "l.speaker_id), COALESCE(CASE WHEN c.deleted_at IS NULL THEN c.text END, l.text), l.ordinal FROM "
        "transcript_lines l LEFT JOIN transcript_corrections c ON c.session_id = l.session_id AND c.line_id = "
        "l.line_id WHERE l.session_id = ?1 AND l.ordinal BETWEEN ?2 AND ?3 AND l.line_id <> ?4 ORDER BY l.ordinal"));
    // The range is one ordinal to each side, held at the 64-bit limits because stepping past them
    // would overflow. Ordinal 7 reads 6 to 8, and the cited line itself is left out by its id.
    stmt.bind(1, session.id)
        .bind(2, ordinal == kMin ? kMin : ordinal - 1)
        .bind(3, ordinal == kMax ? kMax : ordinal + 1);
    stmt.bind(4, input.line_id);
    while (TRY(stmt.next_row())) {
      const auto line = TRY(read_line(stmt));
      // Neighbours are never flagged as edited; this query does not compare corrections with the
      // draft time. Those with an ordinal at or above the cited line's go after it, the others
      // before.
      auto row = line_row(session, TRY(row::text(stmt, 0)), line, false);
      if (!row) continue;
      (TRY(row::integer(stmt, 5)) >= ordinal ? context.after : context.before) = std::move(*row);
    }
    return context;
  });
}

}  // namespace talvorin::vault::notes::sources
