// The model coordinator's own state: the model state the page sees, the per-capability ready
// flags, the model jobs, the provisioning slot, the cancellation tokens of background
// preparation and the slots of the background tasks. Every field has its own mutex; none is
// held across a wait or while calling out (jobs, events).
//
// Lock order: `state_mutex_` before `ready_mutex_` (status); `provisioning_mutex_` before
// `state_mutex_` is never needed: publications take progress, then provisioning, then state.
// The repair slot's mutex before the not-before mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/thread_annotations.hpp"
#include "core/ipc/workspace_error.hpp"
#include "domain/speech/model_status.hpp"
#include "ondevice/engine/background_task.hpp"
#include "ondevice/engine/cancel_tree.hpp"
#include "ondevice/models/compiled_cache.hpp"
#include "ondevice/models/model_downloader.hpp"
#include "ondevice/models/model_manifest.hpp"
#include "workflow/events/workspace_events.hpp"
#include "workflow/jobs/job_handle.hpp"
#include "workflow/jobs/job_manager.hpp"

namespace talvorin::ondevice::engine {

using domain::speech::ModelCapabilities;
using domain::speech::ModelCapability;
using domain::speech::ModelState;
using domain::speech::ModelStatus;

inline constexpr const char* kModelsNotReady = "Available when the on-device models are ready.";

enum class ProvisionOutcome : std::uint8_t { Paused = 0, Failed = 1, Ready = 2 };

struct Provisioning {
  std::optional<workflow::jobs::JobHandle> download_job;
  std::optional<workflow::jobs::JobHandle> preparation_job;
  // Present while a run is in progress.
  std::shared_ptr<ChildStopSource> run;
  // Runs that ended failed in a row, the earliest start of the next one, and the wait that
  // starts it then (stopped by a lock, a pause or a retry the clinician asked for).
  std::size_t failed_runs = 0;
  std::optional<std::chrono::steady_clock::time_point> next_run;
  std::shared_ptr<ChildStopSource> retry_timer;
};

struct RecordingWarmup {
  std::shared_ptr<ChildStopSource> token;
  TaskHandle task;
  std::shared_ptr<std::atomic<bool>> preparing;
};

// Dictation warm-up states.
inline constexpr std::uint8_t kWarmupQueued = 0;
inline constexpr std::uint8_t kWarmupRunning = 1;
inline constexpr std::uint8_t kWarmupRetired = 2;
inline constexpr std::uint8_t kWarmupDone = 3;

struct DictationWarmup {
  std::shared_ptr<ChildStopSource> token;
  TaskHandle task;
  std::shared_ptr<std::atomic<std::uint8_t>> state;
  std::shared_ptr<std::atomic<std::uint64_t>> lease_number;
};

// The waits of the background cache check; shorter only in tests.
struct CacheCheckDelays {
  std::chrono::milliseconds first_probe{2'000};
  std::chrono::milliseconds idle_retry{5'000};
  std::chrono::seconds between_checks{60};
  std::chrono::seconds after_failure{900};
};

struct CacheRepairTask {
  std::shared_ptr<ChildStopSource> token;
  std::stop_source finished;
  TaskHandle task;
};

class ModelCoordinatorState {
 public:
  // `unsupported_reason` is the host check's refusal, when it refused.
  ModelCoordinatorState(std::filesystem::path models, std::shared_ptr<workflow::jobs::JobManager> jobs,
                        std::shared_ptr<workflow::events::WorkspaceEvents> events,
                        std::optional<std::string> unsupported_reason);

  const std::filesystem::path& models_folder() const { return models_; }
  workflow::jobs::JobManager& jobs() const { return *jobs_; }
  workflow::events::WorkspaceEvents& events() const { return *events_; }

  ModelState state() const;
  // Announces only a real change.
  void set_state(ModelState next);
  ProvisionOutcome fail_state(std::string message);
  void mark_ready(ModelCapability capability);
  bool is_ready(ModelCapability capability) const;
  Status require_ready(ModelCapability capability) const;
  ModelStatus status() const;

  // The coordinator's download or preparation job: kept while running, restarted, or new.
  workflow::jobs::JobHandle begin_job(const workflow::jobs::JobKind& kind);
  bool workspace_busy() const;

  // The provisioning slot under its lock.
  template <class F>
  auto with_provisioning(F&& f) {
    core::base::MutexLock lock(provisioning_mutex_);
    return f(provisioning_);
  }
  std::optional<ModelCapability> provisioning_capability() const;
  void set_provisioning_capability(std::optional<ModelCapability> capability);

  std::stop_token lifetime_token() const { return lifetime_.get_token(); }
  void shut_down() { lifetime_.request_stop(); }
  std::stop_token preparation_abort_token() const;
  void renew_preparation_abort();

  bool download_paused() const { return download_paused_.load(std::memory_order_acquire); }
  void set_download_paused(bool paused) { download_paused_.store(paused, std::memory_order_release); }

  // Sets the paused flag, cancels the cache repair, the provisioning run and the wait for the next.
  void pause_download();
  // `pause_download`, then cancels the preparation-abort token.
  void cancel_preparation_for_workspace_release();

  // Background task slots.
  template <class F>
  auto with_recording_warmup(F&& f) {
    core::base::MutexLock lock(recording_mutex_);
    return f(recording_warmup_);
  }
  template <class F>
  auto with_dictation_warmup(F&& f) {
    core::base::MutexLock lock(dictation_mutex_);
    return f(dictation_warmup_);
  }
  template <class F>
  auto with_cache_repair(F&& f) {
    core::base::MutexLock lock(repair_mutex_);
    return f(cache_repair_);
  }
  void cancel_cache_repair();

  // The earliest moment of the next cache check; taken inside the repair slot's mutex.
  template <class F>
  auto with_check_not_before(F&& f) {
    core::base::MutexLock lock(not_before_mutex_);
    return f(check_not_before_);
  }

  // Unlock and resume: the paused flag and the not-before instant are cleared.
  void clear_pause_and_throttle();

  CacheCheckDelays cache_check_delays;
  // Where the speech engines' compiled-model cache lies: none, they compile nothing to disk.
  std::optional<models::compiled_cache::CacheLocation> compiled_cache = models::compiled_cache::speech_cache_location();
  // Builds each provisioning run's download client.
  models::DownloaderFactory downloader_factory;
  // The waits before the second, third and fourth attempt of one model's download.
  std::vector<std::chrono::milliseconds> download_retry_delays{std::chrono::seconds(5), std::chrono::seconds(30),
                                                               std::chrono::seconds(120)};
  // The pauses before the run after a failed one, by the count of failed runs (the last repeats).
  std::vector<std::chrono::milliseconds> run_retry_delays{std::chrono::seconds(5), std::chrono::seconds(30),
                                                          std::chrono::seconds(120)};
  // Where a run's pause is measured from; tests move it themselves.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  // Waits out one retry pause unless `stop` fires first (true then); tests pass a clock of their own.
  std::function<bool(std::chrono::milliseconds, std::stop_token)> retry_wait =
      [](std::chrono::milliseconds delay, std::stop_token stop) { return sleep_unless_stopped(delay, {stop}); };
  // Waits out the pause before the run after a failed one, the same way.
  std::function<bool(std::chrono::milliseconds, std::stop_token)> run_wait =
      [](std::chrono::milliseconds delay, std::stop_token stop) { return sleep_unless_stopped(delay, {stop}); };
  // Free bytes on the models' volume (none when unknown); replaced where the test machine's
  // own free space must not decide the outcome.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_disk_bytes =
      models::available_disk_bytes;

 private:
  std::filesystem::path models_;
  std::shared_ptr<workflow::jobs::JobManager> jobs_;
  std::shared_ptr<workflow::events::WorkspaceEvents> events_;

  // Each mutex below guards the one field after it.
  mutable core::base::Mutex recording_mutex_;
  std::optional<RecordingWarmup> recording_warmup_ GUARDED_BY(recording_mutex_);
  mutable core::base::Mutex dictation_mutex_;
  std::optional<DictationWarmup> dictation_warmup_ GUARDED_BY(dictation_mutex_);
  mutable core::base::Mutex state_mutex_ ACQUIRED_BEFORE(ready_mutex_);
  ModelState state_ GUARDED_BY(state_mutex_);
  mutable core::base::Mutex ready_mutex_;
  ModelCapabilities ready_ GUARDED_BY(ready_mutex_);
  mutable core::base::Mutex capability_mutex_;
  std::optional<ModelCapability> provisioning_capability_ GUARDED_BY(capability_mutex_);
  mutable core::base::Mutex provisioning_mutex_;
  Provisioning provisioning_ GUARDED_BY(provisioning_mutex_);
  mutable core::base::Mutex abort_mutex_;
  std::stop_source preparation_abort_ GUARDED_BY(abort_mutex_);
  mutable core::base::Mutex repair_mutex_ ACQUIRED_BEFORE(not_before_mutex_);
  std::optional<CacheRepairTask> cache_repair_ GUARDED_BY(repair_mutex_);
  mutable core::base::Mutex not_before_mutex_;
  std::optional<std::chrono::steady_clock::time_point> check_not_before_ GUARDED_BY(not_before_mutex_);

  // Lock-free.
  std::stop_source lifetime_;
  std::atomic<bool> download_paused_{false};
};

class SidecarClient;

// None on a computer that can run on-device work, else the reason shown with the state.
std::optional<std::string> check_host_platform();

// What the host check looks at: the kernel's name, the machine and the CPU's vector extension.
struct HostFacts {
  std::string system;
  std::string machine;
  bool avx2 = false;
  static HostFacts of_this_computer();
};
inline constexpr std::string_view kHostUnsupported =
    "On-device work needs a 64-bit Intel or AMD computer running Linux with AVX2.";
std::optional<std::string> host_check(const HostFacts& facts);

// The state of a coordinator built around an existing worker client (tests and tools): its
// models folder is the client's working folder, with a job table and publisher of its own.
std::shared_ptr<ModelCoordinatorState> default_model_state(const std::shared_ptr<SidecarClient>& sidecar);

}  // namespace talvorin::ondevice::engine
