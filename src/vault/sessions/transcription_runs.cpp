/*
 * Starts and ends transcription runs by moving the session's status inside write transactions.
 * Beginning a run raises the session's transcription generation and hands the new number to the
 * caller, who must pass it back to fail or cancel. Ending a run changes the session only if that
 * number is still current and the status is still Transcribing, so a late call from a replaced run
 * has no effect.
 */
#include "vault/sessions/transcription_runs.hpp"

#include <functional>
#include <optional>

#include "core/base/try.hpp"
#include "domain/consent/consent_record.hpp"
#include "domain/identifier.hpp"
#include "domain/session/capture_mode.hpp"
#include "domain/errors/session_error.hpp"
#include "vault/consent/consent.hpp"
#include "vault/run_guards.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::sessions {
namespace ds = domain::session;
namespace {

using Transition = std::function<Result<ds::SessionLifecycleState>(const ds::SessionLifecycleState&)>;

Result<std::string> run_session_id_input(std::string_view text) { return domain::validate_uuid_id(text, "Session ID"); }

Result<ds::SessionLifecycleState> next_state_for_begin(Connection& db, const std::string& id,
                                                       const ds::SessionLifecycleState& current) {
  // Mood or summary analysis in progress blocks a new run.
  if (TRY(exists_for(db, "SELECT mood_active OR summary_active FROM sessions WHERE id=?1", id))) {
    return domain::fail(domain::SessionError::AnalysisRunning);
  }
  const bool live = TRY(exists_for(
      db, "SELECT EXISTS(SELECT 1 FROM transcripts WHERE session_id=?1 AND origin='live' AND deleted_at IS NULL)", id));
  // A session in review whose transcript came from live capture goes straight to Transcribing, so
  // a full run can follow the live one. Other cases are left to the domain's own transition rule.
  if (live && current.status == ds::SessionStatusLabel::NeedsReview) {
    return ds::SessionLifecycleState::of(ds::SessionStatusLabel::Transcribing);
  }
  return ds::begin_transcription(current);
}

// Ends a run with `transition` applied to Transcribing when the run still owns the session.
Result<bool> finish_transcription_run(Vault& vault, std::string_view session_id, std::int64_t generation,
                                      const Transition& transition) {
  const auto id = TRY(run_session_id_input(session_id));
  return vault.with_write_connection([&](Connection& db) -> Result<bool> {
    const auto row = TRY(TranscriptionStateRow::load(db, id));
    // A missing session gives false, not an error, as does a run that no longer owns it.
    if (!row) return false;
    const auto current = TRY(row->lifecycle());
    // The generation alone is not enough: a run that was already cancelled still has the current
    // number, but the status has moved on, so ending it a second time returns false.
    if (row->transcription_generation != generation || current.status != ds::SessionStatusLabel::Transcribing)
      return false;
    const auto next = TRY(transition(current));
    const bool has_transcript =
        TRY(exists_for(db, "SELECT EXISTS(SELECT 1 FROM transcripts WHERE session_id=?1 AND deleted_at IS NULL)", id));
    const bool failed = next.status == ds::SessionStatusLabel::TranscriptionFailed;
    auto stmt = TRY(db.prepare_or_error(
        "UPDATE sessions SET status = ?1, failure_reason = ?2, interrupted = ?3, revision = revision + 1, "
        "updated_at = ?4 WHERE id = ?5"));
    // A session that already has a transcript goes back to NeedsReview whatever the transition
    // chose, because the earlier transcript is still there to use. A failed rerun still records
    // its reason below.
    stmt.bind(1, has_transcript ? as_str(ds::SessionStatusLabel::NeedsReview) : next.status_text());
    if (failed) {
      stmt.bind(2, next.failure_reason);
    } else {
      stmt.bind_null(2);
    }
    // Interrupted is stored as 1 only for a failure, so a cancelled run clears it.
    stmt.bind(3, std::int64_t{failed && next.interrupted ? 1 : 0}).bind(4, now_rfc3339()).bind(5, id);
    TRY_VOID(stmt.run());
    return true;
  });
}

}  // namespace

Result<TranscriptionRun> begin_transcription(Vault& vault, std::string_view session_id) {
  const auto id = TRY(run_session_id_input(session_id));
  return vault.with_write_connection([&](Connection& db) -> Result<TranscriptionRun> {
    // The row first: the consent of a deleted session cannot be read, and the page should
    // hear that the session is gone.
    const auto row = TRY(TranscriptionStateRow::load(db, id));
    if (!row) return domain::fail(domain::SessionError::NoLongerExists);
    TRY_VOID(consent::runtime::require_scope_for_id(db, id, domain::consent::ConsentScope::TranscriptionAndAnalysis));
    // Consent and capture mode are checked before the state changes, so a refused run does not use
    // up a generation.
    TRY_VOID(ds::require_audio(TRY(ds::parse_stored_capture_mode(row->capture_mode))));
    if (row->archived_at) return domain::fail(domain::SessionError::ArchivedBeforeTranscription);
    const auto current = TRY(row->lifecycle());
    const auto next = TRY(next_state_for_begin(db, id, current));
    // Each start takes the next number, which shuts out the previous run: if the stored value is
    // 4, this run gets 5, and a later failure reported with 4 returns false.
    const std::int64_t generation = row->transcription_generation + 1;
    auto stmt = TRY(db.prepare_or_error(
        "UPDATE sessions SET status = ?1, failure_reason = NULL, interrupted = 0, transcription_generation = ?2, "
        "revision = revision + 1, updated_at = ?3 WHERE id = ?4"));
    stmt.bind(1, next.status_text()).bind(2, generation).bind(3, now_rfc3339()).bind(4, id);
    TRY_VOID(stmt.run());
    if (!row->media_id) return domain::fail(domain::SessionError::NoStoredAudio);
    return TranscriptionRun{id, *row->media_id, generation, row->duration_seconds};
  });
}

// Returns true when the failure was recorded and false when the run no longer owned the session.
Result<bool> fail_transcription(Vault& vault, std::string_view session_id, std::int64_t generation,
                                std::string reason) {
  return finish_transcription_run(vault, session_id, generation, [&](const ds::SessionLifecycleState& state) {
    return ds::fail_transcription(state, reason);
  });
}

Result<bool> cancel_transcription(Vault& vault, std::string_view session_id, std::int64_t generation) {
  return finish_transcription_run(vault, session_id, generation,
                                  [](const ds::SessionLifecycleState& state) -> Result<ds::SessionLifecycleState> {
                                    return ds::cancel_transcription(state);
                                  });
}

// Checks the capture mode without starting a run or changing the session. begin_transcription
// makes the same check again in its own transaction.
Status require_session_audio(Vault& vault, std::string_view session_id) {
  const auto session = TRY(get_session(vault, session_id));
  return ds::require_audio(session.capture_mode);
}

}  // namespace talvorin::vault::sessions
