/*
 * Feeds queued audio and phrase breaks to the speech worker one item at a time, waiting for the
 * reply to each before taking the next. `dictate` waits for a lease, then runs the exchange inside
 * `execute_attempt`, whose stop token governs both the wait for the pipes and the wait for input.
 * The producer shares just the `DictationChannel` with that loop, and closing it makes the loop
 * send a stop request and finish.
 */
#include "ondevice/engine/requests/dictation_request.hpp"

#include <atomic>

#include "ondevice/engine/requests/exchange_support.hpp"
#include "ondevice/models/model_paths.hpp"
#include "ondevice/engine/requests/speech_exchanges.hpp"
#include "ondevice/engine/warmups.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

namespace rq = worker_codec::request;
namespace rs = worker_codec::response;

namespace {

constexpr Priority kDictationClass = 1;
constexpr std::uint64_t kMaxTextCharacters = 4'096;

// Both tests must hold: the warm-up's cell reads running, and the work now blocking the queue is a
// transcription preparation. Any other blocker counts as ordinary waiting.
bool is_own_warmup_active(ModelCoordinator& coordinator, const std::optional<DictationWarmupCells>& cells) {
  if (!cells || cells->first->load() != kWarmupRunning) return false;
  const auto blocker = coordinator.active_blocker();
  return blocker && blocker->kind == EngineWorkKind::Preparation &&
         blocker->preparation == ModelCapability::Transcription;
}

// The run on the worker under the request lock; the worker is gone after any failure.
Status run_dictation_exchange(ModelCoordinator& coordinator, const domain::Uuid& generation,
                              const domain::vocabulary::ApprovedVocabulary& vocabulary,
                              const worker_codec::ModelPaths& paths, DictationChannel& inputs,
                              const DictationCallbacks& callbacks, std::stop_token work) {
  auto& client = coordinator.sidecar();
  // Taken before the request begins and handed back once the worker is ready, so the confirmation
  // refers to the residency as it stood at this point.
  const std::uint64_t residency = client.residency_generation();
  client.begin_request();
  const auto stopped = [] { return Status(std::unexpected(WorkspaceError::cancelled("Dictation stopped."))); };
  auto guard = client.lock_pipes(work);
  if (!guard) return stopped();
  DictationOperation phase = DictationOperation::Start;
  // Cancellation wins over whatever error came back. Otherwise the generic stopped message is
  // replaced by one for the step reached, keeping its code; `phase` is captured by reference, so
  // it has to be updated before each write.
  const auto fail = [&](ExchangeOutcome outcome) -> Status {
    if (guard->cancelled()) {
      client.kill(*guard);
      return stopped();
    }
    auto error = client.discard_after(*guard, outcome, "dictation");
    if (error.message() == kWorkerStoppedMessage) {
      error = WorkspaceError(error.code(), std::string(dictation_failure_message(phase)));
    }
    return std::unexpected(std::move(error));
  };

  if (auto started = client.ensure_running(*guard); !started) return fail(std::move(started.error()));
  if (auto configured = client.configure_vocabulary(*guard, vocabulary); !configured) {
    return fail(std::move(configured.error()));
  }
  const std::string tag = generation.to_string();
  auto ready = client.request(*guard, rq::DictationStart{tag, paths, kMaxTextCharacters});
  if (!ready) return fail(std::move(ready.error()));
  if (std::holds_alternative<rs::Error>(*ready)) {
    client.kill(*guard);
    return std::unexpected(WorkspaceError::model_unavailable(std::string(dictation_failure_message(phase))));
  }
  const auto* confirmed = std::get_if<rs::DictationReady>(&*ready);
  // A ready reply that carries another run's tag is a protocol error, so a stale answer cannot
  // start this run.
  if (confirmed == nullptr || confirmed->generation != tag) {
    return fail(RequestError(worker_codec::ProtocolError::fixed("dictation did not start")));
  }
  client.confirm_speech_residency(residency, worker_codec::PrepareScope::Dictation);
  phase = DictationOperation::Audio;
  if (callbacks.ready) callbacks.ready();

  // Without a text callback the events are dropped and the run goes on.
  const auto consume = [&](std::vector<worker_codec::DictationDelta>&& events) -> RequestResult<bool> {
    return callbacks.text ? callbacks.text(std::move(events)) : true;
  };
  while (true) {
    auto input = inputs.next(work);
    // `next` returns nothing both at the end of input and on a stop, so the token has to be tested
    // first. Otherwise a cancelled run would be sent to the worker as a normal end of input.
    if (work.stop_requested()) {
      client.kill(*guard);
      return stopped();
    }
    const std::string id = client.next_request_id();
    RequestResult<void> written;
    if (!input) {
      phase = DictationOperation::Stop;
      written = client.write(*guard, id, rq::DictationStop{tag});
    } else if (auto* audio = std::get_if<dictation_input::Audio>(&*input)) {
      client.begin_request();
      phase = DictationOperation::Audio;
      // The request carries both sample and byte counts: 3,200 bytes are 1,600 samples as Pcm16,
      // or 800 in the four-byte format.
      const std::size_t width = audio->format == worker_codec::SampleFormat::Pcm16 ? 2 : 4;
      written = client.write(
          *guard, id, rq::DictationAudio{tag, audio->pcm.size() / width, audio->pcm.size(), audio->format}, audio->pcm);
    } else {
      phase = DictationOperation::Flush;
      written = client.write(*guard, id, rq::DictationFlush{tag});
    }
    if (!written) return fail(std::move(written.error()));
    auto goes_on = dictation_response(client, *guard, id, generation, phase, consume);
    if (!goes_on) return fail(std::move(goes_on.error()));
    // Two ways to succeed: the stop request has been answered, or the response handling said not
    // to go on.
    if (!input || !*goes_on) return {};
  }
}

}  // namespace

bool DictationChannel::push(DictationInput input, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; });
  // The wait can end on a stop with the queue still full, so the token is tested again before the
  // item is added.
  if (closed_ || stop.stop_requested()) return false;
  items_.push_back(std::move(input));
  // Producers and the reader wait on the same condition variable, so waking a single waiter could
  // pick the wrong side.
  changed_.notify_all();
  return true;
}

// The smaller of `limit` and the capacity applies. With capacity 8 and limit 6 it refuses at six
// queued items, while `push` can still fill the last two places.
bool DictationChannel::try_push(DictationInput input, std::size_t limit) {
  std::lock_guard lock(mutex_);
  if (closed_ || items_.size() >= std::min(limit, capacity_)) return false;
  items_.push_back(std::move(input));
  changed_.notify_all();
  return true;
}

// Items already queued stay and are still handed out by `next`; closing only refuses new ones and
// wakes the waiters.
void DictationChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::optional<DictationInput> DictationChannel::next(std::stop_token stop) {
  // One returned object, built in place: moving a maybe-empty variant out trips GCC 12's
  // uninitialised-use analysis.
  std::optional<DictationInput> item;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
  // Tests the queue, not the reason for waking, so what was queued before a close is drained
  // before the end of input is reported.
  if (!items_.empty()) {
    item.emplace(std::move(items_.front()));
    items_.pop_front();
    changed_.notify_all();
  }
  return item;
}

Status dictate(const std::shared_ptr<ModelCoordinator>& coordinator, const domain::Uuid& generation,
               const domain::vocabulary::ApprovedVocabulary& vocabulary, DictationChannel& inputs,
               const DictationCallbacks& callbacks, std::stop_token cancel) {
  TRY_VOID(coordinator->state().require_ready(ModelCapability::Transcription));
  const auto cells = retire_queued_dictation_warmup(*coordinator);
  bool warmup_reported = false;
  const EngineWork dictation_work{std::nullopt, EngineClock::now(), kDictationClass, EngineWorkKind::Dictation};
  auto lease = TRY(coordinator->acquire_work(dictation_work, cancel, [&](std::size_t position) {
    // The warm-up is announced at most once, and from then on no queue position is reported, so
    // the caller does not switch back to a plain queue display.
    if (!warmup_reported && is_own_warmup_active(*coordinator, cells)) {
      warmup_reported = true;
      if (callbacks.warmup_running) callbacks.warmup_running();
    } else if (!warmup_reported && callbacks.queue_position) {
      callbacks.queue_position(position);
    }
  }));
  if (callbacks.admitted) callbacks.admitted();
  const auto paths = models::model_paths(coordinator->state().models_folder());
  auto attempt = coordinator->execute_attempt(lease, cancel, [&](std::stop_token work) {
    return run_dictation_exchange(*coordinator, generation, vocabulary, paths, inputs, callbacks, work);
  });
  // Closed whatever the outcome, so a producer blocked in `push` on a full queue wakes and gets
  // false instead of waiting for a reader that has gone.
  inputs.close();
  if (attempt.is_done()) {
    auto result = attempt.take();
    // Only a success leaves a worker to shut down later.
    if (result) coordinator->sidecar().schedule_idle_shutdown_after(coordinator->sidecar().idle_model_timeout());
    lease.release();
    return result;
  }
  const bool preempted = attempt.is_preempted();
  // The lease is given up to the reap, and an error from the reap is returned in place of the two
  // cancellation messages below.
  TRY_VOID(coordinator->reap_after_attempt(std::move(lease)));
  if (preempted) return std::unexpected(WorkspaceError::cancelled("Dictation stopped for recording."));
  return std::unexpected(WorkspaceError::cancelled(std::string(kAttemptCancelledMessage)));
}

}  // namespace requests
}  // namespace talvorin::ondevice::engine
