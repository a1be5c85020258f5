// The proof behind a citation of a saved answer: the passage as it was saved, checked against
// its evidence identity, the session it came from and whether that session changed since, and
// for a transcript citation the line with its times, speaker, playable audio and neighbours.
// The saved evidence is checked without the vault; the records are read under one hold of
// the connection, so the proof reflects one state of them. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/brief_records.hpp"
#include "domain/assistant/command_inputs.hpp"
#include "domain/assistant/message_view.hpp"
#include "domain/session/session_record.hpp"
#include "vault/database.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::assistant {

inline constexpr std::size_t kSavedEvidenceLimit = 65536;
inline constexpr std::size_t kProofLineTextLimit = 32768;
inline constexpr std::string_view kTranscriptExcerptPrefix = "Verbatim transcript excerpt: ";

WorkspaceError proof_unavailable();

Result<domain::assistant::AssistantCitationProof> assistant_citation_proof(
    Vault& vault, const domain::assistant::AssistantMessageView& message,
    const domain::assistant::AssistantCitationProofInput& request);

Status populate_transcript_proof(Connection& connection, const domain::session::SessionRecord& session,
                                 const domain::assistant::AssistantCitation& citation, std::string_view saved_text,
                                 bool surrounding, domain::assistant::AssistantCitationProof& proof);

struct OrderedProofLine {
  domain::assistant::AssistantProofLine line;
  std::int64_t ordinal = 0;
};

// The lines just before and after the cited one (at most two), a live correction's text and
// speaker in place of the line's own.
Result<std::vector<OrderedProofLine>> surrounding_lines(Connection& connection, std::string_view session_id,
                                                        std::string_view line_id, std::int64_t ordinal);

}  // namespace talvorin::vault::assistant
