// SidecarClient: the desktop's one handle on the long-lived engine worker (`talvorin-speech`
// started without arguments). It starts the worker on demand with its hello handshake,
// serialises every exchange under one request lock, keeps what the desktop believes the
// worker holds in memory (residency), lets an idle worker go, and tears a worker down after
// a failed or abandoned exchange so that no half-read reply is ever reused.
//
// Thread contract: shared by every engine job for the life of the process; every member may
// be called from any thread. An exchange holds the request lock (a `PipesGuard`) for its
// whole length, start and handshake included. The child slot, the hello profile and the
// residency lock are plain mutexes held for a few statements; which members each lock guards
// is said where they are declared. Lock order: the request lock before the child lock; nothing
// takes the request lock while holding the child lock.
// Recording-state notifications are made after the residency lock is released.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/thread_annotations.hpp"
#include "core/ipc/workspace_error.hpp"
#include "domain/vocabulary/vocabulary_list.hpp"
#include "ondevice/engine/idle_timer.hpp"
#include "ondevice/engine/worker_pipes.hpp"
#include "ondevice/worker_codec/envelope.hpp"
#include "ondevice/worker_codec/frame_io.hpp"
#include "platform/process/child_process.hpp"
#include "protocol/messages.hpp"
#include "workflow/events/workspace_events.hpp"
#include "platform/log/log.hpp"

namespace talvorin::ondevice::engine {

using worker_codec::HardwareExecutionProfile;
using worker_codec::PrepareScope;

// The failure of one exchange: a sentence the operation already worded for the user, or a
// fault of the frame layer. Both convert into it implicitly, so TRY carries a Result or a
// ProtocolResult into a RequestResult; leaving the exchange, `discard_after`/`fail_exchange`
// turn it into the WorkspaceError the page sees (they also end the worker).
using RequestError = std::variant<WorkspaceError, worker_codec::ProtocolError>;
template <class T>
using RequestResult = std::expected<T, RequestError>;
// What ended an exchange that did not give the operation what it expected: a reply of
// another kind, or a failure.
using ExchangeOutcome = std::variant<worker_codec::Response, RequestError>;

inline constexpr std::string_view kExpectedEngineVersion = "0.18.3";
inline constexpr std::chrono::milliseconds kLightIdleDelay{300'000};
inline constexpr std::chrono::milliseconds kGracefulExitLimit{2'000};

inline constexpr std::string_view kWorkerStoppedMessage = "The speech engine stopped unexpectedly. Try again.";
inline constexpr std::string_view kWorkerNotStoppedMessage =
    "The on-device worker could not be stopped. Restart Talvorin.";
inline constexpr std::string_view kAttemptCancelledMessage = "On-device processing cancelled.";
// How the log names a preparation's exchange; its failure reads as a failed preparation.
inline constexpr platform::log::Token kPrepareOperation{protocol::wire_name(protocol::RequestType::Prepare)};

struct SidecarOptions {
  std::filesystem::path work_folder;     // the models folder: the engine child's current directory
  std::filesystem::path kernel_library;  // sent with language-model requests
  std::shared_ptr<workflow::events::WorkspaceEvents> events;
  // Finds the worker executable; beside our own executable when empty.
  std::function<Result<std::filesystem::path>()> locate_worker;
  std::string expected_engine_version = std::string(kExpectedEngineVersion);
  // A BootClockTimer when empty.
  std::shared_ptr<IdleTimer> idle_timer;
};

class SidecarClient;

// Holds the request lock and, through it, the pipes slot. While the guard lives, waits on
// the pipes end early when its stop token fires (ECANCELED) or its deadline passes.
class PipesGuard {
 public:
  PipesGuard(PipesGuard&& other) noexcept;
  PipesGuard& operator=(PipesGuard&&) = delete;
  PipesGuard(const PipesGuard&) = delete;
  ~PipesGuard();

  bool has_pipes() const;
  WorkerPipes& pipes();
  std::stop_token cancel() const { return cancel_; }
  bool cancelled() const { return cancel_.stop_requested(); }
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  // From now on the token no longer ends waits (a cancelled request that still owes its
  // reply); only a deadline set afterwards does. `cancelled()` keeps reading the token.
  void stop_watching();

 private:
  friend class SidecarClient;
  struct Wake {
    IoGate* gate;
    void operator()() noexcept { gate->wake(); }
  };
  PipesGuard(SidecarClient& client, std::stop_token cancel);

  SidecarClient* client_;
  std::stop_token cancel_;
  std::unique_ptr<std::stop_callback<Wake>> wake_;
};

class SidecarClient : public std::enable_shared_from_this<SidecarClient> {
 public:
  static std::shared_ptr<SidecarClient> create(SidecarOptions options);
  static std::shared_ptr<SidecarClient> with_events(std::filesystem::path work_folder,
                                                    std::filesystem::path kernel_library,
                                                    std::shared_ptr<workflow::events::WorkspaceEvents> events);
  ~SidecarClient();
  SidecarClient(const SidecarClient&) = delete;
  SidecarClient& operator=(const SidecarClient&) = delete;

  const std::filesystem::path& work_folder() const { return options_.work_folder; }
  const std::filesystem::path& kernel_library() const { return options_.kernel_library; }
  // The worker executable this client starts.
  Result<std::filesystem::path> resolve_executable() const { return options_.locate_worker(); }

  // --- Request lock and exchanges ---
  // Waits for the request lock; none when `cancel` fires first (nothing was sent).
  std::optional<PipesGuard> lock_pipes(std::stop_token cancel = {});
  std::optional<PipesGuard> try_lock_pipes();

  // The live worker, started and hand-shaken when there is none.
  RequestResult<void> ensure_running(PipesGuard& guard);
  // "req-<n>" from the client's counter.
  std::string next_request_id();
  // Every worker request starts with this: the idle generation moves on and the language
  // model is no longer believed loaded.
  void begin_request();

  RequestResult<void> write(PipesGuard& guard, std::string_view id, worker_codec::Request request,
                            std::span<const std::byte> payload = {});
  RequestResult<worker_codec::Response> await(PipesGuard& guard, std::string_view id,
                                              const worker_codec::ProgressCallback& on_progress = {});
  RequestResult<worker_codec::Envelope<worker_codec::Response>> read(PipesGuard& guard);
  RequestResult<std::vector<std::byte>> read_payload(PipesGuard& guard, std::uint64_t bytes);
  RequestResult<worker_codec::Response> request_with_id(PipesGuard& guard, std::string_view id,
                                                        worker_codec::Request request,
                                                        std::span<const std::byte> payload = {},
                                                        const worker_codec::ProgressCallback& on_progress = {});
  // Writes one request under the next id and awaits its reply.
  RequestResult<worker_codec::Response> request(PipesGuard& guard, worker_codec::Request request,
                                                std::span<const std::byte> payload = {},
                                                const worker_codec::ProgressCallback& on_progress = {});

  // --- Tear-down ---
  void kill_child();
  void kill(PipesGuard& guard);
  // Drops the pipes, kills the child and words the outcome for the user.
  WorkspaceError discard_after(PipesGuard& guard, const ExchangeOutcome& outcome, platform::log::Token operation);
  // `discard_after`, except for an exchange its own token abandoned: that worker is killed
  // silently and the caller gets "On-device processing cancelled.".
  WorkspaceError fail_exchange(PipesGuard& guard, const ExchangeOutcome& outcome, platform::log::Token operation);
  Status interrupt_locked(PipesGuard& guard);
  Status interrupt_and_reap();
  worker_codec::ProtocolResult<void> exit_gracefully(PipesGuard& guard, std::string_view id);
  // The application's exit: an idle worker is asked to exit, a busy one is killed.
  void shutdown_for_exit();

  // --- Idle shutdown ---
  std::chrono::milliseconds idle_model_timeout() const;
  void schedule_idle_shutdown_after(std::chrono::milliseconds delay);

  // --- Residency beliefs ---
  bool speech_models_are_resident() const;
  bool live_models_are_loaded();
  bool language_model_is_loaded();
  bool dictation_models_are_loaded();
  void memory_pressure_changed(bool active);
  std::uint64_t residency_generation() const { return residency_generation_.load(std::memory_order_acquire); }
  void confirm_speech_residency(std::uint64_t generation_before, PrepareScope scope);
  void invalidate_speech_residency();
  bool retains_speech_for_lightweight_work() const;
  // Voice and knowledge embedding: speech beliefs dropped unless the profile keeps them.
  void release_speech_for_lightweight_work();
  // Reranking and enrollment diarisation.
  void release_speech_beliefs();
  void set_language_model_loaded();
  // A completed final transcription holds the speech models.
  void mark_transcription_resident(bool clear_live, bool clear_dictation);

  std::optional<HardwareExecutionProfile> hello_profile() const;
  // The running child's process id, when one is held and still runs.
  std::optional<pid_t> worker_pid();
  // The running child was asked to load a language model and not to unload it since: it may keep
  // conversations' state (drafts' and chats').
  bool may_hold_language_model();

  // --- Speech requests ---
  struct PreparedEngine {
    PrepareScope scope{};
    std::uint64_t warmup_ms = 0;
    worker_codec::LoadTimings timings;
  };
  using StageCallback = std::function<void(worker_codec::EngineStage)>;
  // Loads the speech models for `scope`; takes the request lock itself.
  Result<PreparedEngine> prepare(const worker_codec::ModelPaths& paths, PrepareScope scope,
                                 const StageCallback& on_stage, std::stop_token cancel = {});
  // Sends the approved vocabulary inside an exchange that holds the lock.
  RequestResult<void> configure_vocabulary(PipesGuard& guard, const domain::vocabulary::ApprovedVocabulary& vocabulary);

 private:
  friend class PipesGuard;
  explicit SidecarClient(SidecarOptions options);

  RequestResult<void> spawn_worker(PipesGuard& guard);
  void sweep_compiled_model_cache();
  void clear_flags(bool language_model_too);
  void notify_recording_changed();
  void expire_idle_worker(std::uint64_t captured_generation);
  // Asks the worker to exit (2 s), waits for it (2 s), then kills it.
  void let_worker_go(PipesGuard& guard);
  bool child_running();
  void unlock_pipes();

  SidecarOptions options_;  // set at construction, never changed

  // request_mutex_ guards `request_held_`, the one permit of the request lock; it is held only
  // to take or give back the permit, and `request_free_` is signalled when it is given back.
  // The permit's holder (a live `PipesGuard`), not the mutex, owns the pipes and their gate.
  std::mutex request_mutex_;
  std::condition_variable_any request_free_;
  bool request_held_ = false;
  std::optional<WorkerPipes> pipes_;
  IoGate gate_;

  // child_mutex_ guards the worker process slot; taken with the permit held or alone, never
  // before it. A leaf.
  core::base::Mutex child_mutex_;
  std::optional<::talvorin::platform::process::ChildProcess> child_ GUARDED_BY(child_mutex_);
  std::optional<pid_t> language_model_pid_ GUARDED_BY(child_mutex_);

  // residency_mutex_ makes each change of the residency flags below (with the generation that
  // counts them) one step; readers load the atomics without it. A leaf.
  std::mutex residency_mutex_;
  std::atomic<std::uint64_t> residency_generation_{0};
  std::atomic<bool> memory_pressure_{false};
  std::atomic<bool> speech_{false};
  std::atomic<bool> live_{false};
  std::atomic<bool> dictation_{false};

  // profile_mutex_ guards the hello profile of the running worker. A leaf.
  mutable core::base::Mutex profile_mutex_;
  std::optional<HardwareExecutionProfile> hello_profile_ GUARDED_BY(profile_mutex_);

  // Lock-free.
  std::atomic<std::uint64_t> next_request_number_{1};
  std::atomic<std::uint64_t> idle_generation_{0};
  std::atomic<bool> language_model_loaded_{false};
};

}  // namespace talvorin::ondevice::engine
