/*
 * Runs one summary generation on the engine worker and turns its outcome into a draft, a
 * cancellation or a message for the user. A run holds the pipe guard throughout: it starts the
 * worker, loads the language model, writes the prompt, then reads frames until a final reply
 * arrives. Once the guard is held, each unsuccessful end kills the worker, so that a later request
 * does not read leftovers of this one. Preparation takes the same path with a tiny prompt, while
 * unloading is a separate short request with its own deadline.
 */
#include "ondevice/engine/requests/summary_request.hpp"

#include <chrono>

#include "core/ipc/workspace_error.hpp"
#include "ondevice/engine/requests/exchange_support.hpp"
#include "platform/log/log.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

namespace rq = worker_codec::request;
namespace rs = worker_codec::response;
using worker_codec::EngineStage;

namespace {

constexpr const char* kDraftFailed = "Couldn't create a draft. Try again.";
constexpr const char* kSummaryCancelled = "Summary creation cancelled.";
constexpr const char* kPreparationPrompt = "Return an empty JSON object.";

WorkspaceError draft_failed() { return WorkspaceError::model_unavailable(kDraftFailed); }

// Only workspace errors carry a code of their own; every other kind of request error is logged as
// Internal.
platform::log::Token code_name(const RequestError& error) {
  if (const auto* workspace = std::get_if<WorkspaceError>(&error)) return log_name(workspace->code());
  return log_name(WorkspaceErrorCode::Internal);
}

platform::log::Token failure_name(worker_codec::LanguageModelFailureCode code) {
  return platform::log::name_in<worker_codec::kLanguageModelFailureCode>(code);
}

}  // namespace

std::string_view summary_failure_message(worker_codec::LanguageModelFailureCode code) {
  using C = worker_codec::LanguageModelFailureCode;
  switch (code) {
    case C::TokenizerUnavailable:
      return "The summary tokenizer couldn't be loaded. Reinstall Talvorin and try again.";
    case C::KernelLibraryUnavailable:
      return "The graphics library is missing from this build. Reinstall Talvorin and try again.";
    case C::ModelLoadFailed:
      return "The summary model couldn't be loaded. Restart Talvorin and try again.";
    case C::MemoryLimit:
      return "There isn't enough memory to create this draft. Close other apps and try again.";
    // These two share the general draft message, which is also the fallback below the switch for a
    // value outside the enumerators.
    case C::InvalidRequest:
    case C::GenerationFailed:
      return kDraftFailed;
    case C::OutputLimit:
      return "The draft reached its length limit before finishing. Try again.";
    case C::TooLong:
      return "This session is too long to draft on this computer.";
  }
  return kDraftFailed;
}

Result<SummaryGeneration> generate_summary(SidecarClient& client, const SummaryRequest& request,
                                           const SummaryPreviewCallback& on_preview,
                                           const SummaryProgressCallback& on_progress, std::stop_token cancel) {
  const auto cancelled = [] { return std::unexpected(WorkspaceError::cancelled(kSummaryCancelled)); };
  client.begin_request();
  auto guard = client.lock_pipes(cancel);
  if (!guard) return cancelled();
  // Reported before the worker is started, so the caller can show the loading stage during the
  // wait; the zeros stand for no count yet.
  if (on_progress) on_progress(EngineStage::LoadingLanguageModel, 0, 0);

  // Any failure leaves the stream position unknown: the worker goes with it.
  const auto startup_failed = [&](platform::log::Token code) -> Result<SummaryGeneration> {
    // The kill comes before the cancellation test so that both outcomes drop the worker; a
    // cancelled run then returns the cancellation and logs no error.
    client.kill(*guard);
    if (guard->cancelled()) return cancelled();
    platform::log::error("summary worker startup failed code={}", code);
    return std::unexpected(draft_failed());
  };
  const auto protocol_failed = [&]() -> Result<SummaryGeneration> {
    client.kill(*guard);
    if (guard->cancelled()) return cancelled();
    platform::log::error("summary worker protocol failed");
    return std::unexpected(draft_failed());
  };

  if (auto started = client.ensure_running(*guard); !started) return startup_failed(code_name(started.error()));
  auto loaded = client.request(*guard, rq::LoadLanguageModel{request.model_dir, client.kernel_library().string()});
  if (!loaded) return startup_failed(code_name(loaded.error()));
  if (const auto* error = std::get_if<rs::SummaryError>(&*loaded)) {
    return startup_failed(failure_name(error->code));
  }
  // A reply that is neither an error nor the load confirmation also counts as a failed startup.
  if (!std::holds_alternative<rs::LanguageModelLoaded>(*loaded)) return startup_failed("Internal");
  client.invalidate_speech_residency();

  rq::GenerateSummary generate;
  generate.cache_key = request.cache_key;
  generate.output_schema = request.output_schema;
  // Counts bytes, not characters, and must equal the length of the payload written with the
  // request below: a prompt of "é" in UTF-8 gives 2.
  generate.payload_bytes = request.prompt.size();
  generate.max_tokens = request.max_tokens;
  // The presence of a schema decides, not its content: with one the temperature is 0.0, without
  // one 0.2.
  generate.temperature = request.output_schema ? 0.0F : 0.2F;
  generate.seed = request.seed;
  generate.precision = request.precision;
  generate.kv_bits = request.kv_bits;
  const std::string id = client.next_request_id();
  if (auto written = client.write(*guard, id, generate, exchange::bytes_of(request.prompt)); !written) {
    return protocol_failed();
  }

  std::optional<worker_codec::Response> final_reply;
  // Previews and progress keep the loop going; the first frame of any other type under this id
  // ends it, whether it is a draft, an error or something unexpected.
  while (!final_reply) {
    auto frame = client.read(*guard);
    if (!frame) return protocol_failed();
    // The pipes are held for this request alone, so a frame with another id means the stream is
    // out of step.
    if (frame->id != id) return protocol_failed();
    if (auto* preview = std::get_if<rs::SummaryPreview>(&frame->message)) {
      if (on_preview) on_preview(preview->text);
    } else if (auto* progress = std::get_if<rs::Progress>(&frame->message)) {
      // Both counts must be present before either is dereferenced. A writing report without them
      // is passed on as 0 of 0, while a loading or reading report without them is dropped.
      const bool counted = progress->completed_tokens && progress->total_tokens;
      const bool relayed = progress->stage == EngineStage::LoadingLanguageModel ||
                           progress->stage == EngineStage::ReadingConversation ||
                           progress->stage == EngineStage::WritingDraft;
      if (relayed && counted && on_progress) {
        on_progress(progress->stage, *progress->completed_tokens, *progress->total_tokens);
      } else if (progress->stage == EngineStage::WritingDraft && !counted && on_progress) {
        on_progress(EngineStage::WritingDraft, 0, 0);
      }
    } else {
      final_reply = std::move(frame->message);
    }
  }

  // A draft is kept only if it respects the token limit and no stop was requested, even one that
  // came after the last frame. With a limit of 4, a reply of 4 generated tokens passes and one of
  // 5 falls through to the last failure below.
  if (auto* text = std::get_if<rs::SummaryText>(&*final_reply);
      text != nullptr && text->generated_tokens <= request.token_limit && !cancel.stop_requested()) {
    client.set_language_model_loaded();
    client.schedule_idle_shutdown_after(client.idle_model_timeout());
    return std::move(*text);
  }
  // Tested before the worker's error, so a cancelled run reports its cancellation whatever the
  // final reply was.
  if (cancel.stop_requested()) {
    client.kill(*guard);
    return cancelled();
  }
  if (const auto* error = std::get_if<rs::SummaryError>(&*final_reply)) {
    client.kill(*guard);
    platform::log::error("summary worker failed code={}", failure_name(error->code));
    return std::unexpected(WorkspaceError::model_unavailable(std::string(summary_failure_message(error->code))));
  }
  // Reached by a draft over the token limit as well as by a reply of an unexpected type.
  client.kill(*guard);
  platform::log::error("summary worker returned an unexpected final response");
  return std::unexpected(draft_failed());
}

void unload_language_model(SidecarClient& client) {
  auto guard = client.lock_pipes();
  // A worker that never loaded the model holds nothing to drop.
  if (!guard->has_pipes() || !client.may_hold_language_model()) return;
  client.begin_request();
  guard->set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  auto reply = client.request(*guard, rq::UnloadLanguageModel{});
  // Cleared as soon as the request returns, so the two seconds bound this exchange only.
  guard->set_deadline(std::nullopt);
  if (reply && std::holds_alternative<rs::LanguageModelUnloaded>(*reply)) return;
  platform::log::warning("summary worker did not unload its model");
  client.kill(*guard);
}

Result<SummaryGeneration> prepare_summary(SidecarClient& client, const std::string& model_dir) {
  SummaryRequest request;
  request.model_dir = model_dir;
  request.prompt = kPreparationPrompt;
  // The request and the acceptance check use the same small limit, so a reply that keeps to the
  // requested maximum is accepted.
  request.max_tokens = 4;
  request.token_limit = 4;
  request.seed = 42;
  // Nothing requests a stop on this source, so the run cannot be cancelled through its token.
  std::stop_source never;
  return generate_summary(client, request, {}, {}, never.get_token());
}

}  // namespace requests
}  // namespace talvorin::ondevice::engine
