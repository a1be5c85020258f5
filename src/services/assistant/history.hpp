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
#include "services/assistant/assistant_service.hpp"
#include "services/assistant/prompt.hpp"
#include "services/assistant/turn.hpp"

namespace talvorin::services::assistant {

inline constexpr std::size_t kReplayedMessages = 200;
inline constexpr std::string_view kCollapsedToolEvidence = "[Earlier tool evidence omitted]";

// The replayed form of stored messages: no system message, no trailing question.
std::vector<ChatMessagePayload> history_messages(std::span<const da::AssistantMessageView> stored);

inline constexpr std::size_t kKeptTailReserve = 1'200;
inline constexpr std::size_t kSummarisedCeiling = 12'000;

// The earlier part of a chat to be summarised before the rest is replayed.
struct SummaryRequest {
  std::string through_message_id;
  std::vector<ChatMessagePayload> earlier;
};
struct HistoryPlan {
  std::vector<ChatMessagePayload> messages;
  std::optional<SummaryRequest> summary_request;
};

// An earlier summary as untrusted data the model must not take for a record.
ChatMessagePayload summary_message(std::string_view text);
void prepend_summary(std::string_view text, std::vector<ChatMessagePayload>& messages);

// The messages to replay within `budget` tokens, after what a kept summary covers: whole, then
// with tool evidence collapsed from the oldest, then the most recent exchanges that fit with
// the earlier part to be summarised.
Result<HistoryPlan> plan_history(std::span<const da::AssistantMessageView> stored,
                                 const std::optional<HistorySummary>& summary, std::size_t budget,
                                 const PromptCounter& count);

// Every saved answer's sessions pinned at their saved revisions (a change refuses the
// conversation) and its evidence registered under its saved tags.
Status bind_history(Turn& turn, std::span<const da::AssistantMessageView> stored);
// The re-checked blocks equal the saved ones; a preparation brief's order and headings aside.
bool saved_answer_matches(const std::vector<da::AssistantAnswerBlock>& checked,
                          const std::vector<da::AssistantAnswerBlock>& saved,
                          const std::optional<std::string>& workflow);

}  // namespace talvorin::services::assistant
