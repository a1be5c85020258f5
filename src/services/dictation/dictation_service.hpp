// DictationService: speech into one of the page's text fields. One dictation at a time: the
// start takes the microphone, has the engine prepare its streaming recognizer, starts the
// service's own capture child in dictation mode, feeds the microphone's 16 kHz audio to the
// engine in 100 ms batches (a phrase break at each pause) and hands the recognized text to the
// page as "dictation-text" events; its progress goes out as "dictation-status".
//
// A dictation ends in two halves that may finish in either order: the worker thread (the
// engine dictation) and the capture (the microphone lease); closing the input lets the engine
// finish. `complete` is idempotent and only acts on the current dictation.
//
// Thread contract: shared by reference counting; every member may be called from any thread
// and blocks for its answer. Each mutex guards the members listed under it (GUARDED_BY, checked
// by clang's build). Lock order: `capture_lock_` (held across capture requests) before every
// other lock; the others are leaves, taken one at a time for a short copy or change. The status
// sink runs with no lock held but `capture_lock_` (a start's first status, a stop's); the text
// sink runs under the dictation's run lock, so text reaches the page in order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/thread_annotations.hpp"
#include "core/ipc/workspace_error.hpp"
#include "domain/dictation/dictation.hpp"
#include "domain/dictation/dictation_audio.hpp"
#include "domain/uuid.hpp"
#include "ondevice/capture/capture_client.hpp"
#include "ondevice/engine/requests/dictation_request.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "services/microphone/microphone_access.hpp"
#include "services/microphone/microphone_admission.hpp"
#include "vault/vault.hpp"
#include "vault/workspace/settings.hpp"

namespace talvorin::services::dictation {

using domain::dictation::DictationPhase;
using domain::dictation::DictationStatus;
using domain::dictation::DictationTextEvent;

inline constexpr std::chrono::seconds kPreparationBudget{120};
inline constexpr std::chrono::seconds kStopDeadline{120};
inline constexpr std::size_t kInputBound = 1'202;
inline constexpr std::uint64_t kSilentSamples = 48'000;
inline constexpr std::chrono::milliseconds kLevelInterval{250};

inline constexpr std::string_view kStopped = "Dictation stopped.";
inline constexpr std::string_view kUnavailable = "Dictation couldn't start. Try again.";

// One dictation; shared by the service, its start, its worker thread and the capture frames.
struct Active {
  Active(domain::Uuid generation, domain::dictation::DictationRun run, DictationStatus status,
         microphone::MicrophoneLease lease, std::shared_ptr<ondevice::engine::DictationChannel> input);

  // Set at creation; the stop sources are safe from any thread.
  std::stop_source cancel;
  std::stop_source stop;
  const domain::Uuid generation;
  const std::string generation_text;

  // The dictated text so far; the text sink runs under it.
  core::base::Mutex run_mutex;
  domain::dictation::DictationRun run GUARDED_BY(run_mutex);

  // The status the page sees.
  core::base::Mutex status_mutex;
  DictationStatus status GUARDED_BY(status_mutex);

  // The engine's input, with the batcher that feeds it.
  core::base::Mutex input_mutex;
  std::shared_ptr<ondevice::engine::DictationChannel> input GUARDED_BY(input_mutex);  // none once closed
  bool final_permit GUARDED_BY(input_mutex) = true;
  domain::dictation::PcmBatcher batcher GUARDED_BY(input_mutex);

  // The microphone, held until the capture stops.
  core::base::Mutex lease_mutex;
  std::optional<microphone::MicrophoneLease> lease GUARDED_BY(lease_mutex);

  // The pause detector (the capture frames' thread is its only user).
  core::base::Mutex pause_mutex;
  domain::dictation::DictationPause pause GUARDED_BY(pause_mutex);

  // The first failure; later ones are dropped.
  core::base::Mutex failure_mutex;
  std::optional<WorkspaceError> failure GUARDED_BY(failure_mutex);

  // The engine admitted the worker: a start waits on it before asking for the microphone.
  std::mutex started_mutex;
  std::condition_variable_any started_signal;
  bool worker_started = false;  // under started_mutex

  // When the level was last published, so it goes out at most every `kLevelInterval`.
  core::base::Mutex level_mutex;
  std::chrono::steady_clock::time_point level_published_at GUARDED_BY(level_mutex) = std::chrono::steady_clock::now();

  // The worker thread has returned.
  std::mutex worker_mutex;
  std::condition_variable_any worker_end;
  bool worker_ended = false;  // under worker_mutex

  // Read and written without a lock.
  std::atomic<std::uint64_t> silent_samples{0};
  std::atomic<bool> preparing{false};
  std::atomic<bool> audio_sent{false};
  std::atomic<bool> recognizer_ready{false};
  std::atomic<bool> capture_started{false};
  std::atomic<bool> worker_done{false};
  std::atomic<bool> capture_stop_spawned{false};
};

class DictationService : public std::enable_shared_from_this<DictationService> {
 public:
  struct Parts {
    std::shared_ptr<vault::Vault> vault;
    std::shared_ptr<ondevice::engine::ModelCoordinator> models;
    std::shared_ptr<microphone::MicrophoneAdmission> admission;
    ondevice::capture::ExecutableLookup worker;  // the capture worker
    std::function<void(const DictationTextEvent&)> text_sink;
    std::function<void(const DictationStatus&)> status_sink;
  };
  static std::shared_ptr<DictationService> create(Parts parts);
  ~DictationService();

  Result<DictationStatus> start_with_preparation_budget(std::string_view editor_id, std::chrono::seconds budget);
  Result<DictationStatus> start(std::string_view editor_id) {
    return start_with_preparation_budget(editor_id, kPreparationBudget);
  }
  Result<DictationStatus> stop_with_deadline(std::string_view generation,
                                             std::chrono::steady_clock::time_point deadline);
  Status stop_capture_for_recording();
  Status release_workspace();
  Result<vault::workspace::NotesSettings> save_notes_settings(bool voice_dictation, std::int64_t expected_revision);
  Status prewarm();
  std::optional<DictationStatus> snapshot();
  std::shared_ptr<Active> current();
  void shutdown();

 private:
  explicit DictationService(Parts parts);

  void publish(Active& active);
  void listening(Active& active);
  void fail(const std::shared_ptr<Active>& active, WorkspaceError error);
  void complete(const std::shared_ptr<Active>& active);
  bool is_current(const Active& active);
  void set_phase(Active& active, DictationPhase phase);

  Result<DictationStatus> start_after_creation(const std::shared_ptr<Active>& active, std::uint64_t close_generation);
  Status start_capture(const std::shared_ptr<Active>& active, std::uint64_t close_generation)
      EXCLUDES(capture_lock_);
  void run_worker(std::shared_ptr<Active> active, domain::vocabulary::ApprovedVocabulary vocabulary,
                  std::chrono::seconds budget);
  Result<bool> voice_dictation_on();

  // Audio, text and stops (dictation_capture.cpp).
  static void route(std::stop_token stop, std::weak_ptr<DictationService> weak,
                    core::tasks::ChannelReceiver<ondevice::capture::CaptureMessage> messages);
  Status frame(const std::shared_ptr<Active>& active, const ondevice::worker_codec::Response& response,
               const std::vector<std::byte>& payload);
  Status pcm(const std::shared_ptr<Active>& active, const std::vector<std::byte>& payload);
  bool words(const std::shared_ptr<Active>& active, std::vector<ondevice::worker_codec::DictationDelta>&& deltas);
  void close_input(Active& active);
  Status stop_capture(const std::shared_ptr<Active>& active) EXCLUDES(capture_lock_);
  Status stop_capture_locked(const std::shared_ptr<Active>& active) REQUIRES(capture_lock_);
  void finish_capture(const std::shared_ptr<Active>& active);
  // Until the worker thread has returned; false when the deadline passed first.
  bool await_terminal(Active& active, std::optional<std::chrono::steady_clock::time_point> deadline);

  // Set at creation, before the router starts; each guards itself.
  Parts parts_;
  std::shared_ptr<ondevice::capture::CaptureClient> capture_;
  std::unique_ptr<microphone::MicrophoneAccess> access_;

  // Held across every request to the capture child and across a start's check that no other
  // dictation runs, so starts, stops and the settings' save come one at a time. Before every
  // other lock.
  core::base::Mutex capture_lock_;

  // The current dictation.
  core::base::Mutex active_mutex_;
  std::shared_ptr<Active> active_ GUARDED_BY(active_mutex_);

  // The last status published.
  core::base::Mutex last_mutex_;
  std::optional<DictationStatus> last_status_ GUARDED_BY(last_mutex_);

  // The capture frames' thread: started at creation, joined at shutdown.
  std::jthread router_;
};

}  // namespace talvorin::services::dictation
