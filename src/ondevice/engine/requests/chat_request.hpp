// Assistant chat on the engine worker's language model: one generation streamed back as it
// grows (with its time limits and frame bounds), the warm-up that prefills the assistant's
// static prompt, the release of one conversation's cache, and the coordinator's admitted,
// preemptable chat. Blocking calls; the event sink runs on the calling thread between reads.
// The payload and the held texts are overwritten with zeros when released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/source_permissions.hpp"
#include "ondevice/engine/model_coordinator.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

using domain::assistant::AssistantSourcePermissions;

struct ToolCallRecord {
  std::string id;
  std::string name;
  std::string arguments;
};

struct ChatInput {
  nlohmann::json messages = nlohmann::json::array();  // role, content, tool_calls, tool_call_id
  nlohmann::json tools = nlohmann::json::array();
  bool require_tool_call = false;
  bool final_answer_only = false;
  AssistantSourcePermissions permissions;
  // The shared static system text of the chat route, when one matches (for prefix reuse).
  std::optional<std::string> static_system;
  std::string cache_key;
  std::uint64_t thinking_budget = 0;
  bool use_cache = false;
  worker_codec::LanguageModelPrecision precision = worker_codec::LanguageModelPrecision::Checkpoint;
  std::optional<std::uint8_t> kv_bits;
};

namespace chat_event {
struct Queued {
  std::size_t position = 0;
};
struct Started {};
struct Stage {
  worker_codec::ChatProgressStage stage{};
};
struct PrefillProgress {
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
};
struct Text {
  std::string text;
};
struct ToolProgress {
  std::string text;
};
}  // namespace chat_event
using ChatGenerationEvent = std::variant<chat_event::Queued, chat_event::Started, chat_event::Stage,
                                         chat_event::PrefillProgress, chat_event::Text, chat_event::ToolProgress>;
using ChatEventSink = std::function<void(const ChatGenerationEvent&)>;

struct ChatGeneration {
  worker_codec::response::ChatDone done;
  std::vector<ToolCallRecord> tool_calls;
};

struct ChatLimits {
  std::chrono::milliseconds first_progress{600'000};
  std::chrono::milliseconds stall{180'000};
  std::chrono::milliseconds request{1'800'000};
};

// The payload keys in their order; throws nothing.
std::string chat_payload(const ChatInput& input);

Result<ChatGeneration> generate_chat(SidecarClient& client, const std::string& model_dir, const ChatInput& input,
                                     std::stop_token cancel, const ChatEventSink& sink, const ChatLimits& limits = {});

struct WarmChatInput {
  std::string model_dir;
  std::string payload;
  worker_codec::LanguageModelPrecision precision = worker_codec::LanguageModelPrecision::Checkpoint;
  std::optional<std::uint8_t> kv_bits;
};
Status warm_chat(SidecarClient& client, const WarmChatInput& input, std::stop_token cancel);
// True when the worker confirmed; a worker that does not is stopped.
bool release_chat(SidecarClient& client, const std::string& cache_key);

struct ChatResult {
  ChatGeneration generation;
  std::chrono::nanoseconds queue_wait{0};
};
// Admitted at class 6, retried with its first arrival after a preemption.
Result<ChatResult> coordinated_chat(const std::shared_ptr<ModelCoordinator>& coordinator, const ChatInput& input,
                                    std::stop_token cancel, const ChatEventSink& sink);

// The assistant pre-warm under a lease its caller was granted. The warm-up stops when `cancel`
// (the workspace run: lock, sign-out) fires or the lease is preempted, and is awaited to its
// end either way. Preempted, it succeeds whatever the worker said; stopped by `cancel`, it
// answers the worker's stop error; a worker that could not be interrupted closes the scheduler.
Status warm_assistant(ModelCoordinator& coordinator, const EngineLease& lease, const WarmChatInput& input,
                      std::stop_token cancel);

}  // namespace requests
}  // namespace talvorin::ondevice::engine
