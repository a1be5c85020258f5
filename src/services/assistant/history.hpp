// Replaying a chat's earlier conversation within its token budget: which stored messages are
// replayed, where old tool evidence is collapsed and which oldest exchanges give way, and the
// binding of the chat's saved answers into a new turn so the conversation keeps its tags.
// Pure apart from `bind_history`, which reads the vault on the caller's thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/message_view.hpp"
#include "services/assistant/prompt.hpp"
#include "services/assistant/turn.hpp"

namespace talvorin::services::assistant {

inline constexpr std::size_t kReplayedMessages = 200;
inline constexpr std::string_view kCollapsedToolEvidence = "[Earlier tool evidence omitted]";

// The replayed form of stored messages: no system message, no trailing question.
std::vector<ChatMessagePayload> history_messages(std::span<const da::AssistantMessageView> stored);

// The messages to replay within `budget` tokens: whole, then with tool evidence collapsed from
// the oldest, then without the oldest exchanges.
Result<std::vector<ChatMessagePayload>> plan_history(std::span<const da::AssistantMessageView> stored,
                                                     std::size_t budget, const PromptCounter& count);

// Every saved answer's sessions pinned at their saved revisions (a change refuses the
// conversation) and its evidence registered under its saved tags.
Status bind_history(Turn& turn, std::span<const da::AssistantMessageView> stored);

}  // namespace talvorin::services::assistant
