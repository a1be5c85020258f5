/*
 * Puts the checks a caller's request needs in front of the vault's draft, brief and chat
 * functions. Most operations validate an id and forward the call; `save_draft` alone combines
 * several reads before it writes. Failures from the vault pass through unchanged.
 */
#include "services/assistant/drafting/draft_operations.hpp"

#include <stop_token>

#include "core/base/try.hpp"
#include "domain/errors/assistant_draft_error.hpp"
#include "domain/errors/assistant_error.hpp"
#include "domain/identifier.hpp"
#include "vault/assistant/briefs.hpp"
#include "vault/assistant/chats.hpp"
#include "vault/assistant/drafts.hpp"
#include "vault/assistant/sources.hpp"
#include "vault/notes/note_versions.hpp"
#include "vault/time_text.hpp"

namespace talvorin::services::assistant::drafting {

namespace va = vault::assistant;

Result<std::vector<AssistantDraftSummary>> list_drafts(vault::Vault& vault) { return va::list_assistant_drafts(vault); }

Result<std::optional<AssistantDraftRecord>> get_draft(vault::Vault& vault, std::string_view draft_id) {
  // A malformed id is an error, unlike a well-formed id with no draft, which gives an empty
  // result.
  TRY(domain::validate_uuid_id(draft_id, "Draft ID"));
  return va::get_assistant_draft(vault, draft_id);
}

Result<bool> delete_draft(vault::Vault& vault, std::string_view draft_id) {
  TRY(domain::validate_uuid_id(draft_id, "Draft ID"));
  return va::delete_assistant_draft(vault, draft_id);
}

// Loads the stored record, lays the edit over it and writes it back with the session's source
// version read here.
Status save_draft(vault::Vault& vault, domain::assistant::SaveDraftInput input) {
  TRY(input.validate());
  auto stored = TRY(va::get_assistant_draft(vault, input.id));
  if (!stored) return domain::fail(domain::AssistantError::DraftUnavailable);
  const auto note = TRY(vault::notes::versions::get_note_version(
      vault, {stored->session_id, static_cast<std::int64_t>(stored->source_note_version)}));
  // The source version to look up depends on whether the draft's note was made from the
  // transcript, which only the note version records.
  const bool from_transcript = note.source_kind == domain::notes::summary::SummarySourceKind::Transcript;
  auto source = TRY(va::assistant_source_version(vault, stored->session_id, from_transcript));

  // Moves the record out of `stored`, so the lookups above that use its session and note version
  // must come first.
  AssistantDraftRecord edited = std::move(*stored);
  if (input.recipient) edited.recipient = std::move(*input.recipient);
  edited.document = std::move(input.document);
  edited.updated_at = vault::now_rfc3339();
  // Read before the write so a lock in between refuses it; an edit is never cancelled.
  const std::uint64_t generation = vault.close_generation();
  const std::stop_source never_cancelled;
  return va::save_assistant_draft(vault, edited, {std::move(source)}, generation, never_cancelled.get_token());
}

Result<domain::assistant::PreparedBriefLookup> latest_prepare(vault::Vault& vault, std::string_view client_id) {
  TRY(domain::validate_uuid_id(client_id, "Client ID"));
  return va::latest_prepared_brief(vault, client_id);
}

Status require_regular_draft_chat(vault::Vault& vault, std::string_view chat_id,
                                  const std::function<bool(std::string_view)>& is_private) {
  TRY(domain::validate_uuid_id(chat_id, "Chat ID"));
  // Runs before the existence check, so a private chat is reported as private and not as missing.
  // An empty `is_private` skips this test.
  if (is_private && is_private(chat_id)) return domain::fail(domain::AssistantDraftError::ChatPrivate);
  if (!TRY(va::assistant_chat_exists(vault, chat_id))) return domain::fail(domain::AssistantDraftError::ChatMissing);
  return {};
}

}  // namespace talvorin::services::assistant::drafting
