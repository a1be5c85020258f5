/*
 * Owns the life of a recording: it starts, pauses and resumes it, tests the microphone, and tears
 * all of it down for a lock, a vault failure or exit. Commands go to the capture client, and the
 * stream comes back over a bounded channel to the frame loop, which moves the snapshot on.
 * operation_ puts user commands in sequence, active_mutex_ guards the running recording, and
 * snapshot_mutex_ guards what the page sees. Edits to the snapshot go through change(), which also
 * tells listeners. A start waits for the microphone before it takes operation_, so it checks the
 * workspace again afterwards.
 */
#include "services/recording/recording_service.hpp"

#include "core/base/try.hpp"
#include "core/tasks/blocking.hpp"
#include "core/tasks/own_thread.hpp"
#include "core/tasks/thread_handover.hpp"
#include "domain/errors/recording_error.hpp"
#include "vault/consent/consent.hpp"
#include "vault/recording/recording_sessions.hpp"
#include "platform/log/log.hpp"

namespace talvorin::services::recording {

namespace req = ondevice::worker_codec::request;
namespace rsp = ondevice::worker_codec::response;
using domain::recording::RecordingPhase;

namespace {
WorkspaceError service_no_active() { return WorkspaceError::conflict("No active recording is available."); }
WorkspaceError finish_current() { return WorkspaceError::conflict("Finish the current recording first."); }
}  // namespace

// A missing engine is replaced by UnavailableEngine, so the other methods use engine_ without
// checking for null.
RecordingService::RecordingService(Parts parts)
    : vault_(std::move(parts.vault)),
      engine_(parts.engine ? std::move(parts.engine) : std::make_shared<UnavailableEngine>()),
      events_(std::move(parts.events)),
      admission_(std::move(parts.admission)),
      neighbours_(std::move(parts.neighbours)),
      imports_(std::move(parts.imports)),
      writer_factory_(std::move(parts.writer)) {}

std::shared_ptr<RecordingService> RecordingService::create(Parts parts) {
  // Copied first, because `parts` is moved into the constructor on the next line.
  auto worker = parts.worker;
  std::shared_ptr<RecordingService> service(new RecordingService(std::move(parts)));
  if (!service->imports_) {
    bool small_memory = false;
    const auto limit = ondevice::encoders::ImportControl::machine_encoder_limit(&small_memory);
    service->imports_ = ondevice::encoders::ImportControl::create(limit, small_memory);
  }
  auto [events, messages] = core::tasks::bounded_channel<ondevice::capture::CaptureMessage>(kCaptureChannelCapacity);
  // The observer holds the engine itself rather than the service, so it does not keep the service
  // alive.
  auto observer = service->imports_->observe_pressure(
      [engine = service->engine_](bool active) { engine->memory_pressure_changed(active); });
  service->capture_ =
      ondevice::capture::CaptureClient::new_inner(std::move(events), std::move(observer), false, std::move(worker));
  service->access_ = std::make_unique<microphone::MicrophoneAccess>(service->capture_);
  // Started last, once the members the loop uses are in place. It gets a weak pointer, since a
  // strong one would keep the service from ever being destroyed.
  service->frames_ = std::jthread(frame_loop, std::weak_ptr<RecordingService>(service), std::move(messages));
  return service;
}

// The last reference may be the one frame_loop holds while handling a message. The destructor then
// runs on frames_ itself, and a thread cannot join itself.
RecordingService::~RecordingService() { core::tasks::join_or_hand_over(frames_); }

// The edit runs under snapshot_mutex_, while neighbours, imports and events are told after it is
// released. Neighbours and imports hear only of a move into or out of Idle: Recording to Paused
// tells them nothing, Idle to Recording tells them that capture is on.
void RecordingService::change(const std::function<void(RecordingSnapshot&)>& edit) {
  bool was_idle = false;
  bool now_idle = false;
  {
    core::base::MutexLock lock(snapshot_mutex_);
    was_idle = snapshot_.phase == RecordingPhase::Idle;
    edit(snapshot_);
    now_idle = snapshot_.phase == RecordingPhase::Idle;
  }
  if (was_idle != now_idle) {
    if (neighbours_.knowledge_capture_state) neighbours_.knowledge_capture_state(!now_idle);
    imports_->capture_state_changed(!now_idle);
  }
  if (events_) events_->mark_recording_changed();
  {
    // The epoch rises under the lock that waiters use, so a change between a waiter's check and
    // its sleep is not missed.
    std::lock_guard lock(finished_mutex_);
    ++finished_epoch_;
  }
  finished_notify_.notify_all();
}

RecordingSnapshot RecordingService::snapshot() {
  RecordingSnapshot copy;
  {
    core::base::MutexLock lock(snapshot_mutex_);
    copy = snapshot_;
  }
  // Asked of the engine after the lock is released, so snapshot_mutex_ is not held during a call
  // into another component.
  copy.live_preparation = engine_->recording_preparation();
  return copy;
}

bool RecordingService::is_active() {
  core::base::MutexLock lock(snapshot_mutex_);
  return snapshot_.phase != RecordingPhase::Idle;
}

void RecordingService::reset_snapshot() {
  change([](RecordingSnapshot& s) { s = RecordingSnapshot{}; });
}

Result<SessionRecord> RecordingService::start(const domain::recording::ValidatedStartRecording& input) {
  // The exchange lets one start through at a time. A second one is refused before it can overwrite
  // the first one's stop source.
  if (starting_.exchange(true))
    return std::unexpected(WorkspaceError::conflict("Start recording is already in progress."));
  std::stop_source token;
  {
    core::base::MutexLock lock(pending_start_mutex_);
    pending_start_ = token;
  }
  struct StartWaitGuard {
    RecordingService& service;
    // Clears the stop source before the flag. The other way round, a new start could store its own
    // source in between and have it erased here.
    ~StartWaitGuard() {
      {
        core::base::MutexLock lock(service.pending_start_mutex_);
        service.pending_start_.reset();
      }
      service.starting_.store(false);
    }
  } guard{*this};
  return start_permitted(input, token.get_token());
}

void RecordingService::cancel_pending_start() {
  std::optional<std::stop_source> token;
  {
    core::base::MutexLock lock(pending_start_mutex_);
    // The source is taken out under the lock and stopped outside it, so stop callbacks do not run
    // with pending_start_mutex_ held. With no start pending, nothing happens.
    token.swap(pending_start_);
  }
  if (token) token->request_stop();
}

// Works in three steps: wait for microphone access without operation_, check again and claim the
// microphone under it, then create the session and start the capture. Failures after the session
// is created and before capture is requested roll it back.
Result<SessionRecord> RecordingService::start_permitted(const domain::recording::ValidatedStartRecording& input,
                                                        std::stop_token cancel) {
  if (is_active()) return std::unexpected(finish_current());
  // A restore closes the workspace for its cut-over while the page still shows it open: a start
  // it stops says that a restore runs, not that Talvorin locked.
  const auto restoring = [&] { return restore_running_.load(std::memory_order_acquire); };
  std::uint64_t generation = 0;
  {
    // Access is held just long enough to read the generation, so the wait for the microphone below
    // does not keep the workspace from closing.
    auto access = vault_->try_access();
    if (!access && restoring()) return domain::fail(domain::RecordingError::RestoreRunning);
    if (!access) return std::unexpected(access.error());
    generation = vault_->close_generation();
  }
  // A lock (or a sign-out, or a vault failure) that came first cancels the start while it waits
  // for the microphone, and leaves the workspace closed behind it.
  const auto locked_first = [&] {
    return domain::fail(restoring() ? domain::RecordingError::RestoreRunning
                                    : domain::RecordingError::LockedBeforeStart);
  };
  auto status = access_->request(cancel);
  if (!status && cancel.stop_requested()) return locked_first();
  if (!status) return std::unexpected(status.error());
  if (auto denied = microphone::denied_access_error(*status)) return std::unexpected(*denied);

  // Imports hold back while the start runs and while the recording lasts.
  auto intent = imports_->capture_intent();
  vault_->begin_recording_write();
  // Ends the recording write on each way out. It is declared before the operation lock, so it is
  // destroyed after that lock is released.
  struct PriorityUser {
    vault::Vault& vault;
    ~PriorityUser() { vault.end_recording_write(); }
  } priority{*vault_};

  core::base::MutexLock operation(operation_);
  auto access = vault_->try_access();
  if (!access && access.error().code() != WorkspaceErrorCode::VaultLocked) return std::unexpected(access.error());
  // Catches a workspace that was closed and opened again during the wait. If the generation read 4
  // before and 5 now, access succeeds but the start is still refused.
  if (!access || vault_->close_generation() != generation) return locked_first();
  if (is_active()) return std::unexpected(finish_current());
  auto request = admission_->request_recording();
  if (!request) return std::unexpected(finish_current());
  if (neighbours_.stop_dictation) TRY_VOID(neighbours_.stop_dictation());
  if (neighbours_.abort_enrollment) TRY_VOID(neighbours_.abort_enrollment());
  {
    core::base::MutexLock preview(preview_mutex_);
    // The microphone test is stopped and its lease returned before the recording asks for its own.
    // If the monitor does not confirm that it stopped, the whole capture workspace is released
    // instead.
    if (preview_lease_) {
      auto stopped = capture_->request(req::MonitorInput{std::nullopt});
      if (!stopped || !std::holds_alternative<rsp::CaptureMonitoring>(*stopped)) {
        TRY_VOID(capture_->release_workspace());
      }
      preview_lease_.reset();
    }
  }
  auto lease = admission_->try_acquire(microphone::MicrophoneUse::Recording);
  if (!lease) return std::unexpected(WorkspaceError::conflict("Finish voice setup before recording."));
  { [[maybe_unused]] auto released = std::move(*request); }

  const SessionRecord session =
      TRY(core::tasks::blocking([&] { return vault::recording::create_recording(*vault_, input); }));
  auto rollback = [&] {
    (void)core::tasks::blocking([&] { return vault::recording::abort_recording_start(*vault_, session.id); });
  };
  // Consent is read for the session just created, so it has to follow create_recording.
  auto transcribe = core::tasks::blocking([&] {
    return vault::consent::session_scope_allowed(*vault_, session.id,
                                                 domain::consent::ConsentScope::TranscriptionAndAnalysis);
  });
  if (!transcribe) {
    rollback();
    return std::unexpected(transcribe.error());
  }
  auto writer = core::tasks::blocking([&] { return writer_factory_(vault_, session.id); });
  if (!writer) {
    rollback();
    return std::unexpected(writer.error());
  }

  auto pcm = LivePcm::create(*transcribe && engine_->transcription_available());
  // Without consent the live audio is abandoned at once, but the object still goes into active_,
  // because the frame loop uses live_pcm without checking for null.
  if (!*transcribe) {
    (void)pcm->take_retained();
    pcm->abandon();
  }
  {
    std::lock_guard lock(finished_mutex_);
    // Clears the result of the previous recording, so that it is not taken for this one's.
    finished_.reset();
  }
  auto feed = std::make_shared<LiveFeed>(session.id);
  {
    core::base::MutexLock lock(live_feed_mutex_);
    live_feed_ = feed;
  }
  {
    core::base::MutexLock lock(active_mutex_);
    // Has to be in place before StartCapture is sent: frame() looks for the writer here when
    // CaptureStarted arrives, and drops audio while active_ is empty.
    active_.emplace(Active{session.id, std::move(*writer), std::chrono::steady_clock::now(), pcm, feed,
                           std::move(*lease), std::nullopt, false, *transcribe});
  }
  change([&](RecordingSnapshot& s) {
    s = RecordingSnapshot{};
    s.session_id = session.id;
    s.phase = RecordingPhase::Recording;
  });
  if (*transcribe) {
    auto live = spawn_live(session.id, pcm, feed);
    core::base::MutexLock lock(active_mutex_);
    // abort_for_vault_failure() does not take operation_, so it may have removed the recording
    // while the task was being spawned. The handle then has no owner and is cancelled here.
    if (active_ && active_->session_id == session.id) {
      active_->live_finalization.emplace(std::move(live));
    } else {
      (void)live.cancel_and_wait();
    }
  }

  auto answer = capture_->request(req::StartCapture{input.device_id});
  if (answer && std::holds_alternative<rsp::CaptureStarted>(*answer)) return session;

  // An answer of the wrong kind is treated as a failure too, and is reported as having no active
  // recording.
  const WorkspaceError error = answer ? service_no_active() : answer.error();
  TRY_VOID(capture_->release_workspace());
  std::optional<Active> failed;
  {
    core::base::MutexLock lock(active_mutex_);
    // Taken out under the lock and cleaned up outside it; from here on the frame loop finds no
    // recording and ignores late audio.
    failed.swap(active_);
  }
  if (failed) {
    failed->live_pcm->finish();
    (void)failed->live_pcm->take_retained();
    if (failed->live_finalization) {
      // The live task is told to stop but not waited for.
      failed->live_finalization->cancel.request_stop();
    }
    failed.reset();
  }
  // Back to Idle with the error kept, so the page can show why the start failed.
  change([&](RecordingSnapshot& s) {
    s.phase = RecordingPhase::Idle;
    s.session_id.reset();
    s.live_stage.reset();
    s.live_ready = false;
    s.error = error.message();
  });
  rollback();
  return std::unexpected(error);
}

// The phase is not set here: it turns to Paused when the frame loop handles CapturePaused. The old
// error is cleared before the request, so that an error arriving during it is not wiped.
Result<RecordingSnapshot> RecordingService::pause() {
  core::base::MutexLock operation(operation_);
  if (snapshot().phase != RecordingPhase::Recording) return std::unexpected(service_no_active());
  change([](RecordingSnapshot& s) { s.error.reset(); });
  auto answer = TRY(capture_->request(req::PauseCapture{}));
  return snapshot();
}

Result<RecordingSnapshot> RecordingService::resume() {
  core::base::MutexLock operation(operation_);
  if (snapshot().phase != RecordingPhase::Paused) return std::unexpected(service_no_active());
  {
    core::base::MutexLock lock(active_mutex_);
    // A capture that has ended cannot be resumed, although the phase may still be Paused after a
    // converter failure. Finishing is the one step left.
    if (!active_ || active_->capture_stopped) {
      return std::unexpected(WorkspaceError::conflict("Finish the recording to keep the saved audio."));
    }
  }
  change([](RecordingSnapshot& s) { s.error.reset(); });
  auto answer = TRY(capture_->request(req::ResumeCapture{}));
  return snapshot();
}

// A device ID starts or switches the microphone test, and no ID stops it. Without microphone
// authorisation, or while a recording is active, it returns the snapshot unchanged.
Result<RecordingSnapshot> RecordingService::preview(std::optional<std::string> device_id) {
  const auto status = TRY(access_->status());
  if (status != domain::recording::MicrophoneAccessStatus::Authorized) return snapshot();
  core::base::MutexLock operation(operation_);
  auto access = TRY(vault_->try_access());
  if (snapshot().phase != RecordingPhase::Idle) return snapshot();
  if (device_id) device_id = TRY(domain::recording::validate_device_id(*device_id));

  core::base::MutexLock preview(preview_mutex_);
  // The lease is taken for the first device and kept when the device is switched, until the test
  // is stopped.
  if (device_id && !preview_lease_) {
    auto lease = admission_->try_acquire(microphone::MicrophoneUse::Preview);
    if (!lease) {
      return std::unexpected(
          WorkspaceError::conflict("Finish dictation or voice setup before testing the microphone."));
    }
    preview_lease_.emplace(std::move(*lease));
  }
  auto answer = capture_->request(req::MonitorInput{device_id});
  if (!answer || !std::holds_alternative<rsp::CaptureMonitoring>(*answer)) {
    TRY_VOID(capture_->release_workspace());
    preview_lease_.reset();
    if (!answer) {
      change([&](RecordingSnapshot& s) { s.error = answer.error().message(); });
      return std::unexpected(answer.error());
    }
    return std::unexpected(service_no_active());
  }
  change([](RecordingSnapshot& s) { s.error.reset(); });
  // Returned only after the monitor has confirmed that it stopped.
  if (!device_id) preview_lease_.reset();
  return snapshot();
}

Result<domain::recording::MicrophoneAccessStatus> RecordingService::microphone_status() { return access_->status(); }

Status RecordingService::prepare_workspace_lock() {
  core::base::MutexLock operation(operation_);
  // A start still waiting for the microphone does not count here: the phase is Idle until its
  // session exists, and it does not yet hold operation_.
  if (snapshot().phase != RecordingPhase::Idle) {
    return std::unexpected(WorkspaceError::conflict("Finish the recording before locking Talvorin."));
  }
  // Closed for access under the operation lock, whether or not the finalisations ended well: a
  // start still waiting for it then finds the close generation moved and refuses, so no recording
  // begins in a workspace that is about to close.
  auto drained = drain_finalization();
  vault_->close_for_access();
  return drained;
}

// Stops everything without taking operation_, so it does not wait for a pause, resume or start in
// progress. The first error is the one returned, and the teardown goes on regardless.
Status RecordingService::abort_for_vault_failure() {
  cancel_pending_start();
  // A finalisation that did not end well is answered, but the live recording is stopped all the
  // same: left running into the failed vault, it would hold every later unlock back.
  Status result = drain_finalization();
  // The vault failed closed under the recording: what its checkpoints saved is what it keeps.
  vault_->close_for_access();
  std::optional<Active> taken;
  {
    core::base::MutexLock lock(active_mutex_);
    taken.swap(active_);
  }
  std::optional<LiveFinalization> live;
  if (taken) {
    // Its session stays Recording until the next open marks it interrupted; the notice then says
    // that it stopped here, and why, rather than that Talvorin closed.
    vault_->note_stopped_recording(vault_->stopped_for_no_space());
    taken->live_pcm->abandon();
    (void)taken->live_pcm->take_retained();
    engine_->finish_recording(taken->session_id);
    if (taken->live_finalization) {
      taken->live_finalization->cancel.request_stop();
      // Moved out so that the task can be waited for after the capture is released, without
      // holding active_mutex_.
      live = std::move(taken->live_finalization);
    }
  }
  (void)capture_->release_workspace();
  // cancel_and_wait() stands before `result` in the condition, so the wait happens even when an
  // earlier error is already set.
  if (live && !live->cancel_and_wait() && result) {
    result = std::unexpected(WorkspaceError::internal("Recording cleanup did not finish."));
  }
  // Drops the recording, with its writer and microphone lease, after the capture has been released
  // and the live task waited for.
  taken.reset();
  {
    core::base::MutexLock preview(preview_mutex_);
    preview_lease_.reset();
  }
  {
    core::base::MutexLock lock(live_feed_mutex_);
    live_feed_.reset();
  }
  {
    std::lock_guard lock(finished_mutex_);
    finished_.reset();
  }
  reset_snapshot();
  return result;
}

// A failed drain is logged and the shutdown carries on. The live audio is ended and its task asked
// to stop before the capture client shuts down, and active_ itself stays in place with its lease
// removed.
void RecordingService::shutdown() {
  cancel_pending_start();
  if (auto drained = drain_finalization(); !drained) {
    platform::log::warning("recording cleanup failed ({})", drained.error().code());
  }
  {
    core::base::MutexLock lock(active_mutex_);
    if (active_) {
      active_->live_pcm->finish();
      (void)active_->live_pcm->take_retained();
      if (active_->live_finalization) active_->live_finalization->cancel.request_stop();
    }
  }
  capture_->shutdown();
  // Last, the microphone is free again: the recording's lease and a microphone test's.
  {
    core::base::MutexLock lock(active_mutex_);
    if (active_) active_->microphone.reset();
  }
  core::base::MutexLock preview(preview_mutex_);
  preview_lease_.reset();
}

}  // namespace talvorin::services::recording
