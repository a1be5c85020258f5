/*
 * Carries changed sessions from the dirty queue to searchable chunks in separate database turns.
 * knowledge_source_snapshot copies the session queued longest, SourceSnapshot::chunks cuts that
 * copy up without the database, and reconcile_knowledge_source stores the result if the session
 * has not moved on. Chunks left without a vector are handed out by pending_knowledge_embeddings
 * and settled by commit_knowledge_embeddings or mark_knowledge_embeddings_failed. No lock spans
 * these steps: the session revision, queue generation, text hash and model fingerprint show
 * whether work done in between still fits.
 */
#include "vault/knowledge/knowledge_store.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/base/try.hpp"
#include "domain/json_input.hpp"
#include "domain/notes/document_checks.hpp"
#include "domain/notes/editor_node.hpp"
#include "domain/notes/note_format.hpp"
#include "domain/notes/note_text.hpp"
#include "domain/session/speaker_role.hpp"
#include "domain/unicode_text.hpp"
#include "vault/digest.hpp"
#include "vault/row/row_read.hpp"
#include "vault/row/sql_values.hpp"
#include "vault/sessions/transcript_read.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::knowledge {
namespace {

using domain::Uuid;

// read_index_entry reads these columns by position, 0 to 10, so the order here and the numbers
// there must change together. The queries must name knowledge_chunks k.
constexpr std::string_view kIndexColumns =
    "k.id,k.session_id,k.client_id,k.kind,k.speaker_role,k.encounter_date,k.format_id,k.section_key,k.finalised,"
    "k.is_homework,k.vector";
constexpr std::string_view kActiveJoin = " JOIN sessions s ON s.id=k.session_id JOIN clients c ON c.id=s.client_id";
// Needs the aliases s and c that kActiveJoin brings in. Archiving or deleting the client hides its
// sessions too, even when their own rows are untouched.
constexpr std::string_view kActiveFilter =
    "s.deleted_at IS NULL AND s.archived_at IS NULL AND c.deleted_at IS NULL AND c.archived_at IS NULL";
// Chunks of a queued session may no longer match its text, so the index reload and the check of
// search hits leave them out until the session is reconciled.
constexpr std::string_view kNotQueued =
    "NOT EXISTS(SELECT 1 FROM knowledge_dirty_sessions q WHERE q.session_id=k.session_id)";

std::unexpected<WorkspaceError> index_failed() { return std::unexpected(store_error()); }
std::unexpected<WorkspaceError> database_failed() { return std::unexpected(WorkspaceError::from_database_failure()); }

// The query must have filtered out NULL vectors. One bad id, kind, role, date or vector fails the
// entry, and with it the caller's whole list, instead of leaving a gap nobody notices.
Result<dk::IndexEntry> read_index_entry(const Statement& stmt) {
  auto uuid = [&](int col) -> Result<Uuid> {
    auto text = TRY(row::text(stmt, col));
    auto id = Uuid::parse(text);
    if (!id || id->is_nil()) return index_failed();
    return *id;
  };
  dk::ChunkMetadata m;
  m.id = TRY(uuid(0));
  m.session_id = TRY(uuid(1));
  m.client_id = TRY(uuid(2));
  auto kind = dk::kind_from(TRY(row::text(stmt, 3)));
  auto role = dk::speaker_role_from(TRY(row::text(stmt, 4)));
  auto date = dk::parse_date(TRY(row::text(stmt, 5)));
  if (!kind || !role || !date) return index_failed();
  m.kind = *kind;
  m.speaker_role = *role;
  m.encounter_date = *date;
  m.format_id = TRY(row::optional_text(stmt, 6));
  m.section_key = TRY(row::optional_text(stmt, 7));
  m.finalised = TRY(row::boolean(stmt, 8));
  m.is_homework = TRY(row::boolean(stmt, 9));
  auto bytes = TRY(row::sql::blob(stmt, 10));
  auto vector = dk::EmbeddingVector::from_le_bytes(bytes);
  // Wiped before the check below, so the raw bytes are cleared whether or not they formed a
  // vector.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!vector) return index_failed();
  return dk::IndexEntry{std::move(m), std::move(*vector)};
}

Result<std::vector<dk::IndexEntry>> read_entries(Statement& stmt) {
  std::vector<dk::IndexEntry> out;
  while (TRY(stmt.next_row())) out.push_back(TRY(read_index_entry(stmt)));
  return out;
}

// Gives the entries of one session that already have a vector for this model. Chunks still waiting
// for an embedding are absent, and an archived or deleted session or client gives an empty list.
Result<std::vector<dk::IndexEntry>> session_index_entries(Connection& db, std::string_view fingerprint,
                                                          const std::string& session_id) {
  auto stmt =
      db.prepare("SELECT " + std::string(kIndexColumns) + " FROM knowledge_chunks k" + std::string(kActiveJoin) +
                 " WHERE k.model_fingerprint=?1 AND k.vector IS NOT NULL AND k.session_id=?2 AND " +
                 std::string(kActiveFilter) + " ORDER BY k.rowid");
  if (!stmt) return index_failed();
  stmt->bind(1, fingerprint).bind(2, session_id);
  auto entries = read_entries(*stmt);
  if (!entries) return index_failed();
  return entries;
}

// Keeps the source both as stored text and parsed: the text is the map key and the upsert's guard,
// the parsed form lets matching compare parts of it.
struct ExistingChunk {
  std::string id;
  std::string source_ref;
  dk::KnowledgeSource source;
};

// Keyed by source_ref, which the table keeps unique within a session and kind, so no row is
// dropped by emplace. One unreadable source fails the whole read.
Result<std::map<std::string, ExistingChunk>> existing_chunks(Connection& db, const std::string& session_id,
                                                             dk::KnowledgeKind kind) {
  auto stmt = TRY(db.prepare_or_error("SELECT id,source_ref FROM knowledge_chunks WHERE session_id=?1 AND kind=?2"));
  stmt.bind(1, session_id).bind(2, dk::as_str(kind));
  std::map<std::string, ExistingChunk> out;
  while (TRY(stmt.next_row())) {
    ExistingChunk chunk{TRY(row::text(stmt, 0)), TRY(row::text(stmt, 1)), {}};
    auto source = dk::source_from_json(chunk.source_ref);
    if (!source) return index_failed();
    chunk.source = std::move(*source);
    // Both arguments arrive by reference and the pair builds its key first, so source_ref is
    // copied before chunk is moved from.
    out.emplace(chunk.source_ref, std::move(chunk));
  }
  return out;
}

// The stored chunk whose id a new chunk takes, if any.
const ExistingChunk* matching(const std::map<std::string, ExistingChunk>& stored, const std::string& source_ref,
                              const dk::KnowledgeSource& source) {
  // An exact match comes first, which also keeps the table's unique source_ref rule intact: a
  // reference that is already stored goes back to its own row and is never written to another.
  if (auto same = stored.find(source_ref); same != stored.end()) return &same->second;
  for (const auto& [_, chunk] : stored) {
    if (const auto* section = std::get_if<dk::NoteSectionSource>(&source)) {
      const auto* old = std::get_if<dk::NoteSectionSource>(&chunk.source);
      // The note version is left out of the comparison. Part 0 of a section stored for version 2
      // is therefore taken over by part 0 of the same section in version 3, which keeps its id
      // and, if the text is unchanged, its vector.
      if (old && old->section_key == section->section_key && old->part == section->part) return &chunk;
    } else if (const auto* document = std::get_if<dk::NoteDocumentSource>(&source)) {
      const auto* old = std::get_if<dk::NoteDocumentSource>(&chunk.source);
      if (old && old->part == document->part) return &chunk;
    }
  }
  // Transcript, recap and clinician-note chunks have no looser match; with a new reference they
  // are new chunks.
  return nullptr;
}

// Empty for a draft note and for sources that are not notes. The column is then NULL, and SQLite
// does not check a composite foreign key with a NULL in it, so such chunks need no note_versions
// row.
std::optional<std::uint32_t> note_version_of(const dk::KnowledgeSource& source) {
  if (const auto* s = std::get_if<dk::NoteSectionSource>(&source)) return s->note_version;
  if (const auto* d = std::get_if<dk::NoteDocumentSource>(&source)) return d->note_version;
  return std::nullopt;
}

// Bare column names on the right-hand side mean the row before the update, so the CASE tests
// compare the old hash and fingerprint although the same statement replaces both. If both are
// equal, vector, indexed_at and embedding_failed survive; if either differs, all three are reset
// and the chunk waits for embedding again. The final WHERE turns a conflict with a row of another
// session, kind or expected source_ref into no change at all.
constexpr std::string_view kUpsert = R"sql(
INSERT INTO knowledge_chunks(id,session_id,client_id,kind,source_ref,speaker_role,encounter_date,format_id,
  section_key,note_version,finalised,is_homework,text,context_prefix,text_hash,model_fingerprint)
VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)
ON CONFLICT(id) DO UPDATE SET
  source_ref=excluded.source_ref, speaker_role=excluded.speaker_role, encounter_date=excluded.encounter_date,
  format_id=excluded.format_id, section_key=excluded.section_key, note_version=excluded.note_version,
  finalised=excluded.finalised, is_homework=excluded.is_homework, text=excluded.text,
  context_prefix=excluded.context_prefix,
  embedding_failed=CASE WHEN text_hash=excluded.text_hash AND model_fingerprint=excluded.model_fingerprint
    THEN embedding_failed ELSE 0 END,
  vector=CASE WHEN text_hash=excluded.text_hash AND model_fingerprint=excluded.model_fingerprint
    THEN vector ELSE NULL END,
  indexed_at=CASE WHEN text_hash=excluded.text_hash AND model_fingerprint=excluded.model_fingerprint
    THEN indexed_at ELSE NULL END,
  text_hash=excluded.text_hash, model_fingerprint=excluded.model_fingerprint
WHERE knowledge_chunks.session_id=excluded.session_id AND knowledge_chunks.kind=excluded.kind
  AND knowledge_chunks.source_ref=?17
)sql";

// Makes the stored chunks of one kind equal to the given ones: it checks all input first, then
// updates or inserts, then deletes what is left over. It opens no transaction of its own, so a
// failure part way through leaves undoing to the caller.
Status reconcile_kind(Connection& db, const SourceSnapshot& snapshot, const std::vector<dk::KnowledgeChunk>& all,
                      dk::KnowledgeKind kind, std::string_view fingerprint) {
  std::vector<const dk::KnowledgeChunk*> chunks;
  for (const auto& c : all)
    if (c.kind == kind) chunks.push_back(&c);
  // At most 1024 chunks of one kind are accepted for a session.
  if (!dk::valid_fingerprint(fingerprint) || chunks.size() > 1024) return index_failed();
  const std::string session_id = snapshot.session_id.to_string();
  std::string client_id;
  {
    auto stmt = db.prepare(
        "SELECT s.client_id,s.capture_mode FROM sessions s JOIN clients c ON c.id=s.client_id WHERE s.id=?1 AND " +
        std::string(kActiveFilter));
    if (!stmt) return index_failed();
    stmt->bind(1, session_id);
    auto found = stmt->next_row();
    // No row means the session is missing or no longer active, and nothing may be stored for it.
    if (!found || !*found) return index_failed();
    client_id = stmt->text(0);
    // A recap belongs only to a session captured as notes, so recap chunks for a recorded or
    // uploaded one are refused.
    if (kind == dk::KnowledgeKind::Recap && !chunks.empty() && stmt->text(1) != "notes") return index_failed();
  }
  std::vector<std::string> refs;
  std::set<std::string> seen_refs, seen_ids;
  for (const auto* c : chunks) {
    // The client is compared with the one just read from the database, so chunks cut for a session
    // that has since moved to another client are not stored.
    if (!c->validate() || c->session_id != snapshot.session_id || c->client_id.to_string() != client_id ||
        c->kind != kind)
      return index_failed();
    refs.push_back(dk::to_json(c->source));
    // Repeated references or ids are caught before the first write; in the loop below, the second
    // would overwrite the first or break a unique rule.
    if (!seen_refs.insert(refs.back()).second || !seen_ids.insert(c->id.to_string()).second) return index_failed();
  }
  auto stored = existing_chunks(db, session_id, kind);
  if (!stored) return index_failed();
  std::set<std::string> chosen;
  auto upsert = db.prepare(kUpsert);
  if (!upsert) return index_failed();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& c = *chunks[i];
    const ExistingChunk* match = matching(*stored, refs[i], c.source);
    // A matched chunk gives up its fresh random id for the stored one, so an edit or a new note
    // version does not change ids that others may hold.
    std::string id = match ? match->id : c.id.to_string();
    // Two new chunks can lead to one stored row, one by exact reference and one by section and
    // part. That fails the whole call, as the later one would replace the earlier.
    if (!chosen.insert(id).second) return index_failed();
    row::sql::reuse(*upsert);
    upsert->bind(1, id).bind(2, session_id).bind(3, client_id).bind(4, dk::as_str(kind)).bind(5, refs[i]);
    upsert->bind(6, dk::as_str(c.speaker_role)).bind(7, dk::format_date(c.encounter_date));
    // Bound to NULL outright, because the statement serves the whole loop and an earlier chunk may
    // have had a value here.
    c.format_id ? (void)upsert->bind(8, *c.format_id) : (void)upsert->bind_null(8);
    c.section_key ? (void)upsert->bind(9, *c.section_key) : (void)upsert->bind_null(9);
    auto version = note_version_of(c.source);
    version ? (void)upsert->bind(10, static_cast<std::int64_t>(*version)) : (void)upsert->bind_null(10);
    upsert->bind(11, std::int64_t{c.finalised}).bind(12, std::int64_t{c.is_homework}).bind(13, c.text);
    c.context_prefix ? (void)upsert->bind(14, *c.context_prefix) : (void)upsert->bind_null(14);
    row::sql::bind_blob(*upsert, 15, c.text_hash);
    // Parameter 17 is the reference the row should still have. For a matched chunk that is the old
    // one, not the new one in parameter 5; for a new chunk it plays no part, since the upsert's
    // WHERE is tested only on a conflict.
    upsert->bind(16, fingerprint).bind(17, match ? match->source_ref : refs[i]);
    // Zero changes means that the upsert met a row its WHERE turned down, so that case is an error
    // and not a quiet skip.
    if (!upsert->run() || db.changes() != 1) return index_failed();
  }
  auto remove = db.prepare("DELETE FROM knowledge_chunks WHERE id=?1");
  if (!remove) return index_failed();
  for (const auto& [_, old] : *stored) {
    // What no new chunk took over is out of date. With no chunks of this kind at all, every stored
    // one goes.
    if (chosen.contains(old.id)) continue;
    row::sql::reuse(*remove);
    remove->bind(1, old.id);
    if (!remove->run()) return index_failed();
  }
  return {};
}

// Has three outcomes: an error, an empty optional when the snapshot is out of date, and otherwise
// the session's entries that can be searched now. An outdated snapshot changes nothing.
Result<std::optional<std::vector<dk::IndexEntry>>> reconcile_in(Connection& db, const SourceSnapshot& snapshot,
                                                                const std::vector<dk::KnowledgeChunk>& chunks,
                                                                std::string_view fingerprint) {
  const std::string session_id = snapshot.session_id.to_string();
  // Both numbers must still be those of the snapshot. If it was taken at generation 2 and an edit
  // has raised the row to 3, this finds nothing and the queue row stays, to be read afresh. A
  // session no longer queued, perhaps because its snapshot was already applied, ends the same way.
  auto fresh = db.prepare(
      "SELECT EXISTS(SELECT 1 FROM sessions s JOIN knowledge_dirty_sessions q ON q.session_id=s.id "
      "WHERE s.id=?1 AND s.revision=?2 AND q.generation=?3)");
  if (!fresh) return database_failed();
  fresh->bind(1, session_id).bind(2, snapshot.revision).bind(3, snapshot.generation);
  auto row = fresh->next_row();
  if (!row || !*row) return database_failed();
  if (fresh->integer(0) == 0) return std::nullopt;
  // An inactive session loses all its chunks, whatever chunks were passed in, and the read at the
  // end then returns an empty list.
  if (!snapshot.active) {
    auto del = TRY(db.prepare_or_error("DELETE FROM knowledge_chunks WHERE session_id=?1"));
    del.bind(1, session_id);
    TRY_VOID(del.run());
  } else {
    if (fingerprint.size() != 64) return index_failed();
    // Every kind is visited even when it has no new chunks, because that is how chunks of a
    // removed note or transcript get deleted.
    for (auto kind : {dk::KnowledgeKind::Transcript, dk::KnowledgeKind::NoteSection, dk::KnowledgeKind::Recap,
                      dk::KnowledgeKind::ClinicianNote})
      TRY_VOID(reconcile_kind(db, snapshot, chunks, kind, fingerprint));
  }
  // Comes after the chunk changes, so an early return on an error never reaches the dequeue. Only
  // the generation that was reconciled is removed.
  auto dequeue = TRY(db.prepare_or_error("DELETE FROM knowledge_dirty_sessions WHERE session_id=?1 AND generation=?2"));
  dequeue.bind(1, session_id).bind(2, snapshot.generation);
  TRY_VOID(dequeue.run());
  // New or changed chunks are missing from this list, since their vector is NULL until an
  // embedding is committed.
  return TRY(session_index_entries(db, fingerprint, session_id));
}

Result<SourceSnapshot> read_snapshot(Connection& db, const std::string& session_id, std::int64_t generation) {
  // A finalised note is read from its version; otherwise from the draft, edited text first.
  auto stmt = TRY(db.prepare_or_error(
      "SELECT s.client_id,s.session_date,s.revision,s.notes,s.capture_mode,"
      "(s.deleted_at IS NULL AND s.archived_at IS NULL AND c.deleted_at IS NULL AND c.archived_at IS NULL),"
      "d.source_kind,s.note_version,s.note_finalised_at IS NOT NULL,"
      "CASE WHEN s.note_finalised_at IS NOT NULL THEN v.format_snapshot ELSE d.format_snapshot END,"
      "CASE WHEN s.note_finalised_at IS NOT NULL THEN v.document "
      "ELSE COALESCE(d.edited_document,d.generated_document) END,"
      "CASE WHEN s.note_finalised_at IS NOT NULL THEN v.sha256 END "
      "FROM sessions s JOIN clients c ON c.id=s.client_id "
      "LEFT JOIN session_summaries d ON d.session_id=s.id "
      "LEFT JOIN note_versions v ON v.session_id=s.id AND v.version=s.note_version WHERE s.id=?1"));
  stmt.bind(1, session_id);
  // The left joins keep a session that has no draft or version, so no row here means the session
  // or its client is gone.
  if (!TRY(stmt.next_row())) return database_failed();
  SourceSnapshot out;
  out.generation = generation;
  auto client = Uuid::parse(TRY(row::text(stmt, 0)));
  auto session = Uuid::parse(session_id);
  auto date = dk::parse_date(TRY(row::text(stmt, 1)));
  out.revision = TRY(row::integer(stmt, 2));
  out.notes = TRY(row::text(stmt, 3));
  const std::string capture_mode = TRY(row::text(stmt, 4));
  out.active = TRY(row::integer(stmt, 5)) != 0;
  const auto source_kind = TRY(row::optional_text(stmt, 6));
  const auto note_version = TRY(row::optional_integer(stmt, 7));
  out.finalised = TRY(row::integer(stmt, 8)) != 0;
  out.format_snapshot = TRY(row::optional_text(stmt, 9));
  out.document = TRY(row::optional_text(stmt, 10));
  // Set only for a finalised note; its presence is what makes append_note check the document
  // against its digest.
  out.document_sha256 = TRY(row::optional_text(stmt, 11));
  // Checked before narrowing to 32 bits, where 4294967296 would turn into 0.
  if (note_version && (*note_version < 1 || *note_version > std::int64_t{UINT32_MAX})) return index_failed();
  if (note_version) out.note_version = static_cast<std::uint32_t>(*note_version);
  if (source_kind && *source_kind != "transcript" && *source_kind != "clinician_recap")
    return std::unexpected(WorkspaceError::vault("The stored note source is invalid."));
  if (capture_mode != "recorded" && capture_mode != "uploaded" && capture_mode != "notes")
    return std::unexpected(WorkspaceError::vault("Stored session capture mode is invalid."));
  if (!client || !session || !date) return index_failed();
  out.client_id = *client;
  out.session_id = *session;
  out.session_date = *date;
  // Skipped for an inactive session, whose chunks are dropped without looking at its text.
  if (capture_mode != "notes" && out.active) {
    out.transcript = TRY(transcript_source(db, session_id));
  } else {
    // Decides whether the session's notes later become a recap or a clinician note. Notes without
    // a draft have no source kind and count as a clinician note.
    out.recap = capture_mode == "notes" && source_kind == std::optional<std::string>("clinician_recap");
  }
  return out;
}

Result<std::optional<SourceSnapshot>> next_snapshot(Connection& db) {
  // One transaction makes the queue row, session, note and transcript come from the same state, so
  // the generation really belongs to the text read. SQLite refuses a BEGIN inside another
  // transaction, so the connection must arrive without one open.
  if (db.exec("BEGIN DEFERRED") != SQLITE_OK) return database_failed();
  auto body = [&]() -> Result<std::optional<SourceSnapshot>> {
    // queued_at counts whole seconds, so rowid settles the order of sessions queued in the same
    // second.
    auto queue =
        db.prepare("SELECT session_id,generation FROM knowledge_dirty_sessions ORDER BY queued_at,rowid LIMIT 1");
    if (!queue) return database_failed();
    auto row = queue->next_row();
    if (!row) return database_failed();
    // An empty queue is a normal result, and the transaction still ends with COMMIT below.
    if (!*row) return std::nullopt;
    const std::string session_id = queue->text(0);
    const std::int64_t generation = queue->integer(1);
    return TRY(read_snapshot(db, session_id, generation));
  };
  // Running the reads in a lambda sends each early return through the rollback below, and their
  // statements are out of scope before COMMIT.
  auto result = body();
  if (!result) {
    db.rollback_if_open();
    return result;
  }
  if (db.exec("COMMIT") != SQLITE_OK) {
    db.rollback_if_open();
    return database_failed();
  }
  return result;
}

Result<Uuid> parse_id(const std::string& text) {
  auto id = Uuid::parse(text);
  if (!id) return index_failed();
  return *id;
}

// Packs the ids into one JSON array so that a single bound parameter can carry a list of any
// length to json_each.
std::string ids_json(const std::vector<Uuid>& ids) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& id : ids) array.push_back(id.to_string());
  return array.dump();
}

// Whether the chunk's session waits in the dirty queue.
Result<bool> queued(Connection& db, const Uuid& chunk) {
  // A chunk that no longer exists gives false, and the update that follows in the callers then
  // simply matches no row.
  auto stmt = TRY(db.prepare_or_error(
      "SELECT EXISTS(SELECT 1 FROM knowledge_dirty_sessions q JOIN knowledge_chunks k ON k.session_id=q.session_id "
      "WHERE k.id=?1)"));
  stmt.bind(1, chunk.to_string());
  if (!TRY(stmt.next_row())) return index_failed();
  return stmt.integer(0) != 0;
}

// The same test as kActiveFilter, written for UPDATE statements that have no join and name the
// table in full.
constexpr std::string_view kChunkActive =
    "EXISTS(SELECT 1 FROM sessions s JOIN clients c ON c.id=s.client_id WHERE s.id=knowledge_chunks.session_id "
    "AND s.deleted_at IS NULL AND s.archived_at IS NULL AND c.deleted_at IS NULL AND c.archived_at IS NULL)";

}  // namespace

WorkspaceError store_error() { return WorkspaceError::vault(std::string(kIndexFailed)); }

// Clears the clinical text the snapshot copied out of the database; the ids, dates and numbers are
// left as they are.
SourceSnapshot::~SourceSnapshot() {
  dk::wipe(notes);
  if (format_snapshot) dk::wipe(*format_snapshot);
  if (document) dk::wipe(*document);
  for (auto& line : transcript) dk::wipe(line.text);
}

PendingEmbedding::~PendingEmbedding() {
  dk::wipe(text);
  if (context_prefix) dk::wipe(*context_prefix);
  OPENSSL_cleanse(text_hash.data(), text_hash.size());
}

Result<std::vector<dk::TranscriptSourceLine>> transcript_source(Connection& db, std::string_view session_id) {
  auto transcript = sessions::query_transcript_inner(db, session_id);
  if (!transcript) {
    // A session without a transcript yet is no error here: it yields no lines, so its notes can
    // still be indexed.
    if (transcript.error() == sessions::transcript_not_generated()) return std::vector<dk::TranscriptSourceLine>{};
    return std::unexpected(transcript.error());
  }
  std::unordered_map<std::string, dk::KnowledgeSpeakerRole> roles;
  {
    // self_speaker_id may be NULL, which makes the comparison NULL as well; COALESCE turns that
    // into 0, meaning not the user's own voice.
    auto stmt = TRY(db.prepare_or_error(
        "SELECT p.speaker_id,p.role,COALESCE(p.speaker_id=s.self_speaker_id,0) FROM session_speakers p "
        "JOIN sessions s ON s.id=p.session_id WHERE p.session_id=?1 AND p.deleted_at IS NULL"));
    stmt.bind(1, session_id);
    while (TRY(stmt.next_row())) {
      const std::string speaker = TRY(row::text(stmt, 0));
      const auto stored = TRY(domain::session::parse_stored_role(TRY(row::text(stmt, 1))));
      const bool self = TRY(row::integer(stmt, 2)) != 0;
      dk::KnowledgeSpeakerRole role = dk::KnowledgeSpeakerRole::Unknown;
      // The session's own speaker counts as the therapist whatever role is stored, so a self
      // speaker stored as Other still becomes Therapist.
      if (self || stored == domain::session::SpeakerRole::Therapist) {
        role = dk::KnowledgeSpeakerRole::Therapist;
      } else if (stored == domain::session::SpeakerRole::Client) {
        role = dk::KnowledgeSpeakerRole::Client;
      } else if (stored == domain::session::SpeakerRole::Other) {
        role = dk::KnowledgeSpeakerRole::Other;
      }
      roles[speaker] = role;
    }
  }
  std::vector<dk::TranscriptSourceLine> lines;
  for (auto& line : transcript->lines) {
    // Speakers marked deleted were left out of the map, so their lines, like those of a speaker
    // with no row, stay in the transcript with the role Unknown.
    auto role = roles.find(line.speaker);
    lines.push_back({line.id, line.speaker, std::move(line.text),
                     role == roles.end() ? dk::KnowledgeSpeakerRole::Unknown : role->second});
  }
  return lines;
}

// Cuts one text into parts that fit the token counter and adds a chunk for each, copying the
// session fields from the snapshot and the note fields from metadata. Callers pass a source with
// part 0, and each chunk takes the source its own part came back with. If the cutting fails, out
// is unchanged.
Status SourceSnapshot::append(std::vector<dk::KnowledgeChunk>& out, const dk::KnowledgeSource& source,
                              std::string_view text, const dk::ChunkMetadata& metadata,
                              const dk::TokenCounter& count) const {
  auto parts = dk::source_parts(source, text, count);
  if (!parts) return index_failed();
  for (auto& part : *parts) {
    dk::KnowledgeChunk c;
    // A provisional id: reconcile_kind swaps it for the stored one when the chunk matches an
    // existing row.
    c.id = *Uuid::parse(random_uuid_v4());
    c.session_id = session_id;
    c.client_id = client_id;
    c.encounter_date = session_date;
    c.kind = dk::kind_of(part.source);
    c.source = std::move(part.source);
    c.format_id = metadata.format_id;
    c.section_key = metadata.section_key;
    c.is_homework = metadata.is_homework;
    c.finalised = finalised;
    c.text = std::move(part.text);
    c.text_hash = part.text_hash;
    out.push_back(std::move(c));
  }
  return {};
}

// Prefers one source for each section of the format and falls back to the whole document when the
// format and the text give no sections. It may have added some chunks to out before it fails, and
// chunks then discards them all.
Status SourceSnapshot::append_note(std::vector<dk::KnowledgeChunk>& out, const dk::TokenCounter& count) const {
  namespace nf = domain::notes;
  namespace ds = domain::notes::summary;
  // A session without a note, or with a draft that has no text yet, adds nothing and is not an
  // error.
  if (!format_snapshot || !document) return {};
  // A finalised version must still be the text that was signed off.
  if (document_sha256 && vault::sha256_hex(*document) != *document_sha256) return index_failed();
  auto format = nf::format_from_text(*format_snapshot);
  if (!format) return index_failed();
  TRY_VOID(format->validate());
  auto json = domain::parse_text(*document);
  if (!json) return index_failed();
  // A stored JSON null also means there is no note text.
  if (json->is_null()) return {};
  auto tree = ds::node_from_json(*json);
  // The parsed JSON is a second copy of the note, dropped as soon as the tree has been built.
  json->clear();
  if (!tree) return index_failed();
  TRY_VOID(ds::validate_document(*tree));
  // Only a finalised note names its version: a reopened note keeps the session's last version
  // number while its draft is no longer that version's text.
  const auto version = finalised ? note_version : std::nullopt;
  auto sections = domain::notes::searchable_sections(*format, *tree);
  if (!sections) {
    auto text = domain::notes::searchable_document(*tree);
    // section_key and is_homework stay at their defaults, because the text belongs to no single
    // section.
    dk::ChunkMetadata metadata;
    metadata.format_id = format->id;
    auto appended = append(out, dk::NoteDocumentSource{version, 0}, text, metadata, count);
    dk::wipe(text);
    return appended;
  }
  std::set<std::string> homework;
  for (const auto* spec : format->homework_sections()) homework.insert(spec->key);
  Status status;
  for (auto& [key, text] : *sections) {
    // After a failure the loop goes on without appending, so that the text of every remaining
    // section is still wiped below.
    if (status) {
      dk::ChunkMetadata metadata;
      metadata.format_id = format->id;
      metadata.section_key = key;
      metadata.is_homework = homework.contains(key);
      status = append(out, dk::NoteSectionSource{key, version, 0}, text, metadata, count);
    }
    dk::wipe(text);
  }
  return status;
}

Result<std::vector<dk::KnowledgeChunk>> SourceSnapshot::chunks(const dk::TokenCounter& count) const {
  std::vector<dk::KnowledgeChunk> out;
  // Agrees with reconcile_in, which deletes the chunks of an inactive session.
  if (!active) return out;
  TRY_VOID(append_note(out, count));
  // Trimming only decides whether there is anything to index; the notes themselves are passed on
  // untrimmed.
  if (!domain::trim(notes).empty()) {
    dk::KnowledgeSource source =
        recap ? dk::KnowledgeSource{dk::RecapSource{0}} : dk::KnowledgeSource{dk::ClinicianNoteSource{0}};
    TRY_VOID(append(out, source, notes, {}, count));
  }
  auto windows = dk::windows(transcript, count);
  if (!windows) return index_failed();
  for (auto& window : *windows) {
    // Built here and not through append, because a window brings its own speaker role and context
    // prefix. The note fields and finalised keep their defaults.
    dk::KnowledgeChunk c;
    c.id = *Uuid::parse(random_uuid_v4());
    c.session_id = session_id;
    c.client_id = client_id;
    c.encounter_date = session_date;
    c.kind = dk::KnowledgeKind::Transcript;
    c.source = std::move(window.source);
    c.speaker_role = window.speaker_role;
    c.text = std::move(window.text);
    c.context_prefix = std::move(window.context_prefix);
    c.text_hash = window.text_hash;
    out.push_back(std::move(c));
  }
  return out;
}

// Leaves the queue row in place. Until the session is reconciled or changes again, another call
// can return the same one.
Result<std::optional<SourceSnapshot>> knowledge_source_snapshot(Vault& vault) {
  return vault.with_connection([&](Connection& db) { return next_snapshot(db); });
}

// The check for an outdated snapshot and all the changes run inside one with_write_connection
// call.
Result<std::optional<std::vector<dk::IndexEntry>>> reconcile_knowledge_source(Vault& vault,
                                                                              const SourceSnapshot& snapshot,
                                                                              std::vector<dk::KnowledgeChunk> chunks,
                                                                              std::string_view fingerprint) {
  return vault.with_write_connection([&](Connection& db) { return reconcile_in(db, snapshot, chunks, fingerprint); });
}

// Gives out up to limit chunks, from 1 to 32, in row order. Nothing marks them as taken, so the
// same ones come back until they are committed, marked as failed or changed. Sessions in the queue
// are not filtered out here; the commit and failure steps skip their chunks.
Result<std::vector<PendingEmbedding>> pending_knowledge_embeddings(Vault& vault, std::string_view fingerprint,
                                                                   std::size_t limit) {
  if (!dk::valid_fingerprint(fingerprint) || limit < 1 || limit > 32) return index_failed();
  return vault.with_connection([&](Connection& db) -> Result<std::vector<PendingEmbedding>> {
    auto stmt = db.prepare(
        "SELECT k.id,k.text,k.context_prefix,k.text_hash,k.model_fingerprint FROM knowledge_chunks k" +
        std::string(kActiveJoin) + " WHERE k.model_fingerprint=?1 AND k.vector IS NULL AND k.embedding_failed=0 AND " +
        std::string(kActiveFilter) + " ORDER BY k.rowid LIMIT ?2");
    if (!stmt) return index_failed();
    stmt->bind(1, fingerprint).bind(2, static_cast<std::int64_t>(limit));
    std::vector<PendingEmbedding> out;
    while (true) {
      auto row = stmt->next_row();
      if (!row) return index_failed();
      if (!*row) break;
      PendingEmbedding p;
      p.id = TRY(parse_id(stmt->text(0)));
      p.text = stmt->text(1);
      auto prefix = row::optional_text(*stmt, 2);
      auto hash = row::sql::blob(*stmt, 3);
      // The length is checked first because the copy below fills a fixed array.
      if (!prefix || !hash || hash->size() != 32) return index_failed();
      p.context_prefix = std::move(*prefix);
      std::copy(hash->begin(), hash->end(), p.text_hash.begin());
      p.model_fingerprint = stmt->text(4);
      out.push_back(std::move(p));
    }
    return out;
  });
}

// vectors[i] belongs to pending[i], so both lists must have the same length and order. The result
// holds only the chunks whose vector was stored, which may be fewer than were passed in.
Result<std::vector<dk::IndexEntry>> commit_knowledge_embeddings(Vault& vault,
                                                                const std::vector<PendingEmbedding>& pending,
                                                                std::vector<dk::EmbeddingVector> vectors,
                                                                std::string_view fingerprint) {
  if (pending.size() > 32 || pending.size() != vectors.size()) return index_failed();
  return vault.with_write_connection([&](Connection& db) {
    return [&]() -> Result<std::vector<dk::IndexEntry>> {
      const std::string now = now_rfc3339();
      std::vector<Uuid> committed;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        const auto& p = pending[i];
        if (p.model_fingerprint != fingerprint) return index_failed();
        // The session has changed since the text was handed out, and reconciling it may replace
        // this chunk, so its vector is skipped without an error.
        if (TRY(queued(db, p.id))) continue;
        if (!dk::valid_fingerprint(fingerprint)) return index_failed();
        // The conditions repeat what was true when the chunk was handed out. If its text was
        // edited during the embedding, text_hash differs, no row changes and the late vector is
        // dropped; a chunk that already has a vector keeps it.
        auto stmt = db.prepare(
            "UPDATE knowledge_chunks SET vector=?1,indexed_at=?2 WHERE id=?3 AND text_hash=?4 AND "
            "model_fingerprint=?5 AND vector IS NULL AND embedding_failed=0 AND " +
            std::string(kChunkActive));
        if (!stmt) return index_failed();
        auto bytes = vectors[i].to_le_bytes();
        row::sql::bind_blob(*stmt, 1, bytes);
        // The bytes are wiped before the statement runs, so this order needs bind_blob to take its
        // own copy.
        OPENSSL_cleanse(bytes.data(), bytes.size());
        stmt->bind(2, now).bind(3, p.id.to_string());
        row::sql::bind_blob(*stmt, 4, p.text_hash);
        stmt->bind(5, fingerprint);
        if (!stmt->run()) return index_failed();
        if (db.changes() == 1) committed.push_back(p.id);
      }
      std::vector<dk::IndexEntry> out;
      // The entries are read back from the tables, since a pending item lacks the kind, date, role
      // and other metadata an index entry needs.
      auto read = db.prepare(
          "SELECT " + std::string(kIndexColumns) + " FROM knowledge_chunks k" + std::string(kActiveJoin) +
          " WHERE k.model_fingerprint=?1 AND k.vector IS NOT NULL AND k.id=?2 AND " + std::string(kActiveFilter));
      if (!read) return database_failed();
      for (const auto& id : committed) {
        row::sql::reuse(*read);
        read->bind(1, fingerprint).bind(2, id.to_string());
        auto entries = read_entries(*read);
        if (!entries) return index_failed();
        for (auto& e : *entries) out.push_back(std::move(e));
      }
      return out;
    }();
  });
}

// A failed chunk is no longer handed out for embedding until its text or model changes, which
// resets the mark. All fingerprints are compared before the first write. Rows that no longer match
// are passed over without an error, as changes() is not looked at.
Status mark_knowledge_embeddings_failed(Vault& vault, const std::vector<PendingEmbedding>& pending,
                                        std::string_view fingerprint) {
  if (pending.size() > 32) return index_failed();
  for (const auto& p : pending)
    if (p.model_fingerprint != fingerprint) return index_failed();
  return vault.with_write_connection([&](Connection& db) {
    return [&]() -> Status {
      for (const auto& p : pending) {
        if (TRY(queued(db, p.id))) continue;
        if (!dk::valid_fingerprint(fingerprint)) return index_failed();
        auto stmt = db.prepare(
            "UPDATE knowledge_chunks SET embedding_failed=1 WHERE id=?1 AND text_hash=?2 AND model_fingerprint=?3 "
            "AND vector IS NULL AND embedding_failed=0 AND " +
            std::string(kChunkActive));
        if (!stmt) return index_failed();
        stmt->bind(1, p.id.to_string());
        row::sql::bind_blob(*stmt, 2, p.text_hash);
        stmt->bind(3, fingerprint);
        if (!stmt->run()) return index_failed();
      }
      return {};
    }();
  });
}

Result<std::size_t> failed_knowledge_embedding_count(Vault& vault, std::string_view fingerprint) {
  if (fingerprint.size() != 64) return index_failed();
  return vault.with_connection([&](Connection& db) -> Result<std::size_t> {
    auto stmt = db.prepare("SELECT COUNT(*) FROM knowledge_chunks k" + std::string(kActiveJoin) +
                           " WHERE k.model_fingerprint=?1 AND k.embedding_failed=1 AND " + std::string(kActiveFilter));
    if (!stmt) return index_failed();
    stmt->bind(1, fingerprint);
    auto row = stmt->next_row();
    if (!row || !*row) return index_failed();
    return static_cast<std::size_t>(stmt->integer(0));
  });
}

// Moves chunks of other models over to this fingerprint and drops their vectors, at most 256 in a
// call. Updated rows no longer match the inner SELECT, so repeated calls work through the table:
// 600 old chunks give 256, 256 and 88 ids, then an empty list. Archived sessions are included, as
// there is no test for activity.
Result<std::vector<Uuid>> retarget_knowledge(Vault& vault, std::string_view fingerprint) {
  return vault.with_write_connection([&](Connection& db) {
    return [&]() -> Result<std::vector<Uuid>> {
      if (!dk::valid_fingerprint(fingerprint)) return index_failed();
      auto stmt = db.prepare(
          "UPDATE knowledge_chunks SET model_fingerprint=?1,vector=NULL,indexed_at=NULL,embedding_failed=0 "
          "WHERE rowid IN (SELECT rowid FROM knowledge_chunks WHERE model_fingerprint!=?1 ORDER BY rowid LIMIT ?2) "
          "RETURNING id");
      if (!stmt) return index_failed();
      stmt->bind(1, fingerprint).bind(2, std::int64_t{256});
      std::vector<Uuid> out;
      while (true) {
        auto row = stmt->next_row();
        if (!row) return index_failed();
        if (!*row) break;
        out.push_back(TRY(parse_id(stmt->text(0))));
      }
      return out;
    }();
  });
}

// The reload reads every stored chunk, a read that grows with the caseload: it takes a range of
// row ids at a time, each range under the connection on its own, so a workspace's open and the
// page's first reads go beside it rather than after it. A chunk that changes between two ranges is
// of a session or client the service is told of, which drops this reload for another, and every
// hit of a search is checked against the stored chunks.
Result<std::vector<dk::QuantizedEntry>> quantized_knowledge_index_entries(Vault& vault, std::string_view fingerprint) {
  if (fingerprint.size() != 64) return index_failed();
  // The upper bound is fixed before the first range, so chunks added during the reload cannot keep
  // the loop going. An empty table gives 0 and the loop never runs.
  const std::int64_t last = TRY(vault.with_connection([](Connection& db) -> Result<std::int64_t> {
    auto stmt = TRY(db.prepare_or_error("SELECT coalesce(max(rowid), 0) FROM knowledge_chunks"));
    if (!TRY(stmt.next_row())) return index_failed();
    return stmt.integer(0);
  }));
  // Chunks first, by their row ids; each of their sessions and clients is found by its key.
  const std::string sql = "SELECT " + std::string(kIndexColumns) +
                          " FROM knowledge_chunks k CROSS JOIN sessions s ON s.id=k.session_id CROSS JOIN clients c "
                          "ON c.id=s.client_id WHERE k.rowid>?2 AND k.rowid<=?3 AND k.model_fingerprint=?1 AND "
                          "k.vector IS NOT NULL AND " +
                          std::string(kActiveFilter) + " AND " + std::string(kNotQueued) + " ORDER BY k.rowid";
  std::vector<dk::QuantizedEntry> out;
  // Each range leaves out its lower bound and includes its upper one, so no row is read twice.
  // With a range of R rows and a last id of 2R+1, it reads 1 to R, R+1 to 2R, then from 2R+1 on.
  // Gaps left by deleted rows only make a range shorter.
  for (std::int64_t after = 0; after < last; after += kReloadRowRange) {
    TRY_VOID(vault.with_connection([&](Connection& db) -> Status {
      // SQLite does not reorder tables around CROSS JOIN, so the row-id range on knowledge_chunks
      // drives the query and each turn on the connection stays bounded.
      auto stmt = db.prepare(sql);
      if (!stmt) return index_failed();
      stmt->bind(1, fingerprint).bind(2, after).bind(3, after + kReloadRowRange);
      while (true) {
        auto row = stmt->next_row();
        if (!row) return index_failed();
        if (!*row) return {};
        auto entry = read_index_entry(*stmt);
        if (!entry) return index_failed();
        // Quantized as it is read, so the full vectors of the whole table are never held together.
        out.push_back(dk::QuantizedEntry::from(std::move(*entry)));
      }
    }));
  }
  return out;
}

// Narrows search hits to the chunks that still exist, have a vector for this model and belong to
// an active session that is not queued. The query sets no order and returns a repeated id once, so
// callers must treat the result as a set and not as a ranking.
Result<std::vector<Uuid>> usable_knowledge_ids(Vault& vault, std::string_view fingerprint,
                                               const std::vector<Uuid>& ids) {
  if (ids.size() > 100) return index_failed();
  if (ids.empty()) return std::vector<Uuid>{};
  const std::string json = ids_json(ids);
  return vault.with_connection([&](Connection& db) -> Result<std::vector<Uuid>> {
    auto stmt = TRY(db.prepare_or_error("SELECT k.id FROM knowledge_chunks k" + std::string(kActiveJoin) +
                                        " WHERE k.id IN (SELECT value FROM json_each(?1)) AND k.model_fingerprint=?2 "
                                        "AND k.vector IS NOT NULL AND " +
                                        std::string(kActiveFilter) + " AND " + std::string(kNotQueued)));
    stmt.bind(1, json).bind(2, fingerprint);
    std::vector<Uuid> out;
    while (TRY(stmt.next_row()))
      if (auto id = Uuid::parse(stmt.text(0))) out.push_back(*id);
    return out;
  });
}

}  // namespace talvorin::vault::knowledge
