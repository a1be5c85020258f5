// The client documents the assistant drafts from one finalised note version: saved (first
// save audited as created), re-verified on every read against the note version, its consent,
// the recipient and document rules and its citations, listed, deleted, and turned into an
// exportable note document. Reads take the connection-state lock; the save takes the write
// lock, then the state lock, then an audited transaction. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/draft_records.hpp"
#include "domain/notes/note_records.hpp"
#include "vault/database.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::assistant {

using domain::assistant::AssistantDraftRecord;
using domain::assistant::AssistantDraftSummary;

inline constexpr std::size_t kDraftDocumentByteLimit = 147456;

Status save_assistant_draft(Vault& vault, const AssistantDraftRecord& draft,
                            const std::vector<domain::assistant::AssistantSourceVersion>& sources,
                            std::uint64_t close_generation, const std::stop_token& cancel);
Result<std::optional<AssistantDraftRecord>> get_assistant_draft(Vault& vault, std::string_view draft_id);
// Most recently updated first; the rows are not re-verified.
Result<std::vector<AssistantDraftSummary>> list_assistant_drafts(Vault& vault);
Result<bool> delete_assistant_draft(Vault& vault, std::string_view draft_id);
Result<domain::notes::NoteDocument> assistant_draft_document(Vault& vault, std::string_view draft_id);

Result<std::optional<AssistantDraftRecord>> query_assistant_draft(Connection& connection, std::string_view draft_id);
// The note version exists and verifies, transcript consent where the note came from one, the
// recipient and document pass, every citation names this session and note version.
Status validate_draft_record(Connection& connection, const AssistantDraftRecord& draft);
Status validate_draft_source(Connection& connection, const AssistantDraftRecord& draft);
// Removes each citation's "[S<n>]" marker from every text run.
void strip_draft_citations(domain::notes::summary::EditorNode& document,
                           const std::vector<domain::assistant::AssistantCitation>& citations);

}  // namespace talvorin::vault::assistant
