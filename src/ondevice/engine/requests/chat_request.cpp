/*
 * Runs the assistant's chat requests against the engine worker: generating a reply, warming a
 * conversation ahead of time and releasing a cached one. coordinated_chat queues for a lease and
 * calls generate_chat, starting over when the attempt is preempted; warm_assistant runs warm_chat
 * under a lease its caller already holds. Each exchange holds the pipe lock throughout and sets
 * deadlines on its guard. They differ in how they stop: generate_chat kills the worker on failure
 * or cancellation, while warm_chat first asks it to give up the request so that it can stay up.
 */
#include "ondevice/engine/requests/chat_request.hpp"

#include <openssl/crypto.h>

#include "ondevice/engine/requests/exchange_support.hpp"
#include "ondevice/models/model_paths.hpp"
#include "platform/log/log.hpp"
#include "protocol/language_model.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

namespace rq = worker_codec::request;
namespace rs = worker_codec::response;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kCouldNotFinish = "The assistant could not finish. Try again.";
constexpr const char* kRequestStopped = "The assistant request stopped.";
constexpr const char* kWarmingStopped = "Assistant warming stopped.";
// 512 KiB, measured on the serialised payload, so JSON quoting and escapes count towards it.
constexpr std::size_t kMaxPayloadBytes = 524'288;
constexpr std::size_t kMaxTools = 4;
constexpr std::size_t kMaxToolCalls = 4;
constexpr std::size_t kMaxFrames = 8'192;
constexpr Priority kAssistantClass = 6;

// Clears the characters it holds on each way out of a scope, early returns included.
// OPENSSL_cleanse is used because a plain memset just before the memory is freed may be optimised
// away.
struct WipedText {
  std::string text;
  ~WipedText() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// True when `next` starts with all of `held`. "Hel" then "Hello" passes, an equal text passes,
// "Help" then "Hello" fails, and an empty `held` accepts anything.
bool extends(const std::string& held, const std::string& next) {
  return next.size() >= held.size() && next.compare(0, held.size(), held) == 0;
}

}  // namespace

// Messages and tools are serialised to strings first and then embedded as fields of an outer JSON
// text. The replace handler substitutes invalid UTF-8, where the default handler would throw.
std::string chat_payload(const ChatInput& input) {
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  protocol::ChatGeneratePayload payload{input.messages.dump(-1, ' ', false, kReplace),
                                        input.tools.dump(-1, ' ', false, kReplace),
                                        input.require_tool_call,
                                        input.final_answer_only,
                                        {input.permissions.quote_ids, input.permissions.prose_ids},
                                        input.static_system};
  std::string text = worker_codec::payload_fields(payload).dump(-1, ' ', false, kReplace);
  // Must follow the dump above, which still reads these strings.
  OPENSSL_cleanse(payload.messages.data(), payload.messages.size());
  if (payload.static_system) OPENSSL_cleanse(payload.static_system->data(), payload.static_system->size());
  return text;
}

// Sends one chat request and streams its progress to `sink`, which may be empty. The exchange
// lambda returns at the first problem, and the code after it clears the deadline, kills the worker
// if needed and picks the error.
Result<ChatGeneration> generate_chat(SidecarClient& client, const std::string& model_dir, const ChatInput& input,
                                     std::stop_token cancel, const ChatEventSink& sink, const ChatLimits& limits) {
  WipedText payload;
  try {
    payload.text = chat_payload(input);
  } catch (...) {
    return std::unexpected(WorkspaceError::model_unavailable(kCouldNotFinish));
  }
  // These checks come before the client is touched, so rejected input never disturbs the worker. A
  // payload of 524,288 bytes passes and 524,289 does not; tools must be an array of at most four,
  // and requiring a tool call needs at least one.
  const bool tools_ok = input.tools.is_array() && input.tools.size() <= kMaxTools;
  if (payload.text.size() > kMaxPayloadBytes || !tools_ok || (input.require_tool_call && input.tools.empty())) {
    return std::unexpected(WorkspaceError::validation("Use less context in this conversation."));
  }
  client.begin_request();
  auto guard = client.lock_pipes(cancel);
  if (!guard) return std::unexpected(WorkspaceError::cancelled(kRequestStopped));

  const auto start = Clock::now();
  // Two limits run together and the earlier one applies. The progress limit moves with each
  // advance, the request limit never does. With a stall limit of 20 s and a request limit of 300
  // s, progress at 290 s moves the first to 310 s, but the exchange still ends at 300 s. The clock
  // starts here, so worker start and model load use up the first-progress time.
  auto progress_deadline = start + limits.first_progress;
  const auto request_limit = start + limits.request;
  const auto earliest = [&] { return std::min(progress_deadline, request_limit); };
  guard->set_deadline(earliest());

  WipedText answer;
  WipedText tool_progress;
  ChatGeneration generation;
  std::optional<worker_codec::ChatProgressStage> last_stage;
  std::uint64_t prefill_seen = 0;
  bool text_started = false;
  bool prefill_progress_seen = false;

  const auto exchange = [&]() -> RequestResult<void> {
    TRY_VOID(client.ensure_running(*guard));
    auto loaded = TRY(client.request(*guard, rq::LoadLanguageModel{model_dir, client.kernel_library().string()}));
    if (!std::holds_alternative<rs::LanguageModelLoaded>(loaded))
      return std::unexpected(exchange::fault("model not loaded"));
    client.set_language_model_loaded();
    client.invalidate_speech_residency();
    const std::string id = client.next_request_id();
    // The request announces the payload's size and the bytes follow in the same write, so
    // `payload.text` must not change between the two.
    rq::ChatGenerate request{input.cache_key,       payload.text.size(), protocol::kMaxGeneratedTokens,
                             input.thinking_budget, input.use_cache,     input.precision,
                             input.kv_bits};
    TRY_VOID(client.write(*guard, id, request, exchange::bytes_of(payload.text)));
    // Called only when something has advanced. Repeated frames do not extend the time, so a worker
    // that keeps talking without getting further still runs out.
    const auto progressed = [&] {
      progress_deadline = Clock::now() + limits.stall;
      guard->set_deadline(earliest());
    };
    for (std::size_t frames = 0; frames < kMaxFrames; ++frames) {
      if (Clock::now() >= earliest()) {
        platform::log::warning("assistant response deadline expired");
        return std::unexpected(exchange::fault("deadline"));
      }
      auto frame = client.read(*guard);
      if (!frame) {
        // A timeout is only logged separately; each read error ends the exchange in the same way.
        if (const auto* f = std::get_if<worker_codec::ProtocolError>(&frame.error());
            f != nullptr && f->io_error() == std::errc::timed_out) {
          platform::log::warning("assistant request deadline elapsed");
        }
        return std::unexpected(frame.error());
      }
      // A frame with another id is not skipped but ends the exchange.
      if (frame->id != id) return std::unexpected(exchange::fault("chat reply identity differs"));
      // Checked again after the read, so a frame that arrives too late is not accepted.
      if (Clock::now() >= earliest()) {
        platform::log::warning("assistant response deadline expired");
        return std::unexpected(exchange::fault("deadline"));
      }
      auto& message = frame->message;
      if (auto* progress = std::get_if<rs::ChatProgress>(&message)) {
        using S = worker_codec::ChatProgressStage;
        // Stages may not go backwards: once text or tool progress has begun only Generating is
        // valid, and Loading is refused after prefill progress.
        if (text_started && progress->stage != S::Generating) return std::unexpected(exchange::fault("stage"));
        if (!text_started && progress->stage == S::Loading && prefill_progress_seen) {
          return std::unexpected(exchange::fault("stage"));
        }
        // `last_stage` starts empty, which differs from every stage, so the first report always
        // reaches the sink.
        if (progress->stage != last_stage) {
          last_stage = progress->stage;
          if (sink) sink(chat_event::Stage{progress->stage});
        }
        // Only a higher token count is progress. Counts of 128, 128 and 256 move the deadline
        // twice, not three times.
        if (progress->stage == S::Prefill && !text_started && progress->completed_tokens > prefill_seen) {
          prefill_seen = progress->completed_tokens;
          prefill_progress_seen = true;
          progressed();
          if (sink) sink(chat_event::PrefillProgress{progress->completed_tokens, progress->total_tokens});
        }
        if (progress->stage == S::Generating) text_started = true;
      } else if (auto* delta = std::get_if<rs::ChatDelta>(&message)) {
        // A delta carries the whole answer so far, not just the new part, so it has to extend the
        // text already held. An equal text is accepted and sent on but gains no time.
        if (!extends(answer.text, delta->text)) return std::unexpected(exchange::fault("delta"));
        if (delta->text.size() > answer.text.size()) progressed();
        answer.text = delta->text;
        text_started = true;
        if (sink) sink(chat_event::Text{answer.text});
      } else if (auto* step = std::get_if<rs::ChatToolProgress>(&message)) {
        if (!extends(tool_progress.text, step->text)) return std::unexpected(exchange::fault("tool progress"));
        if (step->text.size() > tool_progress.text.size()) progressed();
        tool_progress.text = step->text;
        text_started = true;
        if (sink) sink(chat_event::ToolProgress{tool_progress.text});
      } else if (auto* call = std::get_if<rs::ChatToolCall>(&message)) {
        // A fifth call ends the exchange; the four already collected are dropped with it.
        if (generation.tool_calls.size() == kMaxToolCalls) return std::unexpected(exchange::fault("tool calls"));
        generation.tool_calls.push_back({call->call_id, call->name, call->arguments});
        // Progress text starts anew for each tool call. Left in place, the old text would make the
        // next call's progress fail the prefix check.
        OPENSSL_cleanse(tool_progress.text.data(), tool_progress.text.size());
        tool_progress.text.clear();
        progressed();
      } else if (auto* done = std::get_if<rs::ChatDone>(&message)) {
        // The only successful way out of the loop, so ChatDone has to be among the first 8,192
        // frames.
        generation.done = std::move(*done);
        return {};
      } else if (auto* error = std::get_if<rs::SummaryError>(&message)) {
        platform::log::error("assistant worker failed code={}",
                             platform::log::name_in<worker_codec::kLanguageModelFailureCode>(error->code));
        return std::unexpected(exchange::fault("language model error"));
      } else {
        return std::unexpected(exchange::fault("unexpected frame"));
      }
    }
    return std::unexpected(exchange::fault("chat response exceeded its frame limit"));
  };

  auto ended = exchange();
  guard->set_deadline(std::nullopt);
  // A finished answer is still discarded if cancellation was requested meanwhile, and the worker
  // is then killed as it is after a failure. Cancellation also wins over the failure message.
  if (ended && !cancel.stop_requested()) return generation;
  client.kill(*guard);
  if (cancel.stop_requested()) return std::unexpected(WorkspaceError::cancelled(kRequestStopped));
  return std::unexpected(WorkspaceError::model_unavailable(kCouldNotFinish));
}

// Prepares the worker for a conversation whose payload the caller has already serialised. It
// returns success only for a ChatWarmed reply with no cancellation requested.
Status warm_chat(SidecarClient& client, const WarmChatInput& input, std::stop_token cancel) {
  const auto stopped = [] { return Status(std::unexpected(WorkspaceError::cancelled(kWarmingStopped))); };
  const auto failed = [] { return Status(std::unexpected(WorkspaceError::model_unavailable(kCouldNotFinish))); };
  client.begin_request();
  auto guard = client.lock_pipes(cancel);
  if (!guard || cancel.stop_requested()) return stopped();
  // If the interrupt itself fails, its error replaces `otherwise`. warm_assistant depends on this
  // to recognise a worker that did not stop.
  const auto interrupt_then = [&](Status otherwise) -> Status {
    TRY_VOID(client.interrupt_locked(*guard));
    return otherwise;
  };

  // One limit of 30 s covers both starting the worker and loading the model.
  guard->set_deadline(Clock::now() + std::chrono::seconds(30));
  if (auto started = client.ensure_running(*guard); !started) {
    guard->set_deadline(std::nullopt);
    return interrupt_then(cancel.stop_requested() ? stopped() : failed());
  }
  // Nothing has been requested yet, so a cancellation leaves without interrupting the worker.
  if (cancel.stop_requested()) return stopped();
  if (!guard->has_pipes()) return failed();
  auto loaded = client.request(*guard, rq::LoadLanguageModel{input.model_dir, client.kernel_library().string()});
  if (!loaded || !std::holds_alternative<rs::LanguageModelLoaded>(*loaded)) {
    guard->set_deadline(std::nullopt);
    return interrupt_then(failed());
  }
  client.invalidate_speech_residency();
  guard->set_deadline(std::nullopt);
  // The load has been answered and no other request is open, so a stop here can leave the worker
  // running with its model.
  if (cancel.stop_requested()) return stopped();
  if (!guard->has_pipes()) return failed();

  const std::string id = client.next_request_id();
  rq::WarmChat request{input.payload.size(), input.precision, input.kv_bits};
  if (auto written = client.write(*guard, id, request, exchange::bytes_of(input.payload)); !written) {
    return interrupt_then(failed());
  }
  // Wait for the reply for up to 180 s, or until the token fires.
  std::optional<worker_codec::Response> reply;
  guard->set_deadline(Clock::now() + std::chrono::seconds(180));
  if (auto answered = client.await(*guard, id)) reply = std::move(*answered);
  guard->set_deadline(std::nullopt);
  // Tries to end the request without losing the worker. The token has already fired, so watching
  // stops before the pipes are used again. The cancel has its own id and names the original
  // request, and the answer is awaited under the original id: 1 s for the write, then 15 s for the
  // reply. With no reply the worker is interrupted below.
  if (!reply && cancel.stop_requested()) {
    guard->stop_watching();
    guard->set_deadline(Clock::now() + std::chrono::seconds(1));
    if (client.write(*guard, client.next_request_id(), rq::CancelRequest{id})) {
      guard->set_deadline(Clock::now() + std::chrono::seconds(15));
      if (auto answered = client.await(*guard, id)) reply = std::move(*answered);
    }
    guard->set_deadline(std::nullopt);
  }
  // Each of these replies shows that the worker has finished with the request and can be kept,
  // even SummaryError, which is still returned as a failure.
  const bool healthy = reply && (std::holds_alternative<rs::ChatWarmed>(*reply) ||
                                 std::holds_alternative<rs::ChatWarmCancelled>(*reply) ||
                                 std::holds_alternative<rs::SummaryError>(*reply));
  if (!healthy) return interrupt_then(cancel.stop_requested() ? stopped() : failed());
  client.schedule_idle_shutdown_after(kLightIdleDelay);
  if (std::holds_alternative<rs::ChatWarmed>(*reply) && !cancel.stop_requested()) return {};
  return cancel.stop_requested() ? stopped() : failed();
}

// Returns true only when the worker confirms the release. Without a running worker it returns
// false and does not start one.
bool release_chat(SidecarClient& client, const std::string& cache_key) {
  auto guard = client.lock_pipes();
  if (!guard->has_pipes() || !client.worker_pid()) return false;
  guard->set_deadline(Clock::now() + std::chrono::seconds(2));
  auto reply = client.request(*guard, rq::ChatRelease{cache_key});
  guard->set_deadline(std::nullopt);
  if (reply && std::holds_alternative<rs::ChatReleased>(*reply)) return true;
  // An unconfirmed release costs the worker, because a late reply could otherwise still arrive on
  // the pipe.
  client.kill(*guard);
  return false;
}

Result<ChatResult> coordinated_chat(const std::shared_ptr<ModelCoordinator>& coordinator, const ChatInput& input,
                                    std::stop_token cancel, const ChatEventSink& sink) {
  // Taken once, outside the loop, so a request that was preempted queues again with its original
  // arrival time.
  const auto arrival = EngineClock::now();
  std::chrono::nanoseconds waited{0};
  while (true) {
    const auto queued = Clock::now();
    const EngineWork assistant_work{std::nullopt, arrival, kAssistantClass, EngineWorkKind::Assistant};
    auto lease = TRY(coordinator->acquire_work(assistant_work, cancel, [&](std::size_t position) {
      if (sink) sink(chat_event::Queued{position});
    }));
    // Adds up queue time over all attempts and leaves out running time: waits of 2 s and 3 s
    // around a preempted run give 5 s.
    waited += Clock::now() - queued;
    // Sent once per attempt. After a preemption the sink sees it again and the answer text starts
    // from nothing.
    if (sink) sink(chat_event::Started{});
    const auto model_dir = models::language_model_directory(coordinator->state().models_folder());
    auto attempt = coordinator->execute_attempt(lease, cancel, [&](std::stop_token work) {
      return generate_chat(coordinator->sidecar(), model_dir, input, work, sink);
    });
    if (attempt.is_done()) {
      // Released before the result is unpacked, because a finished attempt can still hold an error
      // and TRY would return at once.
      lease.release();
      auto generated = TRY(attempt.take());
      return ChatResult{std::move(generated), waited};
    }
    const bool preempted = attempt.is_preempted();
    // Takes over the lease and has to succeed before the loop may queue again; a failure here ends
    // the request.
    TRY_VOID(coordinator->reap_after_attempt(std::move(lease)));
    if (!preempted) return std::unexpected(WorkspaceError::cancelled(std::string(kAttemptCancelledMessage)));
  }
}

Status warm_assistant(ModelCoordinator& coordinator, const EngineLease& lease, const WarmChatInput& input,
                      std::stop_token cancel) {
  // warm_chat accepts a single token, so this source joins the caller's cancellation and the
  // lease's preemption. It is declared before the callbacks because they refer to it and must be
  // destroyed first.
  std::stop_source own;
  const auto stop_own = [&own] { own.request_stop(); };
  Status warmed;
  {
    std::stop_callback on_cancel(cancel, stop_own);
    std::stop_callback on_preempt(lease.token(), stop_own);
    warmed = warm_chat(coordinator.sidecar(), input, own.get_token());
  }
  // Read before a close below, which cancels the lease too.
  const bool preempted = lease.is_preempted();
  // The worker is still busy with a request it would not give up: no later work may start.
  if (!warmed && warmed.error().message() == kWorkerNotStoppedMessage) coordinator.scheduler().close();
  // Preemption counts as success whatever warm_chat returned. The check above comes first, so a
  // worker that did not stop still closes the scheduler.
  if (preempted) return {};
  return warmed;
}

}  // namespace requests
}  // namespace talvorin::ondevice::engine
