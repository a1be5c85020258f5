// The plain operations over the assistant's stored drafts and briefs: list, read, edit and
// delete drafts, the newest brief of a client, and the check that a draft may be made from a
// chat. Blocking: run them on the blocking pool under the caller's workspace access; any
// thread, several at once (the vault serialises the writes).
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/brief_records.hpp"
#include "domain/assistant/command_inputs.hpp"
#include "domain/assistant/draft_records.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::assistant::drafting {

using domain::assistant::AssistantDraftRecord;
using domain::assistant::AssistantDraftSummary;

Result<std::vector<AssistantDraftSummary>> list_drafts(vault::Vault& vault);
// None when no draft has the id.
Result<std::optional<AssistantDraftRecord>> get_draft(vault::Vault& vault, std::string_view draft_id);
// True when a draft was deleted.
Result<bool> delete_draft(vault::Vault& vault, std::string_view draft_id);
// The clinician's edit: the document, and the recipient when given, replace the stored ones;
// kind, session, note version, citations, provenance and creation time stay. The write is
// refused when the draft's session moved on since its current version was read here.
Status save_draft(vault::Vault& vault, domain::assistant::SaveDraftInput input);
Result<domain::assistant::PreparedBriefLookup> latest_prepare(vault::Vault& vault, std::string_view client_id);

// A draft is made from a saved chat only; `is_private` tells whether a chat lives in memory.
Status require_regular_draft_chat(vault::Vault& vault, std::string_view chat_id,
                                  const std::function<bool(std::string_view)>& is_private);

}  // namespace talvorin::services::assistant::drafting
