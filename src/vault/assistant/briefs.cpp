/*
 * Saves a preparation brief and finds a client's newest one. Saving checks the arguments and
 * passes them as a BriefPlacement to write_assistant_message, which creates the chat and the
 * message together. The lookup works out the client's current fingerprint, takes the newest brief
 * chat and its first prepare message, checks consent for the sources and compares fingerprints to
 * decide whether the brief is stale.
 */
#include "vault/assistant/briefs.hpp"

#include "core/base/try.hpp"
#include "domain/assistant/message_checks.hpp"
#include "domain/errors/assistant_error.hpp"
#include "domain/identifier.hpp"
#include "vault/assistant/chats.hpp"
#include "vault/assistant/fingerprint.hpp"
#include "vault/assistant/sources.hpp"
#include "vault/row/row_read.hpp"

namespace talvorin::vault::assistant {

namespace da = domain::assistant;

Status save_assistant_preparation(Vault& vault, const da::AssistantMessageView& message, std::string_view title,
                                  std::string_view client_id, std::string_view fingerprint,
                                  std::uint64_t close_generation, const std::stop_token& cancel) {
  // Position 0 is required because the brief opens a chat of its own.
  if (message.seq != 0 || message.role != da::AssistantRole::Assistant || message.workflow != da::kPrepareWorkflow) {
    return domain::fail(domain::AssistantError::NotPreparation);
  }
  const std::string cleaned = TRY(da::validated_chat_title(title));
  const std::string client = TRY(domain::validate_uuid_id(client_id, "Client ID"));
  return write_assistant_message(vault, message, BriefPlacement{cleaned, client, std::string(fingerprint)},
                                 close_generation, cancel);
}

Result<da::PreparedBriefLookup> latest_prepared_brief(Vault& vault, std::string_view client_id) {
  const std::string id = TRY(domain::validate_uuid_id(client_id, "Client ID"));
  return vault.with_connection([&](Connection& db) -> Result<da::PreparedBriefLookup> {
    // Computed before the search, so a failure here is returned even for a client with no brief.
    const std::string current = TRY(prepare_fingerprint(db, id));
    std::string chat_id;
    std::optional<std::string> snapshot;
    {
      auto chat = TRY(db.prepare_or_error(
          "SELECT id,prepare_snapshot FROM assistant_chats WHERE prepare_client_id=?1 ORDER BY created_at DESC,id DESC "
          "LIMIT 1"));
      chat.bind(1, id);
      if (!TRY(chat.next_row())) return da::PreparedBriefLookup{};
      chat_id = TRY(row::text(chat, 0));
      snapshot = TRY(row::optional_text(chat, 1));
    }
    auto message = TRY(db.prepare_or_error("SELECT " + std::string(kMessageColumns) +
                                           " FROM assistant_messages WHERE chat_id=?1 AND workflow='prepare' AND "
                                           "role='assistant' ORDER BY seq LIMIT 1"));
    message.bind(1, chat_id);
    // The chat and its brief are written in one transaction, so a chat without one is treated as a
    // broken record.
    if (!TRY(message.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
    da::AssistantMessageView brief = TRY(decode_assistant_message(message));
    if (auto consent = require_history_consent(db, brief.sources); !consent) {
      // Only missing consent is turned into an empty lookup; other errors reach the caller.
      if (consent.error().code() == WorkspaceErrorCode::ConsentRequired) return da::PreparedBriefLookup{};
      return std::unexpected(consent.error());
    }
    da::PreparedBriefLookup lookup;
    // A null snapshot differs from every fingerprint, so such a brief counts as stale.
    lookup.stale = snapshot != current;
    if (lookup.stale) lookup.stale_reason = std::string(da::kStaleBriefReason);
    lookup.brief = da::PreparedBriefRecord{chat_id, std::string(client_id), std::move(brief)};
    return lookup;
  });
}

}  // namespace talvorin::vault::assistant
