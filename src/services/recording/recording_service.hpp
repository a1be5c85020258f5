// RecordingService: records one session at a time from the microphone into the vault. Owns
// the recording's capture client, the snapshot the page sees, the running recording and the
// frame loop (a thread of its own) that writes the capture stream into the vault with a
// checkpoint per full 64 KiB chunk.
//
// Each mutex guards the members listed under it (GUARDED_BY, checked by clang's build). Lock
// order: `operation_`, then `preview_mutex_` or `active_mutex_`, then `snapshot_mutex_` and
// `finished_mutex_` (one after the other, inside `change`); `active_mutex_` before the live
// audio's own lock; the finalisation slot before its run's lock; a live feed's lock before its
// task's assembler lock and before the snapshot's. `pending_start_mutex_` and `live_feed_mutex_`
// are held only for a copy or a swap. Long waits (a finish, a finalisation, a consent change)
// run on threads of their own so that callers that stop waiting do not stop them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "core/base/thread_annotations.hpp"
#include "domain/recording/live_transcript.hpp"
#include "domain/recording/microphone.hpp"
#include "domain/recording/recording_inputs.hpp"
#include "domain/recording/recording_snapshot.hpp"
#include "domain/session/session_record.hpp"
#include "ondevice/capture/capture_client.hpp"
#include "ondevice/encoders/import_control.hpp"
#include "workflow/events/workspace_events.hpp"
#include "services/microphone/microphone_access.hpp"
#include "services/microphone/microphone_admission.hpp"
#include "services/recording/live_finalization.hpp"
#include "services/recording/live_pcm.hpp"
#include "services/recording/recording_engine.hpp"
#include "services/recording/session_audio_writer.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::recording {

using domain::recording::RecordingSnapshot;
using domain::session::SessionRecord;

inline constexpr std::size_t kCaptureChannelCapacity = 32'768;
inline constexpr float kSoundThreshold = 0.005F;
inline constexpr double kNearingLimitSeconds = 8'400;

// The live transcript of the current recording with its own lock.
struct LiveFeed {
  explicit LiveFeed(std::string session_id)
      : feed(domain::recording::LiveTranscriptFeed::create(std::move(session_id))) {}
  core::base::Mutex mutex;
  domain::recording::LiveTranscriptFeed feed GUARDED_BY(mutex);
};

// The single-flight finalisation in progress, or the last one.
struct FinalizationRun {
  std::mutex mutex;
  std::condition_variable done;
  bool completed = false;        // under mutex
  std::optional<Status> result;  // under mutex
};

class RecordingService : public std::enable_shared_from_this<RecordingService> {
 public:
  struct Parts {
    std::shared_ptr<vault::Vault> vault;
    std::shared_ptr<RecordingEngine> engine;
    std::shared_ptr<workflow::events::WorkspaceEvents> events;  // may be empty
    std::shared_ptr<microphone::MicrophoneAdmission> admission;
    RecordingNeighbours neighbours;
    std::shared_ptr<ondevice::encoders::ImportControl> imports;
    ondevice::capture::ExecutableLookup worker;
    SessionAudioWriterFactory writer;
  };
  static std::shared_ptr<RecordingService> create(Parts parts);
  ~RecordingService();

  // Start.
  Result<SessionRecord> start(const domain::recording::ValidatedStartRecording& input);
  void cancel_pending_start();
  RecordingSnapshot snapshot();
  bool is_active();

  // Pause, resume, microphone test and the workspace's hooks.
  Result<RecordingSnapshot> pause();
  Result<RecordingSnapshot> resume();
  Result<RecordingSnapshot> preview(std::optional<std::string> device_id);
  Result<domain::recording::MicrophoneAccessStatus> microphone_status();
  // Before a lock: refused while a recording is in progress; otherwise waits for the finalisations
  // and closes the vault for access (see `Vault::close_for_access`).
  Status prepare_workspace_lock();
  // After a vault failure: cancels a pending start, waits for the finalisations, closes the vault
  // for access and stops a live recording where its checkpoints end (its audio abandoned, the
  // capture process, the microphone and the live transcript released). The first error is the
  // answer; none stops the rest.
  Status abort_for_vault_failure();
  // Told true as a restore begins to stop the work and false once it has ended, so that a start
  // it refuses names the restore. Lock-free.
  void set_restore_running(bool running) { restore_running_.store(running, std::memory_order_release); }
  void shutdown();

  // Finish and finalisation.
  Result<SessionRecord> finish(bool transcribe);
  Status drain_finalization();
  // Interrupted recordings and workspace release.
  Result<SessionRecord> keep(std::string_view session_id);
  Status release_workspace();
  // Consent.
  Status finish_for_consent(std::string session_id);
  Status stop_analysis_for_consent(std::string session_id);

  // The page's live transcript read.
  Result<domain::recording::LiveTranscriptUpdate> live_transcript(std::string_view session_id,
                                                                  std::optional<std::uint32_t> after_revision);
  void change_live_stage(const std::string& session_id, std::optional<ondevice::worker_codec::EngineStage> stage);

  const std::shared_ptr<ondevice::capture::CaptureClient>& capture() const { return capture_; }
  const std::shared_ptr<ondevice::encoders::ImportControl>& imports() const { return imports_; }

 private:
  // The recording in progress; every member under `active_mutex_` while it sits in `active_`.
  struct Active {
    std::string session_id;
    std::unique_ptr<SessionAudioWriter> writer;
    std::chrono::steady_clock::time_point last_sound;
    std::shared_ptr<LivePcm> live_pcm;
    std::shared_ptr<LiveFeed> live_feed;
    std::optional<microphone::MicrophoneLease> microphone;
    std::optional<LiveFinalization> live_finalization;
    bool capture_stopped = false;
    bool transcribe = false;
  };

  explicit RecordingService(Parts parts);
  void change(const std::function<void(RecordingSnapshot&)>& edit);
  Result<SessionRecord> start_permitted(const domain::recording::ValidatedStartRecording& input,
                                        std::stop_token cancel);
  Result<SessionRecord> finish_locked(bool transcribe) REQUIRES(operation_);
  Result<SessionRecord> await_finished(const std::string& session_id);
  Status finalize(bool with_overview);
  void finalize_inner(bool with_overview);
  void publish_outcome(const std::string& session_id, Result<SessionRecord> outcome);
  void reset_snapshot();

  // The frame loop (recording_frames.cpp).
  static void frame_loop(std::stop_token stop, std::weak_ptr<RecordingService> weak,
                         core::tasks::ChannelReceiver<ondevice::capture::CaptureMessage> messages);
  Status frame(const ondevice::worker_codec::Response& response, const std::vector<std::byte>& payload);
  Status write_aac(const std::vector<std::byte>& payload, std::uint64_t frames);
  Status flush();
  void mark_capture_stopped();

  // The live transcription task (recording_live.cpp).
  LiveFinalization spawn_live(const std::string& session_id, std::shared_ptr<LivePcm> pcm,
                              std::shared_ptr<LiveFeed> feed);
  class LiveTask;
  friend class LiveTask;

  // Set at creation, before the frame loop starts; each guards itself.
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<RecordingEngine> engine_;
  std::shared_ptr<workflow::events::WorkspaceEvents> events_;
  std::shared_ptr<microphone::MicrophoneAdmission> admission_;
  RecordingNeighbours neighbours_;
  std::shared_ptr<ondevice::encoders::ImportControl> imports_;
  SessionAudioWriterFactory writer_factory_;
  std::shared_ptr<ondevice::capture::CaptureClient> capture_;
  std::unique_ptr<microphone::MicrophoneAccess> access_;

  // Held across a start (once the microphone has answered), a pause, resume, microphone test,
  // lock preparation, finish, keep, release or consent change, so they come one at a time; a
  // vault failure's abort and the shutdown go without it. Before every other lock.
  core::base::Mutex operation_;

  // A microphone test's lease.
  core::base::Mutex preview_mutex_;
  std::optional<microphone::MicrophoneLease> preview_lease_ GUARDED_BY(preview_mutex_);

  // The start waiting for the microphone, for a lock or a vault failure to cancel.
  core::base::Mutex pending_start_mutex_;
  std::optional<std::stop_source> pending_start_ GUARDED_BY(pending_start_mutex_);

  // The recording in progress.
  core::base::Mutex active_mutex_;
  std::optional<Active> active_ GUARDED_BY(active_mutex_);

  // The finalisation running, or the last one.
  core::base::Mutex finalization_mutex_;
  std::shared_ptr<FinalizationRun> finalization_ GUARDED_BY(finalization_mutex_);

  // What the page sees.
  core::base::Mutex snapshot_mutex_;
  RecordingSnapshot snapshot_ GUARDED_BY(snapshot_mutex_);

  // The live transcript the page reads; outlives the recording until its finalisation ends.
  core::base::Mutex live_feed_mutex_;
  std::shared_ptr<LiveFeed> live_feed_ GUARDED_BY(live_feed_mutex_);

  // The last finish's outcome, and a count of snapshot changes a finish waits on.
  std::mutex finished_mutex_;
  std::optional<std::pair<std::string, Result<SessionRecord>>> finished_;  // under finished_mutex_
  std::condition_variable finished_notify_;
  std::uint64_t finished_epoch_ = 0;  // under finished_mutex_

  // One start at a time, refused rather than queued.
  std::atomic<bool> starting_{false};
  // Set while a restore replaces the workspace (see `set_restore_running`).
  std::atomic<bool> restore_running_{false};
  // The frame loop's thread: started at creation, joined at destruction.
  std::jthread frames_;
};

}  // namespace talvorin::services::recording
