/*
 * Searches the indexed knowledge chunks and loads the hits for display. A query is parsed against
 * the live clients into a scope, `lexical` ranks the full-text matches under that scope into at
 * most 100 chunk ids, and `search_candidates` later reads the chunks for such ids. Both steps
 * apply the same `predicate`, so a chunk whose session was archived, deleted or marked dirty in
 * between drops out quietly. A stored value that can't be read fails the whole call instead of
 * being skipped. `search_snapshot` parses and searches in two separate connection calls,
 * `assistant_search_snapshot` in one read transaction.
 */
#include "vault/search/search_store.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/base/try.hpp"
#include "domain/knowledge/knowledge_index.hpp"
#include "domain/search/search_text.hpp"
#include "domain/session/speaker_role.hpp"
#include "vault/row/row_read.hpp"
#include "vault/row/sql_values.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::search {
namespace {

using domain::Uuid;

// `predicate` names the aliases `s` and `c` from this join and `k` for the chunk, so a query that
// uses it must have all three. The client is reached through the session, not through the chunk's
// own `client_id`.
constexpr std::string_view kJoin = " JOIN sessions s ON s.id=k.session_id JOIN clients c ON c.id=s.client_id";
constexpr std::size_t kLexicalLimit = 100;
// With fewer strict hits than this, `lexical` runs the broad expression instead.
constexpr std::size_t kStrictEnough = 20;

std::unexpected<WorkspaceError> read_failed() {
  return std::unexpected(WorkspaceError::vault(std::string(kSearchReadFailed)));
}

// Every store failure on the search path reads the same to the user.
template <class T>
Result<T> mapped(Result<T> result) {
  // Validation errors keep their own message, because it tells the user what to change in the
  // query.
  if (!result && result.error().code() != core::ipc::WorkspaceErrorCode::Validation) return read_failed();
  return result;
}

// `params` holds the values in the order of the `?` marks in `sql`. Code that appends a condition
// must add its value in the same step, or the later values bind to the wrong marks.
struct Predicate {
  std::string sql;
  std::vector<std::string> params;
};

// A whole list travels as one JSON text in one `?` and is unpacked by `json_each`, so the SQL and
// the number of bound values don't grow with the list. Two kinds "recap" and "transcript" become
// `["recap","transcript"]`.
std::string json_texts(const std::vector<std::string>& texts) { return nlohmann::json(texts).dump(); }

// Builds the condition that decides which chunks may be seen. The first part holds even for an
// empty filter: session and client must be live, the chunk's copied `client_id` must still be the
// session's, and the session must not be waiting in `knowledge_dirty_sessions`. Each filter field
// then narrows it further, and an empty list means no limit, not "nothing".
Predicate predicate(const dk::KnowledgeFilter& filter) {
  Predicate p;
  p.sql =
      "s.deleted_at IS NULL AND s.archived_at IS NULL AND c.deleted_at IS NULL AND c.archived_at IS NULL"
      " AND k.client_id=s.client_id AND NOT EXISTS(SELECT 1 FROM knowledge_dirty_sessions q WHERE "
      "q.session_id=k.session_id)";
  if (!filter.client_ids.empty()) {
    std::vector<std::string> ids;
    for (const auto& id : filter.client_ids) ids.push_back(id.to_string());
    p.sql += " AND k.client_id IN (SELECT value FROM json_each(?))";
    p.params.push_back(json_texts(ids));
  }
  if (!filter.kinds.empty()) {
    std::vector<std::string> kinds;
    for (auto kind : filter.kinds) kinds.emplace_back(dk::as_str(kind));
    p.sql += " AND k.kind IN (SELECT value FROM json_each(?))";
    p.params.push_back(json_texts(kinds));
  }
  // Only the presence of a section scope counts here; its value isn't read.
  if (filter.section_scope) p.sql += " AND k.is_homework=1";
  if (filter.speaker_role) {
    p.sql += " AND k.speaker_role=?";
    p.params.emplace_back(dk::as_str(*filter.speaker_role));
  }
  if (filter.date_from) {
    p.sql += " AND k.encounter_date>=?";
    p.params.push_back(dk::format_date(*filter.date_from));
  }
  // The end date is left out of the range: from 1 March to 1 April takes in 31 March but not 1
  // April.
  if (filter.date_to) {
    p.sql += " AND k.encounter_date<?";
    p.params.push_back(dk::format_date(*filter.date_to));
  }
  return p;
}

Result<std::vector<Uuid>> run_ids(Connection& db, const std::string& sql, const std::vector<std::string>& params) {
  auto stmt = db.prepare(sql);
  if (!stmt) return read_failed();
  for (std::size_t i = 0; i < params.size(); ++i) stmt->bind(static_cast<int>(i + 1), params[i]);
  std::vector<Uuid> out;
  while (true) {
    auto row = stmt->next_row();
    if (!row) return read_failed();
    if (!*row) break;
    auto id = Uuid::parse(stmt->text(0));
    // One id that doesn't parse, or is nil, fails the whole list, so callers never get a shortened
    // result without knowing.
    if (!id || id->is_nil()) return read_failed();
    out.push_back(*id);
  }
  return out;
}

// `name` and `role` stay empty when the line's speaker has no live `session_speakers` row.
// `clinician` is true when the speaker is the session's `self_speaker_id`.
struct Attribution {
  double start = 0;
  std::optional<std::string> name;
  std::optional<std::string> role;
  bool clinician = false;
};
using AttributionMap = std::map<std::pair<std::string, std::string>, Attribution>;

// Looks up start time and speaker for many (session, line) pairs in one query. A live correction's
// speaker takes the place of the line's own. A pair with no transcript line is simply absent from
// the map, and `transcript_position` turns that into an error.
Result<AttributionMap> transcript_attribution(Connection& db,
                                              const std::vector<std::pair<std::string, std::string>>& keys) {
  if (keys.size() > 12800) return read_failed();
  nlohmann::json pairs = nlohmann::json::array();
  for (const auto& [session, line] : keys) pairs.push_back({session, line});
  // The LEFT JOINs keep lines that have no correction or no speaker row. The outer COALESCE turns
  // the comparison into 0 when either side is NULL, so a session without a `self_speaker_id` has
  // no clinician line.
  auto stmt = db.prepare(
      "SELECT l.session_id,l.line_id,l.start_sec,COALESCE(x.speaker_id,l.speaker_id) AS actor,p.name,p.role,"
      "COALESCE(p.speaker_id=s.self_speaker_id,0)\n"
      "         FROM transcript_lines l\n"
      "         JOIN json_each(?) requested ON json_extract(requested.value,'$[0]')=l.session_id AND "
      "json_extract(requested.value,'$[1]')=l.line_id\n"
      "         JOIN sessions s ON s.id=l.session_id\n"
      "         LEFT JOIN transcript_corrections x ON x.session_id=l.session_id AND x.line_id=l.line_id AND "
      "x.deleted_at IS NULL\n"
      "         LEFT JOIN session_speakers p ON p.session_id=l.session_id AND "
      "p.speaker_id=COALESCE(x.speaker_id,l.speaker_id) AND p.deleted_at IS NULL");
  if (!stmt) return read_failed();
  stmt->bind(1, pairs.dump());
  AttributionMap out;
  while (true) {
    auto row = stmt->next_row();
    if (!row) return read_failed();
    if (!*row) break;
    auto start = row::sql::real(*stmt, 2);
    auto name = row::optional_text(*stmt, 4);
    auto role = row::optional_text(*stmt, 5);
    if (!start || !name || !role) return read_failed();
    out[{stmt->text(0), stmt->text(1)}] = {*start, *name, *role, stmt->integer(6) != 0};
  }
  return out;
}

// Takes the position from the first line but checks them all: each must be in the map, with a
// readable role and a finite start of zero or more. For lines starting at 12.5 and 15.0 the result
// is 12.5 with the first line's speaker name.
Result<TranscriptPosition> transcript_position(const AttributionMap& attribution, const Uuid& session,
                                               const std::vector<std::string>& line_ids,
                                               dk::KnowledgeSpeakerRole role) {
  if (line_ids.empty() || attribution.empty()) return read_failed();
  std::optional<TranscriptPosition> first;
  const std::string session_text = session.to_string();
  for (const auto& line : line_ids) {
    auto found = attribution.find({session_text, line});
    if (found == attribution.end()) return read_failed();
    const Attribution& a = found->second;
    // A line without a stored role stays Unknown and so fits only a chunk that was itself indexed
    // as unknown.
    dk::KnowledgeSpeakerRole line_role = dk::KnowledgeSpeakerRole::Unknown;
    if (a.role) {
      auto stored = domain::session::parse_stored_role(*a.role);
      if (!stored) return read_failed();
      // The clinician flag wins over the stored role: a self speaker saved as Client still counts
      // as Therapist.
      if (a.clinician || *stored == domain::session::SpeakerRole::Therapist) {
        line_role = dk::KnowledgeSpeakerRole::Therapist;
      } else if (*stored == domain::session::SpeakerRole::Client) {
        line_role = dk::KnowledgeSpeakerRole::Client;
      } else if (*stored == domain::session::SpeakerRole::Other) {
        line_role = dk::KnowledgeSpeakerRole::Other;
      }
    }
    if (!std::isfinite(a.start) || a.start < 0) return read_failed();
    if (!first) {
      // The chunk carries the role it was indexed with. If the first line's speaker now has
      // another role, the chunk no longer describes the transcript and the read fails.
      if (line_role != role) return read_failed();
      first = TranscriptPosition{a.name, a.start};
    }
  }
  return *first;
}

// The column numbers follow the SELECT in `candidates_in`, so a column added or moved there must
// be changed here too.
Result<SearchCandidate> read_candidate(const Statement& stmt) {
  auto uuid = [&](int col) -> std::optional<Uuid> {
    auto id = Uuid::parse(stmt.text(col));
    if (!id || id->is_nil()) return std::nullopt;
    return id;
  };
  SearchCandidate c;
  auto id = uuid(0), session = uuid(1), client = uuid(2);
  auto kind = dk::kind_from(stmt.text(3));
  auto role = dk::speaker_role_from(stmt.text(4));
  auto date = dk::parse_date(stmt.text(5));
  auto source = dk::source_from_json(stmt.text(13));
  auto hash = row::sql::blob(stmt, 12);
  auto format = row::optional_text(stmt, 6);
  auto section = row::optional_text(stmt, 7);
  auto prefix = row::optional_text(stmt, 11);
  // The hash length has to be checked before the copy below, because `std::copy` takes its length
  // from the source and `text_hash` has to have room for it.
  if (!id || !session || !client || !kind || !role || !date || !source || !hash || hash->size() != 32 || !format ||
      !section || !prefix)
    return read_failed();
  c.chunk.id = *id;
  c.chunk.session_id = *session;
  c.chunk.client_id = *client;
  c.chunk.kind = *kind;
  c.chunk.speaker_role = *role;
  c.chunk.encounter_date = *date;
  c.chunk.format_id = std::move(*format);
  c.chunk.section_key = std::move(*section);
  c.chunk.finalised = stmt.integer(8) != 0;
  c.chunk.is_homework = stmt.integer(9) != 0;
  c.chunk.text = stmt.text(10);
  c.chunk.context_prefix = std::move(*prefix);
  std::copy(hash->begin(), hash->end(), c.chunk.text_hash.begin());
  c.chunk.source = std::move(*source);
  c.client_name = stmt.text(14);
  c.session_title = stmt.text(15);
  // Runs last, since it judges the chunk as a whole and needs its fields filled in.
  if (!c.chunk.validate()) return read_failed();
  return c;
}

// Returns the chunks in the order of `ids`, which carries the ranking. Ids that are gone or no
// longer pass the predicate are left out without an error, so the result can be shorter than the
// request.
Result<std::vector<SearchCandidate>> candidates_in(Connection& db, const std::vector<Uuid>& ids,
                                                   const dsr::SearchScope& scope) {
  // Matches `kLexicalLimit`, so a full result of `lexical` still fits.
  if (ids.size() > 100) return read_failed();
  if (ids.empty()) return std::vector<SearchCandidate>{};
  auto p = predicate(scope.filter());
  std::vector<std::string> id_texts;
  for (const auto& id : ids) id_texts.push_back(id.to_string());
  // The id condition is appended after the filter's, and its value is pushed after theirs, which
  // keeps marks and values in step.
  p.sql += " AND k.id IN (SELECT value FROM json_each(?))";
  p.params.push_back(json_texts(id_texts));
  auto stmt = db.prepare(
      "SELECT k.id,k.session_id,k.client_id,k.kind,k.speaker_role,k.encounter_date,k.format_id,k.section_key,"
      "k.finalised,k.is_homework,k.text,k.context_prefix,k.text_hash,k.source_ref,c.name AS client_name,"
      "s.session_type AS session_title FROM knowledge_chunks k" +
      std::string(kJoin) + " WHERE " + p.sql);
  if (!stmt) return read_failed();
  for (std::size_t i = 0; i < p.params.size(); ++i) stmt->bind(static_cast<int>(i + 1), p.params[i]);
  // The rows come back in no promised order, so they are collected by id and put in order
  // afterwards.
  std::map<std::array<std::uint8_t, 16>, SearchCandidate> found;
  while (true) {
    auto row = stmt->next_row();
    if (!row) return read_failed();
    if (!*row) break;
    auto candidate = TRY(read_candidate(*stmt));
    found.emplace(candidate.chunk.id.bytes, std::move(candidate));
  }
  // Lines of all transcript chunks are gathered first, so their speakers are read with one query
  // instead of one per chunk.
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& [_, c] : found)
    if (const auto* t = std::get_if<dk::TranscriptSource>(&c.chunk.source))
      for (const auto& line : t->line_ids) keys.emplace_back(c.chunk.session_id.to_string(), line);
  AttributionMap attribution;
  if (!keys.empty()) attribution = TRY(transcript_attribution(db, keys));
  std::vector<SearchCandidate> out;
  for (const auto& id : ids) {
    auto it = found.find(id.bytes);
    if (it == found.end()) continue;
    SearchCandidate c = std::move(it->second);
    // The entry is erased once moved out, so an id that appears twice in `ids` yields one
    // candidate and not a second, emptied one.
    found.erase(it);
    if (const auto* t = std::get_if<dk::TranscriptSource>(&c.chunk.source))
      c.position = TRY(transcript_position(attribution, c.chunk.session_id, t->line_ids, c.chunk.speaker_role));
    out.push_back(std::move(c));
  }
  return out;
}

// Archived and deleted clients aren't offered to the parser, so a query can't resolve to them. A
// query the parser rejects comes back as a validation error with its message, while a scope that
// can't be built counts as a read failure.
Result<ParsedSearch> parse_in(Connection& db, std::string_view query, dk::Date today,
                              const dsr::SearchIgnoredFilters& ignored) {
  std::vector<dsr::KnownSearchClient> clients;
  {
    auto stmt = db.prepare("SELECT id,name FROM clients WHERE archived_at IS NULL AND deleted_at IS NULL ORDER BY id");
    if (!stmt) return read_failed();
    while (true) {
      auto row = stmt->next_row();
      if (!row) return read_failed();
      if (!*row) break;
      auto id = Uuid::parse(stmt->text(0));
      if (!id) return read_failed();
      clients.emplace_back(*id, stmt->text(1));
    }
  }
  auto parsed = dsr::parse_search_query_with_ignored(query, today, clients, ignored);
  if (!parsed) return std::unexpected(WorkspaceError::validation(std::string(dsr::message(parsed.error()))));
  // Built before `*parsed` is moved into the result, as it reads from it.
  auto scope = dsr::SearchScope::from_parsed(*parsed);
  if (!scope) return read_failed();
  return ParsedSearch{std::move(*parsed), std::move(*scope)};
}

// Scoring every match reads only the full-text index; reading a chunk row (and its session)
// is what costs, at a page each. So the matches are scored first and the predicate is checked
// on the best ones only, in growing batches that each end on a whole group of equal scores.
// The hits are those of joining every match and ordering by (score, chunk id).
struct Scored {
  std::int64_t rowid = 0;
  double score = 0;
};

// Every match with its score (lower is better), best first.
Result<std::vector<Scored>> scored_matches(Connection& db, const std::string& expression) {
  // `bm25` gives better matches lower numbers, so a score of -7.2 ranks ahead of -3.1.
  auto stmt = db.prepare("SELECT rowid,bm25(knowledge_fts) FROM knowledge_fts WHERE knowledge_fts MATCH ?");
  if (!stmt) return read_failed();
  stmt->bind(1, expression);
  std::vector<Scored> out;
  while (true) {
    auto row = stmt->next_row();
    if (!row) return read_failed();
    if (!*row) break;
    auto score = row::sql::real(*stmt, 1);
    // A NaN would also break the ordering `std::sort` relies on.
    if (!score || !std::isfinite(*score)) return read_failed();
    out.push_back({stmt->integer(0), *score});
  }
  // Equal scores are left in no fixed order here; `ranked_matches` settles them by chunk id.
  std::sort(out.begin(), out.end(), [](const Scored& a, const Scored& b) { return a.score < b.score; });
  return out;
}

struct Hit {
  double score = 0;
  std::string id;
};

// The given matches that the predicate keeps, with their chunk ids.
Status keep_matches(Connection& db, const Predicate& p, std::span<const Scored> matches, std::vector<Hit>& kept) {
  // The join may return rows in another order than `matches`, so each score is found again by
  // rowid.
  std::unordered_map<std::int64_t, double> score_of;
  nlohmann::json rowids = nlohmann::json::array();
  for (const auto& m : matches) {
    score_of.emplace(m.rowid, m.score);
    rowids.push_back(m.rowid);
  }
  // Rowid lookups only: an index on a filter column would walk chunks that did not match.
  auto stmt = db.prepare("SELECT k.rowid,k.id FROM knowledge_chunks k NOT INDEXED" + std::string(kJoin) +
                         " WHERE k.rowid IN (SELECT value FROM json_each(?)) AND " + p.sql);
  if (!stmt) return read_failed();
  stmt->bind(1, rowids.dump());
  // Slot 1 holds the rowid list, so the predicate's first value goes to slot 2.
  for (std::size_t i = 0; i < p.params.size(); ++i) stmt->bind(static_cast<int>(i + 2), p.params[i]);
  while (true) {
    auto row = stmt->next_row();
    if (!row) return read_failed();
    if (!*row) break;
    auto found = score_of.find(stmt->integer(0));
    // The query asks only for rowids from the list, so another one means the read can't be relied
    // on.
    if (found == score_of.end()) return read_failed();
    kept.push_back({found->second, stmt->text(1)});
  }
  return {};
}

// The chunks of the filter's clients, read from the filter index alone. A client filter keeps
// few matches; the others are dropped before any chunk row is read.
Result<std::unordered_set<std::int64_t>> client_rows(Connection& db, const dk::KnowledgeFilter& filter) {
  std::vector<std::string> ids;
  for (const auto& id : filter.client_ids) ids.push_back(id.to_string());
  // INDEXED BY makes the prepare fail if `knowledge_chunks_filters` is missing or can't serve the
  // query, so dropping or renaming that index breaks every text search with a client filter that
  // has matches.
  auto stmt = db.prepare(
      "SELECT rowid FROM knowledge_chunks INDEXED BY knowledge_chunks_filters WHERE client_id IN (SELECT value FROM "
      "json_each(?))");
  if (!stmt) return read_failed();
  stmt->bind(1, json_texts(ids));
  std::unordered_set<std::int64_t> out;
  while (true) {
    auto row = stmt->next_row();
    if (!row) return read_failed();
    if (!*row) break;
    out.insert(stmt->integer(0));
  }
  return out;
}

// The best 100 matches under the filter, ties by chunk id (byte order, as SQL compares).
// Every match left unchecked scores worse than every checked one, so once 100 are kept no
// later match can enter the result.
Result<std::vector<Uuid>> ranked_matches(Connection& db, const dk::KnowledgeFilter& filter, const Predicate& p,
                                         const std::string& expression) {
  auto matches = TRY(scored_matches(db, expression));
  // This only thins the list. The predicate still tests the client, so the result is the same
  // without it.
  if (!filter.client_ids.empty() && !matches.empty()) {
    const auto chosen = TRY(client_rows(db, filter));
    std::erase_if(matches, [&](const Scored& m) { return !chosen.contains(m.rowid); });
  }
  std::vector<Hit> kept;
  // Batches start at 125, a quarter over the limit to allow for matches the predicate drops, and
  // double each time. With 1000 matches, distinct scores and too few kept, the ranges are 0 to
  // 125, 125 to 375 and 375 to 875.
  std::size_t from = 0, batch = kLexicalLimit + kLexicalLimit / 4;
  while (from < matches.size() && kept.size() < kLexicalLimit) {
    // The end moves on while the next score equals the last one taken: if matches 125 and 126 tie,
    // both are checked. Otherwise an unchecked match could tie with a kept one and be lost
    // although its chunk id sorts first.
    std::size_t to = std::min(matches.size(), from + batch);
    while (to < matches.size() && matches[to].score == matches[to - 1].score) ++to;
    TRY_VOID(keep_matches(db, p, std::span(matches).subspan(from, to - from), kept));
    from = to;
    batch *= 2;
  }
  // Must come before the cut to 100: the last batch can push `kept` over the limit, and within a
  // batch the hits stand in the order SQL returned them.
  std::sort(kept.begin(), kept.end(),
            [](const Hit& a, const Hit& b) { return a.score != b.score ? a.score < b.score : a.id < b.id; });
  std::vector<Uuid> out;
  for (std::size_t i = 0; i < std::min(kept.size(), kLexicalLimit); ++i) {
    auto id = Uuid::parse(kept[i].id);
    if (!id || id->is_nil()) return read_failed();
    out.push_back(*id);
  }
  return out;
}

}  // namespace

// The personal strings are handed to `dk::wipe` here because the members' own destructors, which
// free the memory, run after this body.
SearchCandidate::~SearchCandidate() {
  dk::wipe(client_name);
  dk::wipe(session_title);
  if (position && position->speaker_name) dk::wipe(*position->speaker_name);
}

// Text leads to ranked matches, filters alone to the newest chunks by encounter date, and neither
// to an empty result.
Result<std::vector<Uuid>> lexical(Connection& db, std::string_view free_text, const dk::KnowledgeFilter& filter,
                                  bool has_filters) {
  auto expressions = dsr::fts_expressions(free_text);
  // Without this return a blank query would fall through to the branch below and list the newest
  // 100 chunks.
  if (!expressions && !has_filters) return std::vector<Uuid>{};
  auto p = predicate(filter);
  if (!expressions)
    return run_ids(db,
                   "SELECT k.id FROM knowledge_chunks k" + std::string(kJoin) + " WHERE " + p.sql +
                       " ORDER BY k.encounter_date DESC,k.id LIMIT " + std::to_string(kLexicalLimit),
                   p.params);
  auto strict = TRY(ranked_matches(db, filter, p, expressions->strict));
  // The broad result replaces the strict one and isn't merged with it: 20 strict hits are returned
  // as they are, while with 19 the whole list comes from the broad expression.
  if (strict.size() >= kStrictEnough) return strict;
  return ranked_matches(db, filter, p, expressions->broad);
}

Result<ParsedSearch> parse_search(Vault& vault, std::string_view query, dk::Date today,
                                  const dsr::SearchIgnoredFilters& ignored) {
  return vault.with_connection([&](Connection& db) { return parse_in(db, query, today, ignored); });
}

Result<std::vector<Uuid>> search_lexical(Vault& vault, const ParsedSearch& parsed) {
  const auto& scope = parsed.scope;
  // Tells `lexical` whether a query without free text still asks for something, such as one
  // client's chunks. A new filter field in the scope has to be added here and in
  // `assistant_search_snapshot`, or a query using it alone finds nothing.
  const bool has_filters = !scope.client_ids.empty() || !scope.kinds.empty() || scope.date_from || scope.date_to ||
                           scope.speaker_role || scope.section_scope;
  return vault.with_connection(
      [&](Connection& db) { return lexical(db, parsed.query.free_text, scope.filter(), has_filters); });
}

Result<SearchSnapshot> search_snapshot(Vault& vault, std::string_view query, dk::Date today,
                                       const dsr::SearchIgnoredFilters& ignored) {
  auto parsed = TRY(parse_search(vault, query, today, ignored));
  auto hits = TRY(search_lexical(vault, parsed));
  // Query and scope are moved out only now, after `search_lexical` has read them.
  return SearchSnapshot{std::move(parsed.query), std::move(parsed.scope), std::move(hits)};
}

// Works like `search_snapshot` but narrows the parsed query by `constraints` before searching;
// constraints that don't fit the query end in a validation error.
Result<SearchSnapshot> assistant_search_snapshot(Vault& vault, std::string_view query, dk::Date today,
                                                 const dsr::SearchConstraints& constraints,
                                                 const dsr::SearchIgnoredFilters& ignored) {
  return vault.with_connection([&](Connection& db) -> Result<SearchSnapshot> {
    const auto unsaved = [] {
      return std::unexpected(WorkspaceError::vault("Talvorin couldn't read or save your data. Try again."));
    };
    // One read transaction: the client list, the parse and the hits see the same records.
    if (db.exec("BEGIN DEFERRED") != SQLITE_OK) return unsaved();
    // The work sits in its own lambda so that a TRY inside returns only from there. In the outer
    // one it would skip the rollback below and leave the transaction open on the connection.
    auto snapshot = [&]() -> Result<SearchSnapshot> {
      auto parsed = TRY(parse_in(db, query, today, ignored));
      if (!constraints.apply(parsed.query))
        return std::unexpected(WorkspaceError::validation(std::string(kIncompatibleFilters)));
      // The scope made by `parse_in` dates from before the constraints were applied, so it is
      // built anew from the narrowed query.
      auto scope = dsr::SearchScope::from_parsed(parsed.query);
      if (!scope) return read_failed();
      const bool has_filters = !scope->client_ids.empty() || !scope->kinds.empty() || scope->date_from ||
                               scope->date_to || scope->speaker_role || scope->section_scope;
      auto hits = TRY(mapped(lexical(db, parsed.query.free_text, scope->filter(), has_filters)));
      return SearchSnapshot{std::move(parsed.query), std::move(*scope), std::move(hits)};
    }();
    // Reached by validation errors as well as failed reads; both have to end the transaction
    // before the error goes back.
    if (!snapshot) {
      db.rollback_if_open();
      return std::unexpected(snapshot.error());
    }
    if (db.exec("COMMIT") != SQLITE_OK) {
      // A failed COMMIT can leave the transaction open, so it is rolled back, and the hits already
      // read are dropped in favour of the error.
      db.rollback_if_open();
      return unsaved();
    }
    return snapshot;
  });
}

Result<std::vector<SearchCandidate>> search_candidates(Vault& vault, const std::vector<Uuid>& ids,
                                                       const dsr::SearchScope& scope) {
  // Answers an empty list without asking the vault for a connection.
  if (ids.empty()) return std::vector<SearchCandidate>{};
  return vault.with_connection([&](Connection& db) { return mapped(candidates_in(db, ids, scope)); });
}

}  // namespace talvorin::vault::search
