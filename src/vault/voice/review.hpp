// The session voice review: the view of a session's speaker tracks at one version (who each
// track is, what recognition suggests, how long it talked, a quote, where to listen, and the
// offer to learn the client's voice), and the clinician's review that assigns tracks to people
// or merges tracks of one voice. Functions on the caller's connection or audited write
// transaction; none opens or commits one. The activity-log head is threaded through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/ipc/workspace_error.hpp"
#include "domain/audit/audit.hpp"
#include "domain/voice/identity_input.hpp"
#include "domain/voice/session_view.hpp"
#include "domain/voice/voice_inputs.hpp"
#include "vault/database.hpp"

namespace talvorin::vault::voice::review {

struct Names {
  std::string clinician;
  std::string client;
};

struct Change {
  bool changed = false;
  domain::audit::AuditHead head;
};

Result<Names> names(Connection& connection, const domain::Uuid& client_id);

// The view with the snapshot it was computed from.
Result<std::pair<domain::voice::SessionVoiceView, domain::voice::VoiceIdentityInput>> read_with_source(
    Connection& connection, const domain::voice::VoiceSessionVersion& version, std::string_view fingerprint);
Result<domain::voice::SessionVoiceView> read(Connection& connection, const domain::voice::VoiceSessionVersion& version,
                                             std::string_view fingerprint);

// One track given to a person with a confirmed decision, its name and role, and the session's
// own track following.
Result<Change> apply_assignment(Connection& tx, const domain::Uuid& session_id, const Names& names,
                                std::string_view track, domain::voice::VoicePersonChoice person, std::int64_t at_ms,
                                const domain::audit::AuditHead& head);
// The same for one track on its own, after checking the session may be reviewed at `version`.
Result<Change> apply(Connection& tx, const domain::voice::VoiceSessionVersion& version, std::string_view track,
                     domain::voice::VoicePersonChoice person, std::int64_t at_ms, const domain::audit::AuditHead& head);

// The clinician's review of several tracks at once: checks first, then the previous own track
// demoted, merges, assignments, and the clinician's own track last.
Result<Change> apply_batch(Connection& tx, const domain::voice::ReviewVoiceSpeakersInput& input, std::int64_t at_ms,
                           const domain::audit::AuditHead& head);

}  // namespace talvorin::vault::voice::review
