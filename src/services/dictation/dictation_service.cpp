/*
 * Runs a dictation from the start request to its teardown. The starting thread checks the vault,
 * model and settings, takes the microphone lease, makes an `Active` current and spawns a worker.
 * From then on the worker drives the engine while the starter asks for microphone access, waits
 * for the engine's admission and starts the capture. The two sides meet only through the flags,
 * signals and stop tokens in `Active`. Errors go through `fail`, which records and cancels but
 * leaves the dictation current; `complete` closes the input, publishes Stopped and clears it.
 */
#include "services/dictation/dictation_service.hpp"

#include <cstdio>
#include <future>

#include "core/base/try.hpp"
#include "core/tasks/blocking.hpp"
#include "core/tasks/thread_handover.hpp"
#include "ondevice/engine/warmups.hpp"
#include "vault/time_text.hpp"
#include "vault/vocabulary/approved_vocabulary.hpp"
#include "vault/workspace/settings.hpp"

namespace talvorin::services::dictation {

namespace dd = domain::dictation;
namespace rq = ondevice::worker_codec::request;
namespace rs = ondevice::worker_codec::response;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kCaptureChannel = 64;
constexpr std::chrono::seconds kListLimit{2};
constexpr std::chrono::seconds kCaptureStartLimit{10};

// The Cancelled code matters: `run_worker` treats it as a normal end when a stop was requested,
// and as a failure otherwise.
WorkspaceError stopped() { return WorkspaceError::cancelled(std::string(kStopped)); }
WorkspaceError unavailable() { return WorkspaceError::validation(std::string(kUnavailable)); }
WorkspaceError dictation_off() { return WorkspaceError::validation("Voice dictation is off in Notes settings."); }

// A token that fires when either of two does.
struct EitherToken {
  struct Forward {
    std::stop_source* target;
    void operator()() noexcept { target->request_stop(); }
  };
  // Must stay declared before the callbacks. A token that has already fired runs its callback
  // inside the constructor, so `source` has to exist by then, and it has to outlive both callbacks
  // on destruction.
  std::stop_source source;
  std::stop_callback<Forward> first;
  std::stop_callback<Forward> second;
  EitherToken(std::stop_token a, std::stop_token b)
      : first(std::move(a), Forward{&source}), second(std::move(b), Forward{&source}) {}
  std::stop_token token() const { return source.get_token(); }
};

// Waits for a capture answer until `deadline` or `stop`.
std::optional<Result<ondevice::worker_codec::Response>> await_reply(ondevice::capture::CaptureReply& reply,
                                                                    std::stop_token stop, Clock::time_point deadline,
                                                                    bool& timed_out, bool& cancelled) {
  std::optional<Result<ondevice::worker_codec::Response>> out;
  switch (reply.wait(out, stop, deadline)) {
    case core::tasks::WaitEnd::Ready:
      return out;
    case core::tasks::WaitEnd::Closed:
      return Result<ondevice::worker_codec::Response>(std::unexpected(ondevice::capture::CaptureClient::stopped()));
    case core::tasks::WaitEnd::Stopped:
      cancelled = true;
      return std::nullopt;
    case core::tasks::WaitEnd::TimedOut:
      timed_out = true;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Active::Active(domain::Uuid generation_, dd::DictationRun run_, DictationStatus status_,
               microphone::MicrophoneLease lease_, std::shared_ptr<ondevice::engine::DictationChannel> input_)
    : generation(generation_),
      generation_text(generation_.to_string()),
      run(std::move(run_)),
      status(std::move(status_)),
      input(std::move(input_)),
      lease(std::move(lease_)) {}

DictationService::DictationService(Parts parts) : parts_(std::move(parts)) {}

std::shared_ptr<DictationService> DictationService::create(Parts parts) {
  auto service = std::shared_ptr<DictationService>(new DictationService(std::move(parts)));
  // The sending end goes to the capture client and the receiving end to the router thread, so
  // capture messages are handled away from the threads that make requests.
  auto [events, messages] = core::tasks::bounded_channel<ondevice::capture::CaptureMessage>(kCaptureChannel);
  service->capture_ =
      ondevice::capture::CaptureClient::new_inner(std::move(events), nullptr, false, service->parts_.worker);
  service->access_ = std::make_unique<microphone::MicrophoneAccess>(service->capture_);
  // The router gets a weak pointer; a shared one would keep the service alive for as long as its
  // own thread runs, and the destructor would never be reached.
  service->router_ = std::jthread(route, std::weak_ptr<DictationService>(service), std::move(messages));
  return service;
}

DictationService::~DictationService() { shutdown(); }

// Also runs from the destructor, so it can run twice on one service. `capture_` is null if
// creation failed before the client was made.
void DictationService::shutdown() {
  if (capture_) capture_->shutdown();
  // Destroyed on its own router thread, the service hands the router to the runtime to join.
  core::tasks::join_or_hand_over(router_);
}

// Hands out a shared copy, so the caller's dictation stays valid even if `complete` clears
// `active_` a moment later.
std::shared_ptr<Active> DictationService::current() {
  core::base::MutexLock lock(active_mutex_);
  return active_;
}

std::optional<DictationStatus> DictationService::snapshot() {
  core::base::MutexLock lock(last_mutex_);
  return last_status_;
}

bool DictationService::is_current(const Active& active) {
  core::base::MutexLock lock(active_mutex_);
  return active_ && active_->generation == active.generation;
}

void DictationService::publish(Active& active) {
  // The copy lets the sink run after both locks are released, so a slow sink, or one that calls
  // `snapshot`, holds up nobody and can't deadlock on them.
  DictationStatus copy;
  {
    core::base::MutexLock lock(active.status_mutex);
    copy = active.status;
  }
  {
    core::base::MutexLock lock(last_mutex_);
    last_status_ = copy;
  }
  if (parts_.status_sink) parts_.status_sink(copy);
}

void DictationService::set_phase(Active& active, DictationPhase phase) {
  {
    core::base::MutexLock lock(active.status_mutex);
    active.status.phase = phase;
  }
  publish(active);
}

// Needs a running capture, not a ready recognizer; the status carries that separately in
// `recognizer_ready`.
void DictationService::listening(Active& active) {
  if (active.capture_started.load() && !active.cancel.stop_requested()) set_phase(active, DictationPhase::Listening);
}

// Does nothing for a dictation that is no longer current. The status shows the first failure's
// message even on later calls: after a preparation timeout, the cancel error that follows leaves
// the timeout text in place. The failure is stored before the cancel is requested, so a thread
// woken by the cancel can already read it.
void DictationService::fail(const std::shared_ptr<Active>& active, WorkspaceError error) {
  if (!is_current(*active)) return;
  std::string message;
  {
    core::base::MutexLock lock(active->failure_mutex);
    if (!active->failure) active->failure = std::move(error);
    message = active->failure->message();
  }
  {
    core::base::MutexLock lock(active->run_mutex);
    active->run.stop();
  }
  {
    core::base::MutexLock lock(active->status_mutex);
    active->status.error = message;
  }
  active->cancel.request_stop();
  publish(*active);
}

void DictationService::complete(const std::shared_ptr<Active>& active) {
  {
    core::base::MutexLock lock(active_mutex_);
    if (!active_ || active_->generation != active->generation) return;
  }
  close_input(*active);
  {
    core::base::MutexLock lock(active->run_mutex);
    active->run.stop();
  }
  set_phase(*active, DictationPhase::Stopped);
  // The lock was dropped while Stopped was published, so the generation is checked again;
  // otherwise a newer dictation could be cleared. Clearing last means a new start is refused until
  // the old one's Stopped status has gone out.
  core::base::MutexLock lock(active_mutex_);
  if (active_ && active_->generation == active->generation) active_.reset();
}

Result<bool> DictationService::voice_dictation_on() {
  auto settings =
      TRY(core::tasks::blocking([vault = parts_.vault] { return vault::workspace::notes_settings(*vault); }));
  return settings.voice_dictation;
}

// Succeeds without loading anything when a dictation is running or the setting is off.
Status DictationService::prewarm() {
  if (current()) return {};
  auto access = TRY(parts_.vault->try_access());
  auto on = TRY(core::tasks::workspace_blocking(std::move(access), [vault = parts_.vault]() -> Result<bool> {
    return TRY(vault::workspace::notes_settings(*vault)).voice_dictation;
  }));
  if (on) ondevice::engine::ensure_dictation_ready(parts_.models);
  return {};
}

Result<DictationStatus> DictationService::start_with_preparation_budget(std::string_view editor_id,
                                                                        std::chrono::seconds budget) {
  std::shared_ptr<Active> active;
  std::uint64_t close_generation = 0;
  {
    auto access = TRY(parts_.vault->try_access());
    // Read while access is held and compared again in `start_capture`. If it was 4 here and is 5
    // after the microphone prompt, the vault was closed in between and the start ends as stopped.
    close_generation = parts_.vault->close_generation();
    const auto generation = domain::Uuid::parse(vault::random_uuid_v4());
    if (!generation) return std::unexpected(unavailable());
    auto run = dd::DictationRun::create(editor_id, generation->to_string());
    if (!run) return std::unexpected(dd::to_workspace_error(run.error()));
    TRY_VOID(parts_.models->state().require_ready(domain::speech::ModelCapability::Transcription));
    if (!TRY(voice_dictation_on())) return std::unexpected(dictation_off());
    auto vocabulary =
        TRY(core::tasks::blocking([vault = parts_.vault] { return vault::vocabulary::approved_vocabulary(*vault); }));

    core::base::MutexLock capture(capture_lock_);
    // The setting may have changed while the vocabulary was being read. Under `capture_lock_` a
    // settings save can't slip in between this check and the dictation becoming current.
    if (!TRY(voice_dictation_on())) return std::unexpected(dictation_off());
    // This check and the assignment to `active_` below share one hold of `capture_lock_`, so two
    // simultaneous starts can't both pass.
    if (current()) return std::unexpected(WorkspaceError::conflict("Finish the current dictation first."));
    auto lease = parts_.admission->try_acquire(microphone::MicrophoneUse::Dictation);
    if (!lease) return std::unexpected(WorkspaceError::conflict("Finish recording before using dictation."));
    auto input = std::make_shared<ondevice::engine::DictationChannel>(kInputBound);
    DictationStatus status;
    status.editor_id = std::string(editor_id);
    status.generation = generation->to_string();
    status.phase = DictationPhase::Starting;
    active = std::make_shared<Active>(*generation, std::move(*run), std::move(status), std::move(*lease), input);
    {
      // Must come before the worker is spawned: `fail` and `complete` ignore a dictation that
      // isn't current, so an early worker error would be lost.
      core::base::MutexLock lock(active_mutex_);
      active_ = active;
    }
    publish(*active);
    const auto worker_ended = [](Active& ended) {
      {
        std::lock_guard lock(ended.worker_mutex);
        ended.worker_ended = true;
      }
      ended.worker_end.notify_all();
    };
    // The thread owns the service and the dictation until it returns. It ignores the runtime's own
    // stop token; the engine call ends through `active->cancel` instead.
    const bool started =
        core::tasks::runtime().spawn_thread([self = shared_from_this(), active, vocabulary = std::move(vocabulary),
                                             budget, worker_ended](std::stop_token) mutable {
          self->run_worker(active, std::move(vocabulary), budget);
          worker_ended(*active);
        });
    // Refused at exit: nothing runs, and whoever waits for the worker must not wait forever.
    if (!started) worker_ended(*active);
  }
  // Called outside the block, because `start_capture` takes `capture_lock_` and vault access for
  // itself.
  return start_after_creation(active, close_generation);
}

Result<DictationStatus> DictationService::start_after_creation(const std::shared_ptr<Active>& active,
                                                               std::uint64_t close_generation) {
  auto started = start_capture(active, close_generation);
  if (started) {
    if (active->capture_started.load() && !active->cancel.stop_requested()) {
      set_phase(*active, DictationPhase::Listening);
    }
    core::base::MutexLock lock(active->status_mutex);
    return active->status;
  }
  // A stop the user asked for is not a failure, so it is noted before `fail` and later returns the
  // final status instead of an error.
  const bool stop_requested = active->stop.stop_requested();
  if (!stop_requested) fail(active, started.error());
  // If the capture can't be stopped, the dictation is not completed here; `run_worker` makes its
  // own attempt.
  if (auto stopped_capture = stop_capture(active); !stopped_capture) {
    fail(active, stopped_capture.error());
    return std::unexpected(stopped_capture.error());
  }
  await_terminal(*active, std::nullopt);
  complete(active);
  {
    // The recorded failure is preferred to `started.error()`. If the preparation budget runs out
    // during the microphone prompt, `start_capture` only reports "Dictation stopped.", while the
    // recorded failure explains the timeout.
    core::base::MutexLock lock(active->failure_mutex);
    if (active->failure) return std::unexpected(*active->failure);
  }
  if (stop_requested) {
    core::base::MutexLock lock(active->status_mutex);
    return active->status;
  }
  return std::unexpected(started.error());
}

Status DictationService::start_capture(const std::shared_ptr<Active>& active, std::uint64_t close_generation) {
  auto answer = access_->request(active->cancel.get_token());
  // Checked before the answer is unpacked, so a cancelled request reads as stopped whatever it
  // returned.
  if (active->cancel.stop_requested()) return std::unexpected(stopped());
  auto status = TRY(std::move(answer));
  if (auto denied = microphone::denied_access_error(status)) return std::unexpected(*denied);

  // `preparing` is set on admission, so the wait is skipped if the engine has already admitted the
  // worker. A cancel or stop ends the wait with `worker_started` still false.
  if (!active->preparing.load()) {
    EitherToken either(active->cancel.get_token(), active->stop.get_token());
    std::unique_lock lock(active->started_mutex);
    active->started_signal.wait(lock, either.token(), [&] { return active->worker_started; });
    if (!active->worker_started) return std::unexpected(stopped());
  }

  // Taken only after the two open-ended waits, so other users of the lock aren't stuck behind a
  // prompt or the engine's queue. Everything checked before those waits may have changed, hence
  // the checks below.
  core::base::MutexLock capture(capture_lock_);
  auto access = TRY(parts_.vault->try_access());
  if (active->cancel.stop_requested() || active->stop.stop_requested() ||
      parts_.vault->close_generation() != close_generation || !is_current(*active)) {
    return std::unexpected(stopped());
  }
  if (!TRY(voice_dictation_on())) return std::unexpected(dictation_off());

  auto listing = TRY(capture_->submit(rq::ListInputs{}, {}));
  bool timed_out = false;
  bool cancelled = false;
  // The empty token never fires, so only an answer, a closed channel or the two-second limit ends
  // this wait.
  auto listed = await_reply(listing, {}, Clock::now() + kListLimit, timed_out, cancelled);
  if (!listed) return std::unexpected(unavailable());
  auto inputs = TRY(std::move(*listed));
  const auto* devices = std::get_if<rs::InputDevices>(&inputs);
  if (devices == nullptr) return std::unexpected(unavailable());
  if (devices->inputs.empty()) return std::unexpected(WorkspaceError::validation("No microphone is available."));
  // The first input is the fallback, and the first one marked default wins: with A, B (default)
  // and C (default), B is chosen; with none marked, A. The pointer refers into `inputs`, which
  // must stay alive until the request is built.
  const auto* chosen = &devices->inputs.front();
  for (const auto& device : devices->inputs) {
    if (device.is_default) {
      chosen = &device;
      break;
    }
  }

  auto starting = TRY(capture_->submit(rq::StartDictationCapture{chosen->id}, {}));
  EitherToken either(active->cancel.get_token(), active->stop.get_token());
  auto reply = await_reply(starting, either.token(), Clock::now() + kCaptureStartLimit, timed_out, cancelled);
  if (cancelled) return std::unexpected(stopped());
  if (timed_out) {
    return std::unexpected(WorkspaceError::validation("The microphone is taking longer to start. Try again."));
  }
  auto started = TRY(std::move(*reply));
  if (const auto* failure = std::get_if<rs::CaptureFailure>(&started)) {
    return std::unexpected(ondevice::capture::capture_failure_error(failure->code));
  }
  const auto* confirmed = std::get_if<rs::DictationCaptureStarted>(&started);
  if (confirmed == nullptr) return std::unexpected(unavailable());
  {
    core::base::MutexLock lock(active->status_mutex);
    active->status.device_name = confirmed->device_name;
  }
  // Set after the device name, so a `ready` callback that sees the flag publishes a status that
  // already includes the name.
  active->capture_started.store(true);
  return {};
}

// Blocks in the engine for the whole dictation, then tears down the worker's half. The watch
// thread and the callbacks use this function's locals by reference, so the watch is joined before
// they go away.
void DictationService::run_worker(std::shared_ptr<Active> active, domain::vocabulary::ApprovedVocabulary vocabulary,
                                  std::chrono::seconds budget) {
  // The preparation budget counts from the engine's admission, not from the queue.
  std::mutex budget_mutex;
  std::condition_variable_any budget_changed;
  std::optional<Clock::time_point> admitted_at;
  bool ready = false;
  bool done = false;
  // Waits without limit for admission, then for the budget. With 120 s and admission 300 s after
  // the spawn, the deadline falls at 420 s.
  std::jthread watch([&] {
    std::unique_lock lock(budget_mutex);
    budget_changed.wait(lock, [&] { return admitted_at.has_value() || done; });
    if (done) return;
    const auto deadline = *admitted_at + budget;
    // `recognizer_ready` is set before `ready`, so checking it too spares a recognizer that became
    // ready right at the deadline. The lock is released before `fail`, which calls out to the
    // status sink.
    if (!budget_changed.wait_until(lock, deadline, [&] { return ready || done; }) && !active->recognizer_ready.load()) {
      lock.unlock();
      fail(active, WorkspaceError::model_unavailable("Speech is taking too long to prepare. Try dictation again."));
    }
  });

  ondevice::engine::DictationCallbacks callbacks;
  callbacks.queue_position = [&](std::size_t) { set_phase(*active, DictationPhase::Waiting); };
  callbacks.warmup_running = [&] { set_phase(*active, DictationPhase::Waiting); };
  callbacks.admitted = [&] {
    {
      std::lock_guard lock(budget_mutex);
      // Only the first admission starts the clock; a repeated one doesn't extend the budget.
      if (!admitted_at) admitted_at = Clock::now();
    }
    budget_changed.notify_all();
    active->preparing.store(true);
    {
      // Changed under the mutex so that `start_capture` can't miss the signal between testing the
      // flag and going to sleep.
      std::lock_guard lock(active->started_mutex);
      active->worker_started = true;
    }
    active->started_signal.notify_all();
    set_phase(*active, DictationPhase::Starting);
  };
  callbacks.ready = [&] {
    active->recognizer_ready.store(true);
    {
      std::lock_guard lock(budget_mutex);
      ready = true;
    }
    budget_changed.notify_all();
    {
      core::base::MutexLock lock(active->status_mutex);
      active->status.recognizer_ready = true;
    }
    // The recognizer and the capture may become ready in either order. If the capture isn't
    // running yet, only the readiness is published, and the start switches to Listening later.
    if (active->capture_started.load() && !active->cancel.stop_requested()) {
      set_phase(*active, DictationPhase::Listening);
    } else {
      publish(*active);
    }
  };
  callbacks.text = [&](std::vector<ondevice::worker_codec::DictationDelta>&& deltas) {
    return words(active, std::move(deltas));
  };

  std::shared_ptr<ondevice::engine::DictationChannel> input;
  {
    // Copied out because closing the input clears the field; the copy keeps the channel alive
    // during the engine call. If it is already closed, the engine isn't called and the result is a
    // stopped error.
    core::base::MutexLock lock(active->input_mutex);
    input = active->input;
  }
  Status dictated = input ? ondevice::engine::dictate(parts_.models, active->generation, vocabulary, *input, callbacks,
                                                      active->cancel.get_token())
                          : Status(std::unexpected(stopped()));
  {
    std::lock_guard lock(budget_mutex);
    // Releases the watch from either wait. Without it, a worker that was never admitted would hang
    // in the join below.
    done = true;
  }
  budget_changed.notify_all();
  watch.join();

  // Only Cancelled together with a requested stop is a normal end. Cancelled without a stop, or
  // another error despite one, is recorded as a failure.
  if (!dictated && !(dictated.error().code() == WorkspaceErrorCode::Cancelled && active->stop.stop_requested())) {
    fail(active, dictated.error());
  }
  if (auto stopped_capture = stop_capture(active); stopped_capture) {
    complete(active);
  } else {
    fail(active, stopped_capture.error());
    active->worker_done.store(true);
    // With the capture not stopped, the dictation completes here only if the lease is already
    // gone. Otherwise it stays current, and new starts are refused while the microphone is still
    // held.
    bool free = false;
    {
      core::base::MutexLock lock(active->lease_mutex);
      free = !active->lease.has_value();
    }
    if (free) complete(active);
  }
}

}  // namespace talvorin::services::dictation
