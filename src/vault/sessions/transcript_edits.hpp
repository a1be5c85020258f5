// The clinician's manual edits of a transcript: correcting one line's text or speaker, and
// replacing the session's speaker list. Corrections live beside the committed lines and are
// applied on read. Each is one audited write (write lock, connection lock, immediate
// transaction) that records `transcript_corrected` for the session; input is validated
// before any lock is taken.
#pragma once

#include "core/ipc/workspace_error.hpp"
#include "domain/session/session_edit_inputs.hpp"
#include "domain/session/session_record.hpp"
#include "domain/session/session_transcript.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::sessions {

Result<domain::session::SessionTranscript> save_transcript_correction(
    Vault& vault, const domain::session::SaveTranscriptCorrectionInput& input);
Result<domain::session::SessionRecord> update_session_speakers(
    Vault& vault, const domain::session::UpdateSessionSpeakersInput& input);

}  // namespace talvorin::vault::sessions
