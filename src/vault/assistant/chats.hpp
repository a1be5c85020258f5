// The saved assistant conversations: one `assistant_chats` row per chat and one
// `assistant_messages` row per question or answer, the strict decoder of a message row, and
// the one write path for messages, which also places a preparation brief in a chat of its own.
// Private chats never come here. Reads take the connection-state lock; writes take the write
// lock, then the state lock, then an audited transaction. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/chat_records.hpp"
#include "domain/assistant/message_view.hpp"
#include "vault/database.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::assistant {

using domain::assistant::AssistantChatSummary;
using domain::assistant::AssistantChatView;
using domain::assistant::AssistantMessageView;

// Where a preparation brief goes: a chat of its own for the client, with the fingerprint of
// the records it was prepared from.
struct BriefPlacement {
  std::string title;
  std::string client_id;
  std::string snapshot;  // 64 hex digits
};

// The 13 message columns, in this order, of every message query.
inline constexpr std::string_view kMessageColumns =
    "id,chat_id,seq,role,text,tool_calls,tool_results,citations,attached_context,workflow,source_versions,created_at,"
    "provenance";

// One row of the 13 columns; any undecodable column fails the row, with no detail.
Result<AssistantMessageView> decode_assistant_message(const Statement& row);

Result<std::optional<AssistantChatView>> get_assistant_chat(Vault& vault, std::string_view chat_id);
// Most recently updated first, with their message counts.
Result<std::vector<AssistantChatSummary>> list_assistant_chats(Vault& vault);
Result<bool> assistant_chat_exists(Vault& vault, std::string_view chat_id);
Result<AssistantChatSummary> create_assistant_chat(Vault& vault, std::string_view chat_id, std::string_view title);
// False when no chat has the id; the id and the title are checked first.
Result<bool> rename_assistant_chat(Vault& vault, std::string_view chat_id, std::string_view title);
Result<bool> delete_assistant_chat(Vault& vault, std::string_view chat_id);
// Saves one question or answer; nothing is kept unless the admission check passes both before
// and after the rows are written.
Status write_assistant_message(Vault& vault, const AssistantMessageView& message,
                               const std::optional<BriefPlacement>& brief, std::uint64_t close_generation,
                               const std::stop_token& cancel);
Result<std::optional<AssistantMessageView>> assistant_message(Vault& vault, std::string_view chat_id,
                                                              std::string_view message_id);

// What a chat was before a question was written into it, so a turn refused before any work can
// take its question back and leave the chat as it found it.
struct ChatBefore {
  std::string title;
  std::string updated_at;
};
// Deletes the question and puts back the title (only when the question gave it) and the time of
// the chat's last change; false when the question is not there. Nothing else is touched.
Result<bool> withdraw_assistant_question(Vault& vault, const AssistantMessageView& question, const ChatBefore& before);
// True when the chat holds the question and nothing after it: an answer cut off.
Result<bool> assistant_question_unanswered(Vault& vault, std::string_view chat_id, std::string_view message_id);

}  // namespace talvorin::vault::assistant
