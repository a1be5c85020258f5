// What the clinical stores need of the voice identity store: the track-name rule, the check
// that a speaker may be analysed as the session's client and the human decision recorded
// when the clinician changes a speaker's role. Called inside the caller's transaction.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "domain/session/speaker_role.hpp"
#include "vault/database.hpp"

namespace talvorin::vault::voice {

namespace session {
// 1 to 256 bytes, unchanged by trimming, no control characters.
bool valid_track(std::string_view text);
}  // namespace session

namespace attribution {

struct RosterState {
  domain::session::SpeakerRole role = domain::session::SpeakerRole::Unassigned;
  bool self = false;  // the clinician's own voice
  friend bool operator==(const RosterState&, const RosterState&) = default;
};

WorkspaceError voice_profile_changed();

// Records the clinician's decision for the track in the session's current transcription
// generation; the clinician's own speaker can only be the therapist (or unassigned).
Status record_roster_change(Connection& tx, std::string_view session_id, std::string_view speaker_id,
                            RosterState previous, RosterState next, std::int64_t at_ms);
// A present speaker of the session whose role is Client, or a track that a decision of the
// current generation gives to the session's client (manually, confirmed or automatically).
Result<bool> client_track_allowed(Connection& connection, std::string_view session_id, std::string_view speaker_id);
Status require_client_track(Connection& connection, std::string_view session_id, std::string_view speaker_id);

}  // namespace attribution

}  // namespace talvorin::vault::voice
