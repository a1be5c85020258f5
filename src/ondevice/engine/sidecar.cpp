/*
 * Starts, talks to and stops one worker process, and tracks which models it is believed to hold. A
 * caller takes a PipesGuard from lock_pipes, calls ensure_running and exchanges frames; after a
 * failed exchange the worker is killed, and a later request starts a fresh one. The request lock
 * covers the pipes and their gate, while the child handle has its own mutex, which lets
 * shutdown_for_exit kill the process during another thread's exchange. Model flags are atomics,
 * read without the request lock.
 */
#include "ondevice/engine/sidecar.hpp"

#include <algorithm>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "ondevice/engine/compiled_model_cache.hpp"
#include "ondevice/worker_codec/worker_executable.hpp"
#include "core/tasks/blocking.hpp"
#include "platform/log/log.hpp"

namespace talvorin::ondevice::engine {
namespace {

namespace rs = worker_codec::response;
namespace rq = worker_codec::request;

constexpr std::string_view kNotStartedMessage = "The speech engine could not be started.";
constexpr platform::log::Token kPipesUnavailable = "worker pipes unavailable";
constexpr std::string_view kReinstallMessage = "The speech engine needs an update. Reinstall Talvorin and try again.";
constexpr std::string_view kNoHandshake = "the worker did not complete the handshake";
constexpr std::string_view kPrepareFailedMessage =
    "Speech models couldn\u2019t be prepared for this computer. Restart Talvorin and try again.";
constexpr std::string_view kSpeechFailedMessage = "Speech processing couldn\u2019t finish. Try again.";
constexpr std::string_view kVocabularyFailedMessage = "Approved vocabulary couldn't be prepared. Try again.";
constexpr std::chrono::milliseconds kMinIdle{60'000};
constexpr std::chrono::milliseconds kMaxIdle{300'000};

// A variable that is set but empty comes back as an empty string, not as nullopt.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

RequestError protocol_fault(platform::log::Token message) { return worker_codec::ProtocolError::fixed(message); }

}  // namespace

// ---- PipesGuard ----

PipesGuard::PipesGuard(SidecarClient& client, std::stop_token cancel) : client_(&client), cancel_(std::move(cancel)) {
  // The gate is opened before the callback is registered. An already stopped token runs the
  // callback inside its constructor, and opening the gate afterwards could undo that wake.
  client.gate_.open();
  // A default token can never be stopped, so such a guard registers no callback.
  if (cancel_.stop_possible()) {
    client.gate_.set_interruptible(true);
    // A stop_callback can't be moved, so it lives on the heap to let the guard itself move.
    wake_ = std::make_unique<std::stop_callback<Wake>>(cancel_, Wake{&client.gate_});
  }
}

PipesGuard::PipesGuard(PipesGuard&& other) noexcept
    : client_(std::exchange(other.client_, nullptr)),
      cancel_(std::move(other.cancel_)),
      wake_(std::move(other.wake_)) {}

PipesGuard::~PipesGuard() {
  // Destroying the callback waits for a run in progress on another thread. It has to end before
  // the unlock, or a late wake could hit the next holder's exchange.
  wake_.reset();
  if (client_ != nullptr) client_->unlock_pipes();
}

bool PipesGuard::has_pipes() const { return client_->pipes_.has_value(); }
// There must be pipes; callers check has_pipes first, as dereferencing an empty optional is
// undefined.
WorkerPipes& PipesGuard::pipes() { return *client_->pipes_; }

void PipesGuard::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  client_->gate_.set_deadline(deadline);
}

void PipesGuard::stop_watching() {
  // The callback goes first, so a cancel can't reach the gate after it has been opened again.
  wake_.reset();
  client_->gate_.open();
}

// ---- Construction and location ----

SidecarClient::SidecarClient(SidecarOptions options) : options_(std::move(options)) {
  if (!options_.locate_worker) options_.locate_worker = [] { return worker_codec::resolve_worker_executable(); };
  if (!options_.idle_timer) options_.idle_timer = std::make_shared<BootClockTimer>();
}

SidecarClient::~SidecarClient() = default;

// Clients must be owned by a shared_ptr, because the idle timer reaches them through
// weak_from_this.
std::shared_ptr<SidecarClient> SidecarClient::create(SidecarOptions options) {
  return std::shared_ptr<SidecarClient>(new SidecarClient(std::move(options)));
}

std::shared_ptr<SidecarClient> SidecarClient::with_events(std::filesystem::path work_folder,
                                                          std::filesystem::path kernel_library,
                                                          std::shared_ptr<workflow::events::WorkspaceEvents> events) {
  return create(SidecarOptions{std::move(work_folder),
                               std::move(kernel_library),
                               std::move(events),
                               {},
                               std::string(kExpectedEngineVersion),
                               {}});
}

// ---- Request lock ----

std::optional<PipesGuard> SidecarClient::lock_pipes(std::stop_token cancel) {
  {
    std::unique_lock lock(request_mutex_);
    // The flag is the lock, not the mutex, so it can be held through a long exchange. If the flag
    // is free, the wait succeeds even on a stopped token, so holders still have to check for
    // cancellation.
    if (!request_free_.wait(lock, cancel, [&] { return !request_held_; })) return std::nullopt;
    request_held_ = true;
  }
  return PipesGuard(*this, std::move(cancel));
}

std::optional<PipesGuard> SidecarClient::try_lock_pipes() {
  {
    std::lock_guard lock(request_mutex_);
    if (request_held_) return std::nullopt;
    request_held_ = true;
  }
  return PipesGuard(*this, {});
}

void SidecarClient::unlock_pipes() {
  // This happens while the lock is still held; once the flag is cleared, the gate belongs to the
  // next holder.
  gate_.open();
  {
    std::lock_guard lock(request_mutex_);
    request_held_ = false;
  }
  request_free_.notify_all();
}

// ---- Start and handshake ----

std::string SidecarClient::next_request_id() {
  // Relaxed order is enough, since the number has to be unique but orders no other memory.
  return "req-" + std::to_string(next_request_number_.fetch_add(1, std::memory_order_relaxed));
}

void SidecarClient::begin_request() {
  // The new generation makes any idle shutdown armed earlier do nothing when it fires.
  idle_generation_.fetch_add(1, std::memory_order_acq_rel);
  language_model_loaded_.store(false, std::memory_order_release);
}

RequestResult<void> SidecarClient::ensure_running(PipesGuard& guard) {
  bool running = false;
  {
    core::base::MutexLock lock(child_mutex_);
    // try_wait yields a status once the process has exited, so an empty result means it is still
    // running.
    running = child_.has_value() && !child_->try_wait().has_value();
  }
  // Both are needed. A failed handshake drops the pipes but leaves the process in child_, and such
  // a worker is replaced, not reused.
  if (running && pipes_) return {};
  pipes_.reset();
  return spawn_worker(guard);
}

void SidecarClient::sweep_compiled_model_cache() {
  const auto folder = compiled_model_cache_folder(environment_value("HOME"));
  if (!folder) return;
  auto swept = core::tasks::blocking_or(
      [folder = *folder]() -> std::expected<std::size_t, std::error_code> {
        return cache_cleanup::clean(folder, process_is_alive_or_unknown);
      },
      [] { return std::make_error_code(std::errc::io_error); });
  // A failed sweep is logged and the start goes on, as the worker doesn't depend on its outcome.
  if (!swept) platform::log::warning("talvorin-cache: orphan_cleanup_failed=true");
}

RequestResult<void> SidecarClient::spawn_worker(PipesGuard& guard) {
  if (environment_value("HOME")) sweep_compiled_model_cache();
  // A new process holds no models yet, so claims made for the previous one are withdrawn before
  // the start, which may still fail.
  speech_.store(false, std::memory_order_release);
  live_.store(false, std::memory_order_release);
  dictation_.store(false, std::memory_order_release);
  notify_recording_changed();

  auto program = TRY(options_.locate_worker());

  // The worker runs in the models folder; one that does not exist (yet) fails the start.
  platform::process::SpawnOptions spawn{.program = program,
                                        .env_mode = platform::process::EnvMode::Cleared,
                                        .environment = {{"PATH", "/usr/bin:/bin"}},
                                        .stderr_to_null = true,
                                        .working_directory = options_.work_folder};
  // The environment begins cleared, so HOME and TMPDIR reach the worker just when they are set
  // here; nothing else but PATH is passed.
  if (auto home = environment_value("HOME")) spawn.environment.emplace_back("HOME", *home);
  if (auto tmp = environment_value("TMPDIR")) spawn.environment.emplace_back("TMPDIR", *tmp);
  auto child = platform::process::ChildProcess::spawn(spawn);
  if (!child) return std::unexpected(WorkspaceError::model_unavailable(std::string(kNotStartedMessage)));

  // The duplicate stays ours once the child handle's own end is closed. Close-on-exec keeps it out
  // of programs started later, which would otherwise hold the pipe open and hide end of file from
  // the worker.
  const int input = child->stdin_fd() >= 0 ? ::fcntl(child->stdin_fd(), F_DUPFD_CLOEXEC, 0) : -1;
  child->close_stdin();
  const int output = child->release_stdout();
  // One descriptor may be valid while the other isn't, so each is closed on its own before giving
  // up.
  if (input < 0 || output < 0) {
    if (input >= 0) ::close(input);
    if (output >= 0) ::close(output);
    return std::unexpected(WorkspaceError::model_unavailable(std::string(kPipesUnavailable.view())));
  }

  std::optional<platform::process::ChildProcess> replaced;
  {
    core::base::MutexLock lock(child_mutex_);
    replaced = std::exchange(child_, std::move(*child));
  }
  // The old handle is dropped after the mutex is released, because reaping may wait and would
  // block threads asking whether the worker runs.
  replaced.reset();

  pipes_.emplace(input, output, gate_);
  const std::string id = next_request_id();
  // The greeting is the first exchange on new pipes. On failure the pipes alone are dropped here;
  // the process stays in child_ for the caller to kill or for a later start to replace.
  auto reply = request_with_id(guard, id, rq::Hello{});
  if (!reply) {
    pipes_.reset();
    return std::unexpected(std::move(reply.error()));
  }
  const auto* hello = std::get_if<rs::Hello>(&*reply);
  if (hello == nullptr) {
    pipes_.reset();
    return std::unexpected(WorkspaceError::model_unavailable(std::string(kNoHandshake)));
  }
  // The version must match exactly; a newer worker is refused just like an older one.
  if (hello->speech_engine_version != options_.expected_engine_version) {
    pipes_.reset();
    return std::unexpected(WorkspaceError::model_unavailable(std::string(kReinstallMessage)));
  }
  {
    core::base::MutexLock lock(profile_mutex_);
    // The profile isn't cleared when the worker dies, so idle times and the retention choice keep
    // using the last one reported.
    hello_profile_ = hello->hardware;
  }
  return {};
}

// ---- Exchanges ----

RequestResult<void> SidecarClient::write(PipesGuard& guard, std::string_view id, worker_codec::Request request,
                                         std::span<const std::byte> payload) {
  if (!guard.has_pipes()) return std::unexpected(protocol_fault(kPipesUnavailable));
  // The kind is read before the request is moved into the write below.
  const bool loads = std::holds_alternative<rq::LoadLanguageModel>(request);
  const bool unloads = std::holds_alternative<rq::UnloadLanguageModel>(request);
  if (loads || unloads) {
    core::base::MutexLock lock(child_mutex_);
    // The pid is noted before sending, so a load that fails half way still counts in
    // may_hold_language_model.
    language_model_pid_ = loads && child_ ? std::optional<pid_t>(child_->pid()) : std::nullopt;
  }
  TRY_VOID(worker_codec::write_request(guard.pipes().writer(), id, std::move(request), payload));
  return {};
}

RequestResult<worker_codec::Response> SidecarClient::await(PipesGuard& guard, std::string_view id,
                                                           const worker_codec::ProgressCallback& on_progress) {
  if (!guard.has_pipes()) return std::unexpected(protocol_fault(kPipesUnavailable));
  return TRY(worker_codec::await_response_with_progress(guard.pipes().reader(), id, on_progress));
}

RequestResult<worker_codec::Envelope<worker_codec::Response>> SidecarClient::read(PipesGuard& guard) {
  if (!guard.has_pipes()) return std::unexpected(protocol_fault(kPipesUnavailable));
  // Returns the next envelope whatever its id, which leaves matching it to a request to the
  // caller.
  return TRY(worker_codec::read_response(guard.pipes().reader()));
}

RequestResult<std::vector<std::byte>> SidecarClient::read_payload(PipesGuard& guard, std::uint64_t bytes) {
  if (!guard.has_pipes()) return std::unexpected(protocol_fault(kPipesUnavailable));
  // Has to follow the reply that announced the size; unread payload bytes would be taken for the
  // start of the next frame.
  return TRY(worker_codec::read_payload(guard.pipes().reader(), bytes));
}

RequestResult<worker_codec::Response> SidecarClient::request_with_id(
    PipesGuard& guard, std::string_view id, worker_codec::Request request, std::span<const std::byte> payload,
    const worker_codec::ProgressCallback& on_progress) {
  TRY_VOID(write(guard, id, std::move(request), payload));
  return await(guard, id, on_progress);
}

RequestResult<worker_codec::Response> SidecarClient::request(PipesGuard& guard, worker_codec::Request request,
                                                             std::span<const std::byte> payload,
                                                             const worker_codec::ProgressCallback& on_progress) {
  return request_with_id(guard, next_request_id(), std::move(request), payload, on_progress);
}

// ---- Tear-down ----

void SidecarClient::kill_child() {
  // Needs no guard and leaves pipes_ alone, since another thread may be using them during this
  // call.
  clear_flags(true);
  std::optional<platform::process::ChildProcess> child;
  {
    core::base::MutexLock lock(child_mutex_);
    // Taking the handle out under the mutex means two threads tearing down at once can't both kill
    // the same child.
    child.swap(child_);
  }
  if (child) child->kill();
  // Dropping the handle reaps the process.
}

void SidecarClient::kill(PipesGuard& guard) {
  (void)guard;
  // The guard isn't used but shows that the caller holds the request lock, which pipes_ requires.
  pipes_.reset();
  kill_child();
}

WorkspaceError SidecarClient::discard_after(PipesGuard& guard, const ExchangeOutcome& outcome,
                                            platform::log::Token operation) {
  // The worker goes down before the outcome is looked at, because after a broken exchange the
  // position in the stream is unknown.
  kill(guard);
  if (const auto* failure = std::get_if<RequestError>(&outcome)) {
    // An error already worded for the user passes through unchanged; protocol faults are logged
    // and replaced by a general message.
    if (const auto* error = std::get_if<WorkspaceError>(failure)) return *error;
    const auto& fault = std::get<worker_codec::ProtocolError>(*failure);
    if (fault.is_io()) {
      platform::log::error("talvorin-speech: worker stopped during {}", operation);
      return WorkspaceError::model_unavailable(std::string(kWorkerStoppedMessage));
    }
    platform::log::error("talvorin-speech: invalid frame during {}: {}", operation, fault.rule());
    return WorkspaceError::internal(std::string(kWorkerStoppedMessage));
  }
  const auto& reply = std::get<worker_codec::Response>(outcome);
  // The worker answered properly but reported failure, so the text depends on whether the
  // operation was preparation.
  if (std::holds_alternative<rs::Error>(reply)) {
    return WorkspaceError::model_unavailable(
        std::string(operation == kPrepareOperation ? kPrepareFailedMessage : kSpeechFailedMessage));
  }
  platform::log::error("talvorin-speech: unexpected reply to {}", operation);
  return WorkspaceError::internal(std::string(kWorkerStoppedMessage));
}

WorkspaceError SidecarClient::fail_exchange(PipesGuard& guard, const ExchangeOutcome& outcome,
                                            platform::log::Token operation) {
  // Checked first because a cancelled wait also surfaces as a failed exchange, and would otherwise
  // be reported as a stopped worker.
  if (guard.cancelled()) {
    kill(guard);
    return WorkspaceError::cancelled(std::string(kAttemptCancelledMessage));
  }
  return discard_after(guard, outcome, operation);
}

Status SidecarClient::interrupt_locked(PipesGuard& guard) {
  (void)guard;
  pipes_.reset();
  clear_flags(true);
  std::optional<platform::process::ChildProcess> child;
  {
    core::base::MutexLock lock(child_mutex_);
    child.swap(child_);
  }
  // No worker to stop counts as success.
  if (!child) return {};
  child->kill();
  // Unlike kill_child, this waits for the status and reports it: neither an exit nor a signal
  // means the end of the process wasn't confirmed.
  const auto status = child->wait();
  if (!status.exited && status.signal == 0) {
    return std::unexpected(WorkspaceError::model_unavailable(std::string(kWorkerNotStoppedMessage)));
  }
  return {};
}

Status SidecarClient::interrupt_and_reap() {
  // Without a token the wait can't be cancelled, so the guard is present on return. The call
  // blocks until the current request ends.
  auto guard = lock_pipes();
  return interrupt_locked(*guard);
}

worker_codec::ProtocolResult<void> SidecarClient::exit_gracefully(PipesGuard& guard, std::string_view id) {
  if (!guard.has_pipes()) return std::unexpected(worker_codec::ProtocolError::fixed(kPipesUnavailable));
  auto reply = request_with_id(guard, id, rq::Shutdown{});
  if (!reply) {
    if (auto* fault = std::get_if<worker_codec::ProtocolError>(&reply.error())) return std::unexpected(*fault);
    // A workspace error doesn't fit the return type, so it is folded into a fixed protocol error.
    return std::unexpected(worker_codec::ProtocolError::fixed("unexpected shutdown reply"));
  }
  if (!std::holds_alternative<rs::Shutdown>(*reply)) {
    return std::unexpected(worker_codec::ProtocolError::fixed("unexpected shutdown reply"));
  }
  return {};
}

void SidecarClient::let_worker_go(PipesGuard& guard) {
  clear_flags(true);
  if (pipes_) {
    // The deadline bounds the farewell exchange. A hung worker can cost this limit once for the
    // reply and once more for the exit below.
    guard.set_deadline(std::chrono::steady_clock::now() + kGracefulExitLimit);
    (void)exit_gracefully(guard, next_request_id());
    guard.set_deadline(std::nullopt);
    // Closing the pipes whatever the reply was gives a worker still reading its input an end of
    // file, which can let it finish unaided.
    pipes_.reset();
  }
  std::optional<platform::process::ChildProcess> child;
  {
    core::base::MutexLock lock(child_mutex_);
    child.swap(child_);
  }
  // A worker that outlasts the second wait is killed.
  if (child && !child->wait_for(kGracefulExitLimit)) child->kill();
  // Dropping the handle reaps it.
}

void SidecarClient::shutdown_for_exit() {
  if (auto guard = try_lock_pipes()) {
    let_worker_go(*guard);
  } else {
    // Another thread is in an exchange, so waiting for the lock could delay the exit. Killing the
    // process ends that thread's read instead.
    kill_child();
  }
}

// ---- Idle shutdown ----

std::chrono::milliseconds SidecarClient::idle_model_timeout() const {
  core::base::MutexLock lock(profile_mutex_);
  if (!hello_profile_) return kMinIdle;
  // Reported values are held between 60 and 300 seconds: 30 becomes 60,000 ms and 600 becomes
  // 300,000 ms. With no profile yet, the minimum applies.
  const auto seconds = std::clamp<std::uint64_t>(hello_profile_->idle_seconds, 60, 300);
  return std::chrono::milliseconds(seconds * 1000);
}

void SidecarClient::schedule_idle_shutdown_after(std::chrono::milliseconds delay) {
  // Resident speech models keep the worker up, so no timer is armed for them.
  if (speech_.load(std::memory_order_acquire)) return;
  const std::uint64_t captured = idle_generation_.load(std::memory_order_acquire);
  // A weak pointer means a pending timer doesn't keep the client alive.
  std::weak_ptr<SidecarClient> weak = weak_from_this();
  options_.idle_timer->arm(delay, [weak, captured] {
    if (auto client = weak.lock()) client->expire_idle_worker(captured);
  });
}

void SidecarClient::expire_idle_worker(std::uint64_t captured_generation) {
  // A held lock means the worker is busy, so the shutdown is skipped without waiting.
  auto guard = try_lock_pipes();
  if (!guard) return;
  // Checked under the request lock. If the timer was armed at generation 7 and begin_request has
  // since made it 8, the worker is left alone.
  if (idle_generation_.load(std::memory_order_acquire) != captured_generation ||
      speech_.load(std::memory_order_acquire)) {
    return;
  }
  let_worker_go(*guard);
}

// ---- Residency ----

void SidecarClient::notify_recording_changed() {
  if (options_.events) options_.events->mark_recording_changed();
}

void SidecarClient::clear_flags(bool language_model_too) {
  // The language model flag is cleared on request alone, because giving up speech models says
  // nothing about that model.
  if (language_model_too) language_model_loaded_.store(false, std::memory_order_release);
  speech_.store(false, std::memory_order_release);
  live_.store(false, std::memory_order_release);
  dictation_.store(false, std::memory_order_release);
  notify_recording_changed();
}

bool SidecarClient::child_running() {
  core::base::MutexLock lock(child_mutex_);
  return child_.has_value() && !child_->try_wait().has_value();
}

bool SidecarClient::speech_models_are_resident() const { return speech_.load(std::memory_order_acquire); }
// The flag can outlive a worker that crashed, so the process is checked as well.
bool SidecarClient::live_models_are_loaded() { return live_.load(std::memory_order_acquire) && child_running(); }
bool SidecarClient::language_model_is_loaded() {
  return language_model_loaded_.load(std::memory_order_acquire) && child_running();
}
bool SidecarClient::dictation_models_are_loaded() {
  return dictation_.load(std::memory_order_acquire) && child_running();
}

void SidecarClient::memory_pressure_changed(bool active) {
  {
    std::lock_guard lock(residency_mutex_);
    memory_pressure_.store(active, std::memory_order_release);
    speech_.store(false, std::memory_order_release);
    live_.store(false, std::memory_order_release);
    dictation_.store(false, std::memory_order_release);
    // Raising the generation stops a preparation already under way from confirming later; this
    // happens both when pressure starts and when it ends.
    residency_generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  notify_recording_changed();
}

void SidecarClient::invalidate_speech_residency() {
  {
    // The same mutex guards the check in confirm_speech_residency, so flags can't be set between
    // these stores and the new generation.
    std::lock_guard lock(residency_mutex_);
    speech_.store(false, std::memory_order_release);
    live_.store(false, std::memory_order_release);
    dictation_.store(false, std::memory_order_release);
    residency_generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  notify_recording_changed();
}

void SidecarClient::confirm_speech_residency(std::uint64_t generation_before, PrepareScope scope) {
  {
    std::lock_guard lock(residency_mutex_);
    // If prepare read generation 4 and an invalidation made it 5, the flags stay as they are,
    // although the preparation itself succeeded.
    if (residency_generation_.load(std::memory_order_acquire) == generation_before &&
        !memory_pressure_.load(std::memory_order_acquire)) {
      switch (scope) {
        case PrepareScope::FinalTranscription:
          speech_.store(true, std::memory_order_release);
          break;
        case PrepareScope::LiveRecording:
          speech_.store(true, std::memory_order_release);
          live_.store(true, std::memory_order_release);
          dictation_.store(true, std::memory_order_release);
          break;
        case PrepareScope::Dictation:
          // Scopes add flags and clear none, so preparing dictation leaves earlier claims about
          // the other models standing.
          dictation_.store(true, std::memory_order_release);
          break;
      }
    }
  }
  notify_recording_changed();
}

bool SidecarClient::retains_speech_for_lightweight_work() const {
  core::base::MutexLock lock(profile_mutex_);
  // Before the first handshake there is no profile and the answer is false, so lightweight work
  // drops the speech claims.
  return hello_profile_ && hello_profile_->retain_speech_for_lightweight_work;
}

void SidecarClient::release_speech_for_lightweight_work() {
  if (!retains_speech_for_lightweight_work()) clear_flags(false);
}

void SidecarClient::release_speech_beliefs() { clear_flags(false); }

void SidecarClient::set_language_model_loaded() {
  language_model_loaded_.store(true, std::memory_order_release);
  notify_recording_changed();
}

void SidecarClient::mark_transcription_resident(bool clear_live, bool clear_dictation) {
  speech_.store(true, std::memory_order_release);
  if (clear_live) live_.store(false, std::memory_order_release);
  if (clear_dictation) dictation_.store(false, std::memory_order_release);
  notify_recording_changed();
}

std::optional<HardwareExecutionProfile> SidecarClient::hello_profile() const {
  core::base::MutexLock lock(profile_mutex_);
  return hello_profile_;
}

std::optional<pid_t> SidecarClient::worker_pid() {
  core::base::MutexLock lock(child_mutex_);
  // An exited worker yields none, as the system may give its pid to another process.
  if (!child_ || child_->try_wait()) return std::nullopt;
  return child_->pid();
}

bool SidecarClient::may_hold_language_model() {
  core::base::MutexLock lock(child_mutex_);
  // Comparing pids makes the note lapse when the worker is replaced. Unlike the loaded flag, it
  // isn't cleared by begin_request.
  return child_ && !child_->try_wait() && language_model_pid_ == child_->pid();
}

// ---- Speech requests ----

Result<SidecarClient::PreparedEngine> SidecarClient::prepare(const worker_codec::ModelPaths& paths, PrepareScope scope,
                                                             const StageCallback& on_stage, std::stop_token cancel) {
  begin_request();
  // Read before waiting for the lock, so an invalidation during the wait also blocks the
  // confirmation.
  const std::uint64_t generation = residency_generation();
  auto guard = lock_pipes(cancel);
  if (!guard) return std::unexpected(WorkspaceError::cancelled(std::string(kAttemptCancelledMessage)));
  if (auto started = ensure_running(*guard); !started) {
    return std::unexpected(fail_exchange(*guard, ExchangeOutcome(std::move(started.error())), kPrepareOperation));
  }
  auto reply = request(*guard, rq::Prepare{scope, paths}, {}, [&](const worker_codec::EngineProgress& progress) {
    // Runs while the request lock is held, so the callback must not start another request on this
    // client; it would wait for itself.
    if (on_stage) on_stage(progress.stage);
  });
  if (!reply) return std::unexpected(fail_exchange(*guard, ExchangeOutcome(std::move(reply.error())), kPrepareOperation));
  const auto* prepared = std::get_if<rs::Prepared>(&*reply);
  // A worker error, another reply type and a wrong scope all take this path; fail_exchange tells
  // them apart.
  if (prepared == nullptr || prepared->scope != scope) {
    return std::unexpected(fail_exchange(*guard, ExchangeOutcome(std::move(*reply)), kPrepareOperation));
  }
  // Confirmation comes before the timer because scheduling looks at speech_. A final transcription
  // scope, once confirmed, therefore arms no timer, while a dictation scope alone does.
  confirm_speech_residency(generation, scope);
  schedule_idle_shutdown_after(idle_model_timeout());
  return PreparedEngine{prepared->scope, prepared->warmup_ms, prepared->timings};
}

// The caller holds the guard and decides what a failure means for the worker; nothing is killed
// here.
RequestResult<void> SidecarClient::configure_vocabulary(PipesGuard& guard,
                                                        const domain::vocabulary::ApprovedVocabulary& vocabulary) {
  std::string payload;
  payload.reserve(128);
  try {
    payload = vocabulary.to_payload();
  } catch (...) {
    // An exception from the encoding becomes an error value, so it can't unwind through the
    // caller's exchange.
    return std::unexpected(protocol_fault("vocabulary could not be encoded"));
  }
  // This is a view into payload, which therefore has to live until the request has been written.
  const auto bytes = std::as_bytes(std::span(payload.data(), payload.size()));
  auto reply = TRY(request(guard, rq::SetVocabulary{payload.size()}, bytes));
  if (std::holds_alternative<rs::VocabularyReady>(reply)) return {};
  if (std::holds_alternative<rs::Error>(reply)) {
    return std::unexpected(WorkspaceError::model_unavailable(std::string(kVocabularyFailedMessage)));
  }
  return std::unexpected(protocol_fault("vocabulary was not acknowledged"));
}

}  // namespace talvorin::ondevice::engine
