/*
 * Turns one transcription run's words and speaker turns into the session's stored transcript, or
 * drops them when the run no longer owns the session. `persist_transcript` checks the words,
 * attributes speakers, then loops: preparation reads the session under the connection lock and
 * builds the new version, and the commit step repeats the ownership check under the write locks
 * before replacing the rows. The two halves are tied by the session's `revision`; if it moved in
 * between, nothing is written and preparation runs again on fresh data. A Live result can create
 * the first transcript, while a Full result can also replace one and carry edits over.
 */
#include "vault/sessions/transcript_commit.hpp"

#include <variant>

#include "core/base/try.hpp"
#include "domain/consent/consent_record.hpp"
#include "domain/errors/recording_error.hpp"
#include "domain/session/capture_mode.hpp"
#include "domain/session/session_lifecycle.hpp"
#include "domain/transcript/refinement_merge.hpp"
#include "domain/errors/transcript_error.hpp"
#include "vault/consent/consent.hpp"
#include "vault/row/row_read.hpp"
#include "vault/row/sql_values.hpp"
#include "vault/run_guards.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/sessions/transcript_read.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"
#include "vault/workspace/settings.hpp"
#include "vault/write_locks.hpp"

namespace talvorin::vault::sessions {
namespace ds = domain::session;
namespace da = domain::transcript::attribution;
namespace refinement = domain::transcript::refinement;
namespace {

using Clock = std::chrono::steady_clock;

// The run has lost its claim: the session is gone, has another generation or is no longer
// transcribing, or a Live result found a transcript already stored. This is an outcome and not an
// error, so the caller gets a successful result without a session.
struct NotCurrent {};
// The session row changed after preparation read it, so the prepared version may rest on old
// edits. `persist_transcript` answers this by preparing again.
struct RevisionMoved {};

struct PreparedCommit {
  da::AttributedVersion version;
  // The `sessions.revision` seen by preparation. The commit goes ahead when the row still holds
  // this exact value.
  std::int64_t expected_session_revision = 0;
  // Counts the transcript's versions, separately from the session revision: 1 for a first
  // transcript, the previous value plus one for a refinement.
  std::int64_t transcript_revision = 0;
  // True for a refinement, where the speaker and correction rows must survive `delete_previous`
  // because the merged version builds on them.
  bool keep_edits = false;
};

// What preparation read under the connection lock; the merge runs after the lock is gone.
struct FreshRead {
  std::int64_t session_revision = 0;
};
struct RefineRead {
  std::int64_t session_revision = 0;
  refinement::PreviousTranscript previous;
};
using PreparationRead = std::variant<NotCurrent, FreshRead, RefineRead>;

// A word replaced from the vocabulary must carry a valid vocabulary entry and no confidence, since
// a score would belong to the recognised word and not to its replacement. The first bad word fails
// the whole payload, before any attribution or database write.
Status check_words(const std::vector<da::RawWord>& words) {
  for (const auto& word : words) {
    if (!word.vocabulary) continue;
    TRY_VOID(domain::vocabulary::validate(*word.vocabulary));
    if (word.confidence) {
      return domain::fail(domain::TranscriptError::ReplacementKeepsConfidence);
    }
  }
  return {};
}

// Upper bound on speakers for attribution, from the workspace's session defaults. A failed
// settings read gives the same nullopt as Auto, so it leaves attribution unlimited and does not
// stop the transcript from being saved.
std::optional<std::uint32_t> channel_limit(Vault& vault) {
  const auto settings = workspace::read_settings(vault);
  if (!settings) return std::nullopt;
  switch (settings->session_defaults.speakers) {
    case domain::workspace::ExpectedSpeakers::Two:
      return 2;
    case domain::workspace::ExpectedSpeakers::Three:
      return 3;
    case domain::workspace::ExpectedSpeakers::Auto:
      return std::nullopt;
  }
  return std::nullopt;
}

Result<bool> transcript_exists(Connection& db, std::string_view session_id) {
  return exists_for(db, "SELECT EXISTS(SELECT 1 FROM transcripts WHERE session_id=?1 AND deleted_at IS NULL)",
                    session_id);
}

// No `deleted_at` filter here: ids of soft-deleted speakers are included as well. They still
// occupy their key, so a new speaker given such an id would be skipped by the conflict clause in
// `insert_speakers`.
Result<std::set<std::string>> stored_speaker_ids(Connection& db, std::string_view session_id) {
  auto stmt = TRY(db.prepare_or_error("SELECT speaker_id FROM session_speakers WHERE session_id=?1"));
  stmt.bind(1, session_id);
  std::set<std::string> ids;
  while (TRY(stmt.next_row())) ids.insert(TRY(row::text(stmt, 0)));
  return ids;
}

// Decides between the three preparation outcomes and gathers what a merge needs. All reads happen
// in one `with_connection` call, so the returned revision describes the same state as the
// speakers, lines, turns and channels beside it.
Result<PreparationRead> read_for_preparation(Connection& db, const PersistTranscriptPayload& payload,
                                             ds::TranscriptOrigin origin) {
  const auto revision = TRY(transcript_owner_revision(db, payload, origin));
  if (!revision) return NotCurrent{};
  if (!TRY(transcript_exists(db, payload.session_id))) return FreshRead{*revision};
  // A Live result never replaces a stored transcript. Without this, a late live publish could
  // overwrite an earlier version.
  if (origin == ds::TranscriptOrigin::Live) return NotCurrent{};
  RefineRead read{*revision, {}};
  read.previous.transcript = TRY(query_transcript_inner(db, payload.session_id));
  read.previous.speakers = TRY(query_single_session(db, payload.session_id)).speakers;
  read.previous.turns = TRY(query_transcript_turns(db, payload.session_id));
  read.previous.channel_map = TRY(query_transcript_channels(db, payload.session_id));
  read.previous.stored_speaker_ids = TRY(stored_speaker_ids(db, payload.session_id));
  return read;
}

// Builds the version to store without writing anything. A first transcript takes the attribution
// as it stands; a refinement merges it with the previous transcript and its edits.
Result<std::variant<NotCurrent, PreparedCommit>> prepare_transcript_commit(Vault& vault,
                                                                           const PersistTranscriptPayload& payload,
                                                                           ds::TranscriptOrigin origin,
                                                                           const da::WordAttribution& attribution) {
  auto read = TRY(vault.with_connection([&](Connection& db) { return read_for_preparation(db, payload, origin); }));
  if (std::holds_alternative<NotCurrent>(read)) return NotCurrent{};
  if (const auto* fresh = std::get_if<FreshRead>(&read)) {
    return PreparedCommit{
        da::AttributedVersion{attribution.transcript.speakers, attribution.transcript.lines, attribution.channel_map},
        fresh->session_revision, 1, false};
  }
  auto& refine = std::get<RefineRead>(read);
  // An empty result must not wipe out a transcript that exists, so it is an error here. The
  // first-transcript branch above has no such check and accepts an empty word list.
  if (payload.words.empty()) {
    return domain::fail(domain::TranscriptError::RefinementFoundNoWords);
  }
  // With a previous transcript at revision 3, the prepared one gets 4.
  return PreparedCommit{refinement::merge_refinement(refine.previous, payload.words, payload.turns, attribution),
                        refine.session_revision, refine.previous.transcript.revision + 1, true};
}

// `dump` throws on text that is not valid UTF-8, so the exception is turned into an error that
// `TRY` can pass up through the insert.
Result<std::string> serialise_marks(const std::vector<ds::TranscriptVocabularyMark>& marks) {
  try {
    return ds::marks_to_json(marks).dump();
  } catch (const nlohmann::json::exception&) {
    return domain::fail(domain::TranscriptError::AnnotationsNotSaved);
  }
}

// Clears the way for the new version. The transcript and its lines always go, soft-deleted
// transcript rows included; speakers and corrections go too unless `keep_edits` is set, so a first
// transcript starts with no leftovers from a deleted one.
Status delete_previous(Connection& db, const std::string& session_id, bool keep_edits) {
  std::vector<std::string_view> statements{"DELETE FROM transcripts WHERE session_id = ?1"};
  if (!keep_edits) statements.push_back("DELETE FROM session_speakers WHERE session_id=?1");
  statements.push_back("DELETE FROM transcript_lines WHERE session_id = ?1");
  if (!keep_edits) statements.push_back("DELETE FROM transcript_corrections WHERE session_id=?1");
  for (const auto sql : statements) {
    auto stmt = TRY(db.prepare_or_error(sql));
    stmt.bind(1, session_id);
    TRY_VOID(stmt.run());
  }
  return {};
}

Result<std::string> insert_transcript_row(Connection& db, const PersistTranscriptPayload& payload,
                                          ds::TranscriptOrigin origin, std::int64_t revision, const std::string& now) {
  // Each version gets a new id. Words, turns and channels hang on it, whereas lines, speakers and
  // corrections are keyed by the session id and outlive or get replaced across versions on their
  // own.
  const std::string id = random_uuid_v4();
  auto stmt = TRY(db.prepare_or_error(
      "INSERT INTO transcripts (id, session_id, origin, speech_engine_version, asr_model_id, asr_revision, "
      "diarizer_model_id, "
      "diarizer_revision, compute_units, attribution_policy_version, revision, created_at, updated_at, deleted_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, NULL)"));
  stmt.bind(1, id).bind(2, payload.session_id).bind(3, ds::as_str(origin)).bind(4, payload.speech_engine_version);
  stmt.bind(5, payload.asr_model_id).bind(6, payload.asr_revision).bind(7, payload.diarizer_model_id);
  stmt.bind(8, payload.diarizer_revision).bind(9, payload.compute_units);
  stmt.bind(10, std::int64_t{kAttributionPolicyVersion}).bind(11, revision).bind(12, now);
  TRY_VOID(stmt.run());
  return id;
}

// Stores the raw words in payload order with a zero-based index. Confidence and the three
// vocabulary columns are optional; the latter stay unbound, hence NULL, for an ordinary word,
// which needs `reuse` to have dropped the previous word's values.
Status insert_words(Connection& db, const std::string& transcript_id, const std::vector<da::RawWord>& words) {
  auto stmt =
      TRY(db.prepare_or_error("INSERT INTO transcript_words (transcript_id, word_index, word, start_sec, end_sec, "
                              "confidence, vocabulary_original, "
                              "vocabulary_term, vocabulary_source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& word = words[i];
    row::sql::reuse(stmt);
    stmt.bind(1, transcript_id).bind(2, static_cast<std::int64_t>(i)).bind(3, word.text);
    row::sql::bind_real(stmt, 4, word.start);
    row::sql::bind_real(stmt, 5, word.end);
    row::sql::bind_optional_real(stmt, 6, word.confidence);
    if (word.vocabulary) {
      stmt.bind(7, word.vocabulary->original)
          .bind(8, word.vocabulary->term)
          .bind(9, domain::vocabulary::kClinicianSource);
    }
    TRY_VOID(stmt.run());
  }
  return {};
}

Status insert_turns(Connection& db, const std::string& transcript_id, const std::vector<da::RawSpeakerTurn>& turns) {
  auto stmt =
      TRY(db.prepare_or_error("INSERT INTO transcript_turns (transcript_id, turn_index, channel, start_sec, end_sec) "
                              "VALUES (?1, ?2, ?3, ?4, ?5)"));
  for (std::size_t i = 0; i < turns.size(); ++i) {
    row::sql::reuse(stmt);
    stmt.bind(1, transcript_id).bind(2, static_cast<std::int64_t>(i)).bind(3, std::int64_t{turns[i].channel});
    row::sql::bind_real(stmt, 4, turns[i].start);
    row::sql::bind_real(stmt, 5, turns[i].end);
    TRY_VOID(stmt.run());
  }
  return {};
}

// Keeps the channel-to-speaker mapping of this version, which the next refinement reads back as
// `previous.channel_map`.
Status insert_channels(Connection& db, const std::string& transcript_id, const da::ChannelMap& channels) {
  auto stmt = TRY(
      db.prepare_or_error("INSERT INTO transcript_channels (transcript_id, channel, speaker_id) VALUES (?1, ?2, ?3)"));
  for (const auto& [channel, speaker_id] : channels) {
    row::sql::reuse(stmt);
    stmt.bind(1, transcript_id).bind(2, std::int64_t{channel}).bind(3, speaker_id);
    TRY_VOID(stmt.run());
  }
  return {};
}

// A speaker that is already stored keeps its row as the clinician left it.
Status insert_speakers(Connection& db, const std::string& session_id,
                       const std::vector<ds::SessionSpeakerRecord>& speakers, const std::string& now) {
  auto stmt = TRY(db.prepare_or_error(
      "INSERT INTO session_speakers (session_id, speaker_id, ordinal, name, role, color, revision, updated_at, "
      "deleted_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, NULL) ON CONFLICT (session_id, speaker_id) DO NOTHING"));
  // The ordinal is the zero-based place in the version's list, but it applies to newly inserted
  // rows; a stored speaker keeps its old ordinal even if the merged list puts it elsewhere.
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    const auto& speaker = speakers[i];
    row::sql::reuse(stmt);
    stmt.bind(1, session_id).bind(2, speaker.id).bind(3, static_cast<std::int64_t>(i)).bind(4, speaker.name);
    stmt.bind(5, ds::as_str(speaker.role)).bind(7, now);
    if (speaker.color) stmt.bind(6, std::int64_t{*speaker.color});
    TRY_VOID(stmt.run());
  }
  return {};
}

// Writes each line with its original speaker and text, and puts edits in a separate correction
// row. Both statements are prepared once and reused for the whole list.
Status insert_lines(Connection& db, const std::string& session_id, const std::vector<ds::TranscriptLineRecord>& lines,
                    const std::string& now) {
  auto line_stmt =
      TRY(db.prepare_or_error("INSERT INTO transcript_lines (session_id, line_id, ordinal, start_sec, end_sec, "
                              "speaker_id, text, vocabulary_marks) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  // Corrections survive a refinement, so a line id may already have one. The upsert then
  // overwrites it, raises its revision (2 becomes 3) and clears `deleted_at`, which revives a
  // soft-deleted correction.
  auto correction_stmt = TRY(db.prepare_or_error(
      "INSERT INTO transcript_corrections (session_id, line_id, speaker_id, text, revision, updated_at, deleted_at) "
      "VALUES (?1, ?2, ?3, ?4, 1, ?5, NULL) ON CONFLICT (session_id, line_id) DO UPDATE SET "
      "speaker_id = excluded.speaker_id, text = excluded.text, revision = transcript_corrections.revision + 1, "
      "updated_at = excluded.updated_at, deleted_at = NULL"));
  // Line ordinals start at 1, unlike the word, turn and speaker positions, which start at 0.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    const auto marks = TRY(serialise_marks(line.vocabulary_marks));
    row::sql::reuse(line_stmt);
    line_stmt.bind(1, session_id).bind(2, line.id).bind(3, static_cast<std::int64_t>(i + 1));
    row::sql::bind_real(line_stmt, 4, line.start_seconds);
    row::sql::bind_real(line_stmt, 5, line.end_seconds);
    line_stmt.bind(6, line.original_speaker).bind(7, line.original_text).bind(8, marks);
    TRY_VOID(line_stmt.run());
    // An unedited line gets no correction row. For an edited one, the part that was not corrected
    // stays unbound and is stored as NULL, so a text-only edit leaves the correction's
    // `speaker_id` empty.
    if (!line.text_corrected && !line.speaker_corrected) continue;
    row::sql::reuse(correction_stmt);
    correction_stmt.bind(1, session_id).bind(2, line.id).bind(5, now);
    if (line.speaker_corrected) correction_stmt.bind(3, line.speaker);
    if (line.text_corrected) correction_stmt.bind(4, line.text);
    TRY_VOID(correction_stmt.run());
  }
  return {};
}

// Replaces the stored version inside the transaction opened by its caller. Deletion comes first,
// because the new rows may reuse the session and line keys of the old ones, and the transcript row
// precedes the words, turns and channels that refer to its id.
Status write_version(Connection& db, const PersistTranscriptPayload& payload, ds::TranscriptOrigin origin,
                     const PreparedCommit& prepared, const ds::SessionLifecycleState& next) {
  const std::string now = now_rfc3339();
  TRY_VOID(delete_previous(db, payload.session_id, prepared.keep_edits));
  const auto transcript_id = TRY(insert_transcript_row(db, payload, origin, prepared.transcript_revision, now));
  TRY_VOID(insert_words(db, transcript_id, payload.words));
  TRY_VOID(insert_turns(db, transcript_id, payload.turns));
  TRY_VOID(insert_channels(db, transcript_id, prepared.version.channel_map));
  TRY_VOID(insert_speakers(db, payload.session_id, prepared.version.speakers, now));
  TRY_VOID(insert_lines(db, payload.session_id, prepared.version.lines, now));
  // Raising `sessions.revision` is what makes any other commit prepared against the old value
  // report `RevisionMoved`. A Full result also drops the live draft and a Live one keeps it; the
  // literal 'full' must match what `as_str` gives for that origin.
  auto stmt = TRY(db.prepare_or_error(
      "UPDATE sessions SET status = ?1, failure_reason = NULL, interrupted = 0, transcript_revision = ?4, "
      "live_draft = CASE WHEN ?5 = 'full' THEN NULL ELSE live_draft END, revision = revision + 1, updated_at = ?2 "
      "WHERE id = ?3"));
  stmt.bind(1, next.status_text()).bind(2, now).bind(3, payload.session_id).bind(4, prepared.transcript_revision);
  stmt.bind(5, ds::as_str(origin));
  return stmt.run();
}

using WriteOutcome = std::variant<NotCurrent, RevisionMoved, ds::SessionRecord>;

// Repeats the ownership check and compares revisions in the same transaction as the writes. For
// example, a Full run prepared at session revision 7 finds 8 after a Live commit, returns
// `RevisionMoved`, and on its next preparation meets the live transcript and merges with it.
Result<WriteOutcome> commit_prepared_transcript(Vault& vault, const PersistTranscriptPayload& payload,
                                                ds::TranscriptOrigin origin, const PreparedCommit& prepared) {
  return with_write_locks(vault, [&](Connection& db) -> Result<WriteOutcome> {
    // IMMEDIATE takes SQLite's write lock at once, so no other writer can change the session
    // between the checks below and the update.
    TRY_VOID(db.exec_or_error("BEGIN IMMEDIATE"));
    // Ownership first: a run whose session was deleted is not current, whatever its consent says.
    const auto revision = TRY(transcript_owner_revision(db, payload, origin));
    if (!revision) return NotCurrent{};
    TRY_VOID(consent::runtime::require_scope_for_id(db, payload.session_id,
                                                    domain::consent::ConsentScope::TranscriptionAndAnalysis));
    if (*revision != prepared.expected_session_revision) return RevisionMoved{};
    // The starting state can be written as a constant because the ownership check has just
    // required Transcribing. A Live commit stores that same status again, which leaves the session
    // open for the Full result of the same generation.
    const auto transcribing = ds::SessionLifecycleState::of(ds::SessionStatusLabel::Transcribing);
    const auto next =
        origin == ds::TranscriptOrigin::Full ? TRY(ds::complete_transcription(transcribing)) : transcribing;
    TRY_VOID(write_version(db, payload, origin, prepared, next));
    TRY_VOID(db.exec_or_error("COMMIT"));
    return TRY(query_single_session(db, payload.session_id));
  });
}

std::chrono::microseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

}  // namespace

// Returns the session's revision if this run may still write to it, and an empty optional if the
// session is deleted, has moved to another generation or is not transcribing. A payload from
// generation 4 thus finds no row once the session is at 5. Preparation and commit both call it, so
// they apply the same rule.
Result<std::optional<std::int64_t>> transcript_owner_revision(Connection& connection,
                                                              const PersistTranscriptPayload& payload,
                                                              ds::TranscriptOrigin origin) {
  auto stmt = TRY(connection.prepare_or_error(
      "SELECT status, capture_mode, revision FROM sessions WHERE id = ?1 AND transcription_generation = ?2 "
      "AND deleted_at IS NULL"));
  stmt.bind(1, payload.session_id).bind(2, payload.generation);
  if (!TRY(stmt.next_row())) return std::optional<std::int64_t>{};
  // Just the status matters here, so the failure reason and interrupted flag are passed as neutral
  // values and not read from the row.
  const auto state = TRY(lifecycle_state(TRY(row::text(stmt, 0)), std::nullopt, false));
  if (state.status != ds::SessionStatusLabel::Transcribing) return std::optional<std::int64_t>{};
  const auto mode = TRY(ds::parse_stored_capture_mode(TRY(row::text(stmt, 1))));
  TRY_VOID(ds::require_audio(mode));
  // Unlike lost ownership, a Live publish for a session that was not recorded is an error, as
  // retrying or waiting could not make it valid.
  if (origin == ds::TranscriptOrigin::Live && mode != ds::CaptureMode::Recorded) {
    return domain::fail(domain::RecordingError::LivePublishOnlyFromRecording);
  }
  return std::optional<std::int64_t>{TRY(row::integer(stmt, 2))};
}

// Entry point for saving a run. Attribution supplied by the caller is used as given, without
// consulting the speaker limit. The result holds the updated session when something was written,
// and otherwise just the timings.
Result<TranscriptCommit> persist_transcript(Vault& vault, PersistTranscriptPayload payload, ds::TranscriptOrigin origin,
                                            std::optional<da::WordAttribution> attribution) {
  const auto call_start = Clock::now();
  TRY_VOID(check_words(payload.words));
  TranscriptCommit out;
  auto preparing = Clock::now();
  // Attribution depends on the payload and the speaker limit, not on the stored transcript, so it
  // is computed once and shared by every pass of the loop below.
  if (!attribution)
    attribution = da::attribute_word_speakers_with_limit(payload.words, payload.turns, channel_limit(vault));
  out.attribution_time = since(preparing);
  // Repeats solely on `RevisionMoved`; a lost claim, an error or a completed write ends it. There
  // is no cap on the passes, and each one rereads the session, so a newer edit is merged and not
  // overwritten.
  while (true) {
    preparing = Clock::now();
    auto prepared = prepare_transcript_commit(vault, payload, origin, *attribution);
    out.attribution_time += since(preparing);
    if (!prepared) return std::unexpected(prepared.error());
    if (std::holds_alternative<NotCurrent>(*prepared)) break;
    auto written = TRY(commit_prepared_transcript(vault, payload, origin, std::get<PreparedCommit>(*prepared)));
    if (std::holds_alternative<RevisionMoved>(written)) continue;
    if (auto* session = std::get_if<ds::SessionRecord>(&written)) out.session = std::move(*session);
    break;
  }
  // Write time is whatever the call spent outside attribution and preparation, including waits for
  // the write locks and attempts that ended in `RevisionMoved`. With 900 µs in total and 600 µs of
  // attribution time, it is 300 µs.
  out.write_time = std::max(std::chrono::microseconds{0}, since(call_start) - out.attribution_time);
  return out;
}

}  // namespace talvorin::vault::sessions
