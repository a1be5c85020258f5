// Private (incognito) assistant chats: held in memory only, in the same record form as saved
// chats, and emptied whenever the workspace is released. Never written to the vault, exported
// or backed up. A reader-writer lock guards the map; each operation holds it only for its own
// map work and `get` copies the chat out. Any thread.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/chat_records.hpp"
#include "domain/assistant/message_view.hpp"

namespace talvorin::services::assistant {

namespace da = domain::assistant;

inline constexpr std::string_view kPrivateChatsUnavailable = "Private conversations are unavailable. Restart Talvorin.";
inline constexpr std::string_view kPrivateChatDiscarded = "This private conversation was discarded.";

class IncognitoChatStore {
 public:
  IncognitoChatStore() = default;
  IncognitoChatStore(const IncognitoChatStore&) = delete;
  IncognitoChatStore& operator=(const IncognitoChatStore&) = delete;
  ~IncognitoChatStore() { clear(); }

  // A new empty chat; one already held under the id is replaced.
  Result<da::AssistantChatSummary> create(std::string_view chat_id, std::string_view title);
  Result<std::optional<da::AssistantChatView>> get(std::string_view chat_id) const;
  // The chat's first question names it.
  Status append_message(da::AssistantMessageView message);
  Result<bool> remove(std::string_view chat_id);
  // Takes back a question and puts back the chat's title and time from before it; false when the
  // question is not held.
  Result<bool> withdraw_message(std::string_view chat_id, std::string_view message_id, std::string_view title,
                                std::string_view updated_at);
  Result<bool> contains(std::string_view chat_id) const;
  // Every chat's texts are overwritten before they are dropped.
  void clear() noexcept;
  std::size_t size() const;

  // Marks the store unusable, as a holder that failed mid-write would.
  void poison_for_test() { poisoned_ = true; }

 private:
  Status usable() const;

  mutable std::shared_mutex mutex_;
  bool poisoned_ = false;
  std::unordered_map<std::string, da::AssistantChatView> chats_;
};

// Overwrites the texts a message holds before it is released.
void wipe(da::AssistantMessageView& message) noexcept;
void wipe(da::AssistantChatView& chat) noexcept;

}  // namespace talvorin::services::assistant
