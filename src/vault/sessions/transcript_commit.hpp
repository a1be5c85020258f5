// Committing a transcription run's result as the session's transcript: words with timings,
// diarizer turns, channels, speakers, lines and corrections, and the session's next state,
// all in one immediate transaction (all or nothing). A full transcript over a stored one is
// refined by the merge so the clinician's speakers and corrections survive.
//
// Two phases keep the merge off the write lock: a preparation under the connection lock only
// (the merge itself runs with no vault lock), then a short write transaction that checks the
// session revision seen during preparation; a changed session is prepared again. The run's
// transcription generation keeps a stale run from writing at all. No activity-log event.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/session/session_record.hpp"
#include "domain/session/transcript_origin.hpp"
#include "domain/transcript/word_attribution.hpp"
#include "vault/database.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::sessions {

inline constexpr std::uint32_t kAttributionPolicyVersion = 12;

struct PersistTranscriptPayload {
  std::string session_id;
  std::vector<domain::transcript::attribution::RawWord> words;
  std::vector<domain::transcript::attribution::RawSpeakerTurn> turns;
  std::string speech_engine_version;
  std::string asr_model_id, asr_revision;
  std::string diarizer_model_id, diarizer_revision;
  std::string compute_units;
  std::int64_t generation = 0;
};

struct TranscriptCommit {
  // Absent when the run no longer owned the session and nothing was written.
  std::optional<domain::session::SessionRecord> session;
  std::chrono::microseconds attribution_time{0};  // attribution and every preparation
  std::chrono::microseconds write_time{0};        // the rest of the call
};

// The session's revision while the run still owns it; none when it does not.
Result<std::optional<std::int64_t>> transcript_owner_revision(Connection& connection,
                                                              const PersistTranscriptPayload& payload,
                                                              domain::session::TranscriptOrigin origin);

Result<TranscriptCommit> persist_transcript(
    Vault& vault, PersistTranscriptPayload payload, domain::session::TranscriptOrigin origin,
    std::optional<domain::transcript::attribution::WordAttribution> attribution);

}  // namespace talvorin::vault::sessions
