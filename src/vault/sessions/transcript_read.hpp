// Reading a session's stored transcript back into domain records: the recognised lines with
// the clinician's corrections applied, the vocabulary replacements, the provenance and the
// session's transcript revision; and, for the commit, the stored turns and channel map.
// The readers run on the connection their caller holds; only `get_transcript` takes the
// vault's connection lock itself.
#pragma once

#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/session/session_transcript.hpp"
#include "domain/transcript/word_attribution.hpp"
#include "vault/database.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::sessions {

WorkspaceError transcript_not_generated();

Result<domain::session::SessionTranscript> query_transcript_inner(Connection& connection, std::string_view session_id);
Result<std::vector<domain::transcript::attribution::RawSpeakerTurn>> query_transcript_turns(
    Connection& connection, std::string_view session_id);
Result<domain::transcript::attribution::ChannelMap> query_transcript_channels(Connection& connection,
                                                                              std::string_view session_id);
// Only the clinician's own vocabulary is read; anything else fails the row.
Result<domain::vocabulary::VocabularyReplacementSource> read_vocabulary_source(const Statement& stmt, int col);

Result<domain::session::SessionTranscript> get_transcript(Vault& vault, std::string_view session_id);

}  // namespace talvorin::vault::sessions
