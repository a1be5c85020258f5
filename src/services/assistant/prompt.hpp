// The ordered chat messages the on-device model receives for one request: the system text, the
// attached context, the replayed conversation, the tool exchanges and the question, each tool
// result as an untrusted-record-data block; the greeting test that picks the record-free route;
// and the fitting of a request into the model's token ceilings. Pure functions over values.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/citation.hpp"
#include "domain/assistant/message_view.hpp"
#include "services/language_model/language_model_tokenizer.hpp"

namespace talvorin::services::assistant {

namespace da = domain::assistant;

inline constexpr std::size_t kPromptCeiling = 31'232;
inline constexpr std::size_t kHistoryCeiling = 12'000;
inline constexpr std::size_t kToolEvidenceCeiling = 6'000;

inline constexpr std::string_view kLookupBudgetNote =
    "Native turn state: No more record lookups are available. Finish with submit_grounded_answer using retained "
    "evidence, or kind=not_established. No further lookups.";
inline constexpr std::string_view kAcceptedAcknowledgement = R"({"status":"accepted"})";
inline constexpr std::string_view kQuestionSeparator = "\n\nTherapist question:\n";
inline constexpr std::string_view kBlankedToolEvidence =
    "[Earlier tool evidence omitted to keep this conversation within its budget]";
inline constexpr std::string_view kShortenedMarker = "\n[Source shortened to the context budget]";

struct ChatMessagePayload {
  std::string role;
  std::string content;
  std::optional<nlohmann::json> tool_calls;
  std::optional<std::string> tool_call_id;
  bool pinned = false;  // never dropped or blanked by the fitting; not serialised

  static ChatMessagePayload text(std::string role, std::string content, bool pinned = false) {
    return {std::move(role), std::move(content), std::nullopt, std::nullopt, pinned};
  }
  // role, content, then tool_calls and tool_call_id only when present.
  nlohmann::ordered_json to_json() const;
};

nlohmann::json messages_json(std::span<const ChatMessagePayload> messages);

// The token counts of the chat model: a message list (with the request's tools) through the
// chat template the worker renders it with, and plain text.
struct PromptCounter {
  std::function<Result<std::size_t>(std::span<const ChatMessagePayload>, std::span<const nlohmann::json>)> chat;
  std::function<Result<std::size_t>(std::string_view)> text;
};
PromptCounter counter_of(std::shared_ptr<const language_model::LanguageModelTokenizer> tokenizer);

nlohmann::json tool_call_values(std::span<const da::ToolCallRecord> calls);
ChatMessagePayload tool_message(const da::ToolResultRecord& result, std::span<const da::AssistantCitation> citations);
ChatMessagePayload user_turn(std::string_view question, std::span<const da::ToolResultRecord> results,
                             std::span<const da::AssistantCitation> citations);
std::vector<ChatMessagePayload> assemble_chat_messages(std::string_view system,
                                                       std::optional<std::string_view> attached,
                                                       std::span<const da::AssistantMessageView> history,
                                                       std::string_view question,
                                                       std::span<const da::ToolResultRecord> results,
                                                       std::span<const da::AssistantCitation> citations);
Status close_tool_budget(std::vector<ChatMessagePayload>& messages);
// The system text, when the request's system text and tools are one of the fixed route
// configurations (the worker keeps a warm prefix for each); none otherwise.
Result<std::optional<std::string>> shared_static_system(std::span<const ChatMessagePayload> messages,
                                                        std::span<const nlohmann::json> tools);
bool record_free_intro(std::string_view question, std::span<const da::AssistantMessageView> history,
                       bool has_attached_context);

// Within the prompt ceiling (tools included) and the history ceiling: old unpinned tool evidence
// is blanked, then the oldest exchanges are dropped.
Status fit_chat_messages(std::vector<ChatMessagePayload>& messages, std::span<const nlohmann::json> tools,
                         const PromptCounter& count);
// The turn's tool results within the tool-evidence ceiling, shortening the newest only or all.
Status bound_tool_results(std::vector<da::ToolResultRecord>& results, bool newest_only,
                          std::span<const da::AssistantCitation> citations, const PromptCounter& count);

}  // namespace talvorin::services::assistant
