/*
 * Keeps private chats in a map and overwrites their texts before a chat or message is replaced,
 * removed or withdrawn. Changes take the lock exclusively and reads share it. Operations that
 * return a `Result` or `Status` ask `usable` first, under that lock.
 */
#include "services/assistant/private_chats.hpp"

#include <algorithm>
#include <mutex>

#include "core/secret/secret_bytes.hpp"
#include "domain/assistant/message_checks.hpp"
#include "vault/time_text.hpp"

namespace talvorin::services::assistant {

using core::secret::wipe;

void wipe(da::AssistantMessageView& message) noexcept {
  wipe(message.text);
  for (auto& call : message.tool_calls) wipe(call.arguments);
  for (auto& result : message.tool_results) {
    wipe(result.content);
    wipe(result.label);
  }
  for (auto& citation : message.citations) wipe(citation.label);
  if (message.provenance) {
    for (auto& evidence : message.provenance->evidence) wipe(evidence.text);
    if (message.provenance->final_answer) wipe(message.provenance->final_answer->raw_text);
  }
}

// Messages go through the overload above, so a new text field of a message has to be wiped there.
void wipe(da::AssistantChatView& chat) noexcept {
  wipe(chat.title);
  for (auto& message : chat.messages) wipe(message);
}

// Takes no lock itself: callers already hold `mutex_`, which is not recursive.
Status IncognitoChatStore::usable() const {
  if (poisoned_) return std::unexpected(WorkspaceError::internal(std::string(kPrivateChatsUnavailable)));
  return {};
}

Result<da::AssistantChatSummary> IncognitoChatStore::create(std::string_view chat_id, std::string_view title) {
  const std::string now = vault::now_rfc3339();
  da::AssistantChatView chat{std::string(chat_id), std::string(title), true, {}, now, now};
  std::unique_lock lock(mutex_);
  TRY_VOID(usable());
  if (auto held = chats_.find(chat.id); held != chats_.end()) {
    // Assigning over the old chat would release its texts unwiped, so they are overwritten first.
    wipe(held->second);
    held->second = std::move(chat);
  } else {
    chats_.emplace(chat.id, std::move(chat));
  }
  return da::AssistantChatSummary{std::string(chat_id), std::string(title), true, 0, now, now};
}

Result<std::optional<da::AssistantChatView>> IncognitoChatStore::get(std::string_view chat_id) const {
  std::shared_lock lock(mutex_);
  TRY_VOID(usable());
  const auto held = chats_.find(std::string(chat_id));
  if (held == chats_.end()) return std::optional<da::AssistantChatView>{};
  // The copy belongs to the caller. Later wipes in the store do not reach it.
  return std::optional<da::AssistantChatView>{held->second};
}

Status IncognitoChatStore::append_message(da::AssistantMessageView message) {
  const std::string now = vault::now_rfc3339();
  std::unique_lock lock(mutex_);
  TRY_VOID(usable());
  const auto held = chats_.find(message.chat_id);
  if (held == chats_.end()) {
    // The chat can be removed while an answer is still being made. The message then has nowhere to
    // go, so its texts are overwritten before the refusal.
    wipe(message);
    return std::unexpected(WorkspaceError::not_found(std::string(kPrivateChatDiscarded)));
  }
  if (message.seq == 0 && message.role == da::AssistantRole::User) {
    wipe(held->second.title);
    // The title is taken from the text here because the message is moved into the chat below.
    held->second.title = da::first_question_title(message.text);
  }
  held->second.updated_at = now;
  held->second.messages.push_back(std::move(message));
  return {};
}

Result<bool> IncognitoChatStore::remove(std::string_view chat_id) {
  std::unique_lock lock(mutex_);
  TRY_VOID(usable());
  const auto held = chats_.find(std::string(chat_id));
  if (held == chats_.end()) return false;
  wipe(held->second);
  chats_.erase(held);
  return true;
}

Result<bool> IncognitoChatStore::withdraw_message(std::string_view chat_id, std::string_view message_id,
                                                  std::string_view title, std::string_view updated_at) {
  std::unique_lock lock(mutex_);
  TRY_VOID(usable());
  const auto held = chats_.find(std::string(chat_id));
  // Both lookups come before any change, so a false result leaves title, time and messages as they
  // were.
  if (held == chats_.end()) return false;
  auto& messages = held->second.messages;
  const auto found = std::ranges::find_if(messages, [&](const auto& m) { return m.id == message_id; });
  if (found == messages.end()) return false;
  // `erase` moves later messages over this one, so it must be wiped while it still holds its own
  // text.
  wipe(*found);
  messages.erase(found);
  wipe(held->second.title);
  held->second.title = std::string(title);
  held->second.updated_at = std::string(updated_at);
  return true;
}

Result<bool> IncognitoChatStore::contains(std::string_view chat_id) const {
  std::shared_lock lock(mutex_);
  TRY_VOID(usable());
  return chats_.contains(std::string(chat_id));
}

void IncognitoChatStore::clear() noexcept {
  // There is no `usable` check here, so a poisoned store is emptied as well.
  std::unique_lock lock(mutex_);
  for (auto& [id, chat] : chats_) wipe(chat);
  chats_.clear();
}

std::size_t IncognitoChatStore::size() const {
  std::shared_lock lock(mutex_);
  return chats_.size();
}

}  // namespace talvorin::services::assistant
