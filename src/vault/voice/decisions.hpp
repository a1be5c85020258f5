// Speaker decisions at a session's current transcription generation: the clinician's decision
// for one track (which always prevails, and takes the track's learned voice samples away from
// every other person's profile) and the machine decisions of a voice check, stored only over
// tracks no human has settled and only while the snapshot they were made from still holds.
// Functions on the caller's connection or write transaction; none begins or commits one.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/audit/audit.hpp"
#include "domain/voice/identity_input.hpp"
#include "domain/voice/policy.hpp"
#include "vault/database.hpp"

namespace talvorin::vault::voice::attribution {

struct HumanWrite {
  bool changed = false;
  domain::audit::AuditHead head;
};

// `person` is therapist, client (the session's) or unknown (someone else); `method` manual or
// confirmed. Moves no speaker revision and appends no event of its own.
Result<HumanWrite> write_human_decision(Connection& tx, std::string_view session_id, std::string_view track,
                                        domain::voice::SpeakerIdentity::Kind person, domain::voice::DecisionKind method,
                                        std::int64_t at_ms, const domain::audit::AuditHead& head);

// Whether the session's speaker revision differs from `speaker_revision`.
Result<bool> attribution_changed(Connection& connection, const domain::Uuid& session_id, std::int64_t speaker_revision);

// Stores one decision per snapshot track, in the snapshot's generation; the caller has checked
// that the snapshot is current. A change of attribution moves the session's speaker revision.
Status store_machine_decisions(Connection& tx, const domain::voice::VoiceIdentityInput& snapshot,
                               const std::vector<domain::voice::TrackDecision>& decisions, std::int64_t at_ms);

}  // namespace talvorin::vault::voice::attribution
