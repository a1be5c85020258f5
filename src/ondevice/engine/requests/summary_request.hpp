// The summary generation request: the engine worker's language model writes one note draft
// from a prepared prompt, relaying previews and token progress while it writes. Blocks the
// calling thread under the worker client's request lock; `cancel` ends any wait at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "ondevice/engine/sidecar.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

using SummaryGeneration = worker_codec::response::SummaryText;

struct SummaryRequest {
  std::string model_dir;
  std::string prompt;
  std::optional<std::string> cache_key;
  std::optional<std::string> output_schema;
  std::uint64_t max_tokens = 0;
  std::uint64_t seed = 0;
  worker_codec::LanguageModelPrecision precision = worker_codec::LanguageModelPrecision::Checkpoint;
  std::optional<std::uint8_t> kv_bits;
  // A reply that generated more tokens than this is not accepted.
  std::uint64_t token_limit = 0;
};

using SummaryPreviewCallback = std::function<void(const std::string& text)>;
using SummaryProgressCallback =
    std::function<void(worker_codec::EngineStage stage, std::uint64_t completed, std::uint64_t total)>;

std::string_view summary_failure_message(worker_codec::LanguageModelFailureCode code);

Result<SummaryGeneration> generate_summary(SidecarClient& client, const SummaryRequest& request,
                                           const SummaryPreviewCallback& on_preview,
                                           const SummaryProgressCallback& on_progress, std::stop_token cancel);

// Lock and sign-out: a running worker drops its language model and with it every conversation's
// state it kept for drafts and chats. A worker that does not confirm within 2 s is stopped.
void unload_language_model(SidecarClient& client);

// The preparation's one short generation: loads the summary model and returns.
Result<SummaryGeneration> prepare_summary(SidecarClient& client, const std::string& model_dir);

}  // namespace requests
}  // namespace talvorin::ondevice::engine
