// What the clinical stores need of the voice identity store: the track-name rule, the check
// that a speaker may be analysed as the session's client and the human decision recorded
// when the clinician changes a speaker's role. Called inside the caller's transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "domain/audit/audit.hpp"
#include "domain/session/speaker_role.hpp"
#include "vault/database.hpp"
#include "vault/voice/decisions.hpp"

namespace talvorin::vault::voice {

namespace session {
// 1 to 256 bytes, unchanged by trimming, no control characters.
bool valid_track(std::string_view text);
}  // namespace session

namespace attribution {

// What the rules read of a session: its client, its current transcription generation and
// whether anyone has said who its speakers are yet (an own track, a decision at this
// generation, or a speaker given a role).
struct Context {
  std::string client_id;
  std::int64_t generation = 0;
  bool reviewed = false;
};
Result<Context> context(Connection& connection, std::string_view session_id);

struct RosterState {
  domain::session::SpeakerRole role = domain::session::SpeakerRole::Unassigned;
  bool self = false;  // the clinician's own voice
  friend bool operator==(const RosterState&, const RosterState&) = default;
};

WorkspaceError voice_profile_changed();

// Records the clinician's roster edit of a live track as their decision for it, in the session's
// current transcription generation: the track's learned samples leave every other person's
// profile, and an earlier decision of the clinician for the same person stands. The clinician's
// own speaker can only be the therapist (or unassigned).
Result<HumanWrite> record_roster_change(Connection& tx, std::string_view session_id, std::string_view speaker_id,
                                        RosterState previous, RosterState next, std::int64_t at_ms,
                                        const domain::audit::AuditHead& head);
// Before anyone has reviewed the session's speakers, any of them; after, a present speaker
// whose role is Client, or one that a decision of the current generation gives to the session's
// client (manually, confirmed or automatically).
Result<bool> client_track_allowed(Connection& connection, std::string_view session_id, std::string_view speaker_id);
Status require_client_track(Connection& connection, std::string_view session_id, std::string_view speaker_id);

}  // namespace attribution

}  // namespace talvorin::vault::voice
