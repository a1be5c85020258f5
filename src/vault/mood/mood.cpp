/*
 * Runs a session's mood analysis in steps and reads the stored result back. Beginning a run raises
 * the session's mood_generation, sets mood_active and hands the caller the speaker's lines with an
 * identity made of that generation and the two revisions. Persisting takes the scored moments,
 * checks that the identity still matches the session, replaces the earlier analysis and clears the
 * flag. Finishing clears the flag for a run that stored nothing. Reading rebuilds the view from
 * the stored moments and marks it stale when the transcript, the speakers or the policy have moved
 * on.
 */
#include "vault/mood/mood.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/base/try.hpp"
#include "domain/consent/consent_record.hpp"
#include "domain/identifier.hpp"
#include "domain/errors/mood_error.hpp"
#include "domain/errors/session_error.hpp"
#include "domain/mood/mood_inputs.hpp"
#include "vault/consent/consent.hpp"
#include "vault/row/row_read.hpp"
#include "vault/row/sql_values.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/sessions/transcript_read.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"
#include "vault/voice/voice_attribution.hpp"
#include "vault/write_locks.hpp"

namespace talvorin::vault::mood {
namespace dm = domain::mood;
namespace ds = domain::session;
namespace {

WorkspaceError mood_cancelled() { return domain::to_workspace_error(domain::MoodError::Cancelled); }

// Checked both at the start and again before storing, because consent can change while a run is
// being scored.
Status require_consent(Connection& db, std::string_view session_id) {
  return consent::runtime::require_scope_for_id(db, session_id,
                                                domain::consent::ConsentScope::TranscriptionAndAnalysis);
}

// An empty string finds no character either, so it counts as blank too.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

// Keeps the transcript's order. Finding no words is an error, so a run that begins has at least
// one line to score.
Result<std::vector<ds::TranscriptLineRecord>> speaker_lines(Connection& db, const std::string& session_id,
                                                            const std::string& speaker_id) {
  auto transcript = TRY(sessions::query_transcript_inner(db, session_id));
  std::vector<ds::TranscriptLineRecord> kept;
  for (auto& line : transcript.lines) {
    if (line.speaker == speaker_id && !blank(line.text)) kept.push_back(std::move(line));
  }
  if (kept.empty()) return domain::fail(domain::MoodError::SpeakerHasNoWords);
  return kept;
}

// The checks come before the only write, so a refused start leaves the generation and the flag as
// they were.
Result<MoodRun> begin_in(Connection& db, const dm::ValidatedMoodStart& input) {
  TRY_VOID(require_consent(db, input.session_id));
  const auto session = TRY(sessions::query_single_session(db, input.session_id));
  TRY_VOID(voice::attribution::require_client_track(db, input.session_id, input.speaker_id));
  TRY_VOID(session.require_stable_transcript());
  if (session.archived) return domain::fail(domain::SessionError::ArchivedBeforeMood);
  if (!session.transcript_ready) {
    return domain::fail(domain::MoodError::NeedsTranscript);
  }
  std::int64_t generation = 0;
  {
    auto stmt = TRY(db.prepare_or_error("SELECT mood_generation, mood_active FROM sessions WHERE id = ?1"));
    stmt.bind(1, input.session_id);
    // The session was already read above, so a missing row here means the database failed, not
    // that the ID is unknown.
    if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
    generation = TRY(row::integer(stmt, 0));
    // One run per session: a second start is refused until persist_mood_analysis or
    // finish_mood_run clears the flag.
    if (TRY(row::boolean(stmt, 1))) {
      return domain::fail(domain::MoodError::AlreadyRunning);
    }
  }
  const bool known = std::ranges::any_of(session.speakers, [&](const auto& s) { return s.id == input.speaker_id; });
  if (!known) return domain::fail(domain::MoodError::ChooseSpeaker);
  auto lines = TRY(speaker_lines(db, input.session_id, input.speaker_id));
  // The new generation outdates earlier runs. If it was 4, this run holds 5, and a late call from
  // the run holding 4 matches nothing in run_is_current or finish_mood_run.
  auto stmt = TRY(db.prepare_or_error("UPDATE sessions SET mood_generation = ?2, mood_active = 1 WHERE id = ?1"));
  stmt.bind(1, input.session_id).bind(2, generation + 1);
  TRY_VOID(stmt.run());
  // The revisions come from the session read on this same connection, so they describe the lines
  // handed out with them.
  return MoodRun{MoodRunIdentity{input.session_id, input.speaker_id, generation + 1, session.transcript_revision,
                                 session.speaker_revision},
                 std::move(lines)};
}

// A run begun at transcript_revision 7 stops being current once an edit makes it 8, even though
// its generation still matches. EXISTS yields a row in either case, so a missing session reads as
// false and only a failed query is an error.
Result<bool> run_is_current(Connection& db, const MoodRunIdentity& run) {
  auto stmt = TRY(db.prepare_or_error(
      "SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1 AND mood_generation = ?2 AND mood_active = 1 "
      "AND transcript_revision = ?3 AND speaker_revision = ?4 AND archived_at IS NULL AND deleted_at IS NULL)"));
  stmt.bind(1, run.session_id).bind(2, run.generation).bind(3, run.transcript_revision).bind(4, run.speaker_revision);
  if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
  return stmt.integer(0) != 0;
}

Status store_analysis(Connection& db, const MoodRunIdentity& run, const std::vector<dm::MoodMoment>& moments,
                      std::string_view compute_units) {
  {
    // session_id is unique in mood_analyses, so the earlier analysis has to go before the insert.
    // Its moments go with it through the cascade, which SQLite applies only when foreign keys are
    // enabled on the connection.
    auto stmt = TRY(db.prepare_or_error("DELETE FROM mood_analyses WHERE session_id = ?1"));
    stmt.bind(1, run.session_id);
    TRY_VOID(stmt.run());
  }
  const std::string analysis_id = random_uuid_v4();
  const std::string now = now_rfc3339();
  {
    auto stmt =
        TRY(db.prepare_or_error("INSERT INTO mood_analyses (id, session_id, speaker_id, transcript_revision, "
                                "speaker_revision, model_id, model_revision, "
                                "tokenizer_revision, compute_units, policy_version, generation, created_at) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
    stmt.bind(1, analysis_id).bind(2, run.session_id).bind(3, run.speaker_id).bind(4, run.transcript_revision);
    stmt.bind(5, run.speaker_revision).bind(6, kModelId).bind(7, kModelRevision).bind(8, kTokenizerRevision);
    stmt.bind(9, compute_units).bind(10, kPolicyVersion).bind(11, run.generation).bind(12, now);
    TRY_VOID(stmt.run());
  }
  auto stmt =
      TRY(db.prepare_or_error("INSERT INTO mood_moments (analysis_id, line_id, start_sec, end_sec, probabilities) "
                              "VALUES (?1, ?2, ?3, ?4, ?5)"));
  for (const auto& moment : moments) {
    // One prepared insert serves the whole loop. SQLite rejects new bindings on a statement that
    // has been stepped but not reset, so this comes before the binds.
    row::sql::reuse(stmt);
    stmt.bind(1, analysis_id).bind(2, moment.line_id);
    row::sql::bind_real(stmt, 3, moment.start_seconds);
    row::sql::bind_real(stmt, 4, moment.end_seconds);
    row::sql::bind_blob(stmt, 5, encode_scores(moment.probabilities));
    TRY_VOID(stmt.run());
  }
  // Clearing the flag together with the stored rows ends the run, so persisting the same run again
  // finds it no longer current. The generation stays, since the next start counts on from it.
  auto update = TRY(db.prepare_or_error(
      "UPDATE sessions SET mood_active = 0, revision = revision + 1, updated_at = ?2 WHERE id = ?1"));
  update.bind(1, run.session_id).bind(2, now);
  return update.run();
}

// False means the result no longer applies and nothing was written; errors are kept for
// cancellation, missing consent and failures. On false the flag may still be set, and
// finish_mood_run is what releases it.
Result<bool> persist_in(Connection& db, const MoodRunIdentity& run, const std::vector<dm::MoodMoment>& moments,
                        const std::stop_token& cancel, std::string_view compute_units) {
  if (cancel.stop_requested()) return std::unexpected(mood_cancelled());
  // Whether the run is current comes before consent: a deleted session's consent cannot be read.
  if (!TRY(run_is_current(db, run))) return false;
  TRY_VOID(require_consent(db, run.session_id));
  if (!TRY(voice::attribution::client_track_allowed(db, run.session_id, run.speaker_id))) return false;
  const auto session = TRY(sessions::query_single_session(db, run.session_id));
  // The aggregate below is built only for its errors: the view is discarded, but moments it
  // rejects are never stored. It uses the same duration rule as read_analysis.
  const double duration = TRY(analysis_duration(db, run.session_id, session.duration_seconds));
  (void)TRY(dm::aggregate(run.speaker_id, "", false, duration, moments));
  TRY_VOID(store_analysis(db, run, moments, compute_units));
  // By now the rows are written, so a cancellation here discards them only if the write connection
  // rolls back on an error.
  if (cancel.stop_requested()) return std::unexpected(mood_cancelled());
  return true;
}

// A session without an analysis gives an empty optional, not an error.
Result<std::optional<dm::MoodAnalysisView>> read_analysis(Connection& db, const std::string& session_id) {
  const auto session = TRY(sessions::query_single_session(db, session_id));
  auto stmt = TRY(db.prepare_or_error(
      "SELECT id, speaker_id, transcript_revision, speaker_revision, created_at, policy_version FROM mood_analyses "
      "WHERE session_id = ?1"));
  stmt.bind(1, session_id);
  if (!TRY(stmt.next_row())) return std::optional<dm::MoodAnalysisView>{};
  const auto analysis_id = TRY(row::text(stmt, 0));
  const auto speaker_id = TRY(row::text(stmt, 1));
  const auto transcript_revision = TRY(row::integer(stmt, 2));
  const auto speaker_revision = TRY(row::integer(stmt, 3));
  const auto created_at = TRY(row::text(stmt, 4));
  const auto policy_version = TRY(row::unsigned32(stmt, 5));
  auto moments = TRY(load_moments(db, analysis_id));
  const double duration = TRY(analysis_duration(db, session_id, session.duration_seconds));
  // A stale analysis is still returned, only marked. One stored at transcript_revision 3 turns
  // stale when the session reaches 4, and a change of kPolicyVersion does the same to analyses
  // stored under another value.
  const bool stale = transcript_revision != session.transcript_revision ||
                     speaker_revision != session.speaker_revision || policy_version != kPolicyVersion;
  auto view = TRY(dm::aggregate(speaker_id, created_at, stale, duration, std::move(moments)));
  // The view carries the version stored with the analysis, which can differ from the current one
  // when it is stale.
  view.policy_version = policy_version;
  return std::optional<dm::MoodAnalysisView>{std::move(view)};
}

}  // namespace

// Writes each float as four bytes, lowest first, by shifting, so the blob does not depend on the
// machine's byte order. For example 1.0 has the bits 0x3F800000 and is stored as 00 00 80 3F.
std::vector<std::uint8_t> encode_scores(const dm::Probabilities& probabilities) {
  std::vector<std::uint8_t> blob;
  blob.reserve(kScoreBytes);
  for (const float value : probabilities) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return blob;
}

// The size check comes first because the loop indexes the blob without further bounds checks.
Result<dm::Probabilities> decode_scores(std::span<const std::uint8_t> blob) {
  if (blob.size() != kScoreBytes) return domain::fail(domain::MoodError::ScoresInvalid);
  dm::Probabilities out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    // Starts from the highest byte to undo encode_scores: 00 00 80 3F builds up as 3F, 3F80,
    // 3F8000, 3F800000, which is 1.0 again.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | blob[i * 4 + static_cast<std::size_t>(b)];
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

// Takes the later of the recorded duration and the last line's end, so no line ends past it: 60
// seconds recorded with a last line ending at 62.5 gives 62.5. MAX over no lines still returns one
// row holding NULL, which counts as 0.
Result<double> analysis_duration(Connection& connection, std::string_view session_id, std::uint32_t duration_seconds) {
  auto stmt = TRY(connection.prepare_or_error("SELECT MAX(end_sec) FROM transcript_lines WHERE session_id = ?1"));
  stmt.bind(1, session_id);
  if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
  const double last_end = stmt.is_null(0) ? 0.0 : TRY(row::sql::real(stmt, 0));
  return std::max(last_end, static_cast<double>(duration_seconds));
}

// line_id breaks ties between moments that start together, so the order is the same on each read.
// One unreadable score blob fails the whole load.
Result<std::vector<dm::MoodMoment>> load_moments(Connection& connection, std::string_view analysis_id) {
  auto stmt =
      TRY(connection.prepare_or_error("SELECT line_id, start_sec, end_sec, probabilities FROM mood_moments WHERE "
                                      "analysis_id = ?1 ORDER BY start_sec, line_id"));
  stmt.bind(1, analysis_id);
  std::vector<dm::MoodMoment> moments;
  while (TRY(stmt.next_row())) {
    dm::MoodMoment moment;
    moment.line_id = TRY(row::text(stmt, 0));
    moment.start_seconds = TRY(row::sql::real(stmt, 1));
    moment.end_seconds = TRY(row::sql::real(stmt, 2));
    moment.probabilities = TRY(decode_scores(TRY(row::sql::blob(stmt, 3))));
    moments.push_back(std::move(moment));
  }
  return moments;
}

// Input is validated before the write connection is taken, so bad input never holds it.
Result<MoodRun> begin_mood_analysis(Vault& vault, const dm::StartMoodAnalysisInput& input) {
  const auto valid = TRY(input.validate());
  return vault.with_write_connection([&](Connection& db) { return begin_in(db, valid); });
}

Result<bool> persist_mood_analysis(Vault& vault, const MoodRunIdentity& run, const std::vector<dm::MoodMoment>& moments,
                                   std::stop_token cancel, std::string_view compute_units) {
  return vault.with_write_connection(
      [&](Connection& db) { return persist_in(db, run, moments, cancel, compute_units); });
}

// Matching the generation keeps an old run from clearing a newer run's flag. The revisions are
// left out on purpose of release: a run outdated by a transcript edit must still free the session.
// After a successful persist the flag is already clear, so this changes nothing and returns false.
Result<bool> finish_mood_run(Vault& vault, const MoodRunIdentity& run) {
  return with_write_locks(vault, [&](Connection& db) -> Result<bool> {
    auto stmt = TRY(db.prepare_or_error(
        "UPDATE sessions SET mood_active = 0 WHERE id = ?1 AND mood_generation = ?2 AND mood_active = 1"));
    stmt.bind(1, run.session_id).bind(2, run.generation);
    TRY_VOID(stmt.run());
    return db.changes() > 0;
  });
}

Result<std::optional<dm::MoodAnalysisView>> get_mood_analysis(Vault& vault, std::string_view session_id) {
  const auto id = TRY(domain::validate_uuid_id(session_id, "Session ID"));
  return vault.with_connection([&](Connection& db) { return read_analysis(db, id); });
}

namespace {

// The length check on probabilities must agree with kScoreBytes; if the number of scores changes
// on one side only, inserts fail. The key on analysis_id and line_id allows one moment per line,
// so a repeated line fails the store.
constexpr std::string_view kMoodTables = R"sql(
CREATE TABLE mood_analyses (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL UNIQUE REFERENCES sessions(id) ON DELETE CASCADE,
  speaker_id TEXT NOT NULL,
  transcript_revision INTEGER NOT NULL,
  speaker_revision INTEGER NOT NULL,
  model_id TEXT NOT NULL,
  model_revision TEXT NOT NULL,
  tokenizer_revision TEXT NOT NULL,
  compute_units TEXT NOT NULL,
  policy_version INTEGER NOT NULL,
  generation INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE mood_moments (
  analysis_id TEXT NOT NULL REFERENCES mood_analyses(id) ON DELETE CASCADE,
  line_id TEXT NOT NULL,
  start_sec REAL NOT NULL,
  end_sec REAL NOT NULL,
  probabilities BLOB NOT NULL CHECK(length(probabilities) = 112),
  PRIMARY KEY (analysis_id, line_id)
);
)sql";

}  // namespace

// The mood analyses and their moments; created by opening::initialize in its order.
Status initialize(Connection& connection) { return connection.exec_or_error(kMoodTables); }

}  // namespace talvorin::vault::mood
