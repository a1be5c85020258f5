// Finishing a recording, its single-flight finalisation, interrupted recordings, workspace
// release and the consent-driven stops.

#include "core/base/try.hpp"
#include "core/tasks/blocking.hpp"
#include "core/tasks/own_thread.hpp"
#include "services/recording/recording_service.hpp"
#include "vault/recording/recording_sessions.hpp"
#include "vault/sessions/sessions.hpp"
#include "platform/log/log.hpp"

namespace talvorin::services::recording {

namespace req = ondevice::worker_codec::request;
using domain::recording::RecordingPhase;

namespace {
WorkspaceError no_active() { return WorkspaceError::conflict("No active recording is available."); }

}  // namespace

// Runs on a thread of its own that holds a reference to the service, and takes `operation_` there,
// so it waits for other operations such as `keep` or `release_workspace`. A caller that already
// holds `operation_` must use `finish_locked` instead.
Result<SessionRecord> RecordingService::finish(bool transcribe) {
  return core::tasks::run_on_own_thread(
      [self = shared_from_this(), transcribe]() -> Result<SessionRecord> {
        core::base::MutexLock operation(self->operation_);
        return self->finish_locked(transcribe);
      },
      WorkspaceError::internal("The recording request stopped unexpectedly."));
}

// Requires `operation_`. Asks the capture to stop and then waits for the outcome that
// `publish_outcome` stores; it finalizes by itself only when the capture had already stopped.
Result<SessionRecord> RecordingService::finish_locked(bool transcribe) {
  bool recording = false;
  std::optional<std::string> session_id;
  bool capture_stopped = false;
  {
    core::base::MutexLock active(active_mutex_);
    if (active_) {
      recording = true;
      // Can only turn transcription off: once consent or an earlier request cleared the flag, a
      // later finish with true does not bring it back.
      active_->transcribe = active_->transcribe && transcribe;
      engine_->finish_recording(active_->session_id);
      change([](RecordingSnapshot& s) { s.phase = RecordingPhase::Finishing; });
      session_id = active_->session_id;
      capture_stopped = active_->capture_stopped;
    } else {
      core::base::MutexLock lock(snapshot_mutex_);
      // Finalization may already have taken `active_`. The snapshot still names the session,
      // because `publish_outcome` leaves the id in place, so a repeated finish can get the same
      // stored result.
      session_id = snapshot_.session_id;
    }
  }
  if (!recording) {
    if (!session_id) return std::unexpected(no_active());
    return await_finished(*session_id);
  }
  // Reached, for example, when an earlier finish failed to stop the capture and left the recording
  // paused. Nothing is left to stop, so the recording is finalized directly, without overview
  // figures.
  if (capture_stopped) {
    TRY_VOID(finalize(false));
    return await_finished(*session_id);
  }
  auto answer = capture_->request_in_workspace(req::StopCapture{}, {}, capture_->generation());
  if (!answer) {
    core::base::MutexLock relock(active_mutex_);
    // If `active_` is gone, a finalization took the recording while the request was under way. The
    // stop error no longer matters then, and the result is awaited below.
    if (active_) {
      active_->capture_stopped = true;
      // Ends the live queue, so that a live reader can drain what is left instead of waiting for
      // more audio.
      active_->live_pcm->finish();
      const std::string text = answer.error().message();
      change([&](RecordingSnapshot& s) {
        s.capture_stopped = true;
        s.phase = RecordingPhase::Paused;
        s.error = text;
      });
      return std::unexpected(answer.error());
    }
  }
  return await_finished(*session_id);
}

// One result is kept at a time, tagged with its session id, so the id is compared again after each
// wait. The result is copied out, which lets several callers read it.
Result<SessionRecord> RecordingService::await_finished(const std::string& session_id) {
  std::unique_lock lock(finished_mutex_);
  for (;;) {
    if (finished_ && finished_->first == session_id) return finished_->second;
    const std::uint64_t seen = finished_epoch_;
    finished_notify_.wait(lock, [&] { return finished_epoch_ != seen; });
  }
}

// Single-flight: a caller that arrives during a run joins it, and its own `with_overview` is then
// ignored. The returned status says only whether the run ended normally; the recording's own
// success or failure goes through `publish_outcome`.
Status RecordingService::finalize(bool with_overview) {
  std::shared_ptr<FinalizationRun> run;
  {
    core::base::MutexLock lock(finalization_mutex_);
    bool running = false;
    if (finalization_) {
      std::lock_guard state(finalization_->mutex);
      running = !finalization_->completed;
    }
    if (running) {
      run = finalization_;
    } else {
      run = std::make_shared<FinalizationRun>();
      finalization_ = run;
      const bool started =
          core::tasks::runtime().spawn_thread([self = shared_from_this(), run, with_overview](std::stop_token) {
            // Marks the run completed even if `finalize_inner` throws, otherwise the waiters would
            // block forever. In that case the result stays empty, which they report as an internal
            // error.
            struct Complete {
              FinalizationRun& run;
              ~Complete() {
                {
                  std::lock_guard state(run.mutex);
                  run.completed = true;
                }
                run.done.notify_all();
              }
            } complete{*run};
            self->finalize_inner(with_overview);
            // Declared after `complete`, so this lock is released before the destructor locks the
            // same mutex.
            std::lock_guard state(run->mutex);
            run->result = Status{};
          });
      // Refused at exit: the run ends without a result.
      if (!started) {
        std::lock_guard state(run->mutex);
        run->completed = true;
      }
    }
  }
  std::unique_lock state(run->mutex);
  run->done.wait(state, [&] { return run->completed; });
  if (!run->result) return std::unexpected(WorkspaceError::internal("Recording finalization stopped unexpectedly."));
  return *run->result;
}

void RecordingService::finalize_inner(bool with_overview) {
  std::optional<Active> recording;
  {
    core::base::MutexLock lock(active_mutex_);
    // Taking the whole recording out under the lock makes this run its sole owner. A later run
    // finds `active_` empty and returns without publishing anything.
    recording.swap(active_);
  }
  if (!recording) return;
  change([](RecordingSnapshot& s) { s.phase = RecordingPhase::Finishing; });

  std::optional<Result<AudioOverview>> overview;
  // Fails when no sample was ever received. The error is kept and raised inside the media step
  // below, so that the recording takes the interrupted path.
  if (with_overview) overview = recording->live_pcm->capture_overview();
  std::vector<PcmBlock> retained = recording->live_pcm->take_retained();
  domain::recording::LiveTranscript live;
  {
    core::base::MutexLock lock(recording->live_feed->mutex);
    live = recording->live_feed->feed.transcript;
  }
  live.discard_provisional();

  const std::string session_id = recording->session_id;
  // Stays an error when the recording has no writer, which also leads to the interrupted path.
  Result<SessionRecord> outcome = std::unexpected(no_active());
  if (recording->writer) {
    auto writer = std::move(recording->writer);
    outcome = core::tasks::blocking([&]() -> Result<SessionRecord> {
      // The writer is finished before the media is. A failure here, or in the overview, returns
      // before `finish_recording_media` is called.
      TRY_VOID(writer->finish());
      std::optional<AudioOverview> figures;
      if (overview) figures = TRY(std::move(*overview));
      return vault::recording::finish_recording_media(vault_, session_id, figures,
                                                      std::optional<domain::recording::LiveTranscript>(live));
    });
  }

  if (outcome) {
    if (recording->live_finalization) {
      // Final transcription starts only from a live handle. Without one, as after
      // `stop_analysis_for_consent`, the finished media record is the outcome.
      if (recording->transcribe && engine_->transcription_available() && neighbours_.start_recording_final) {
        auto live_handle = std::move(*recording->live_finalization);
        recording->live_finalization.reset();
        auto started = core::tasks::run_on_own_thread(
            [&]() -> Status {
              return neighbours_.start_recording_final(session_id, std::move(retained), std::move(live_handle),
                                                       vault_->try_access());
            },
            WorkspaceError::internal("The transcription request stopped unexpectedly."));
        // Reads the session again to pick up its state after the start. If the start failed, the
        // recording still counts as finished and the earlier record is published.
        if (started) {
          outcome = core::tasks::blocking([&] { return vault::sessions::get_session(*vault_, session_id); });
        }
      } else {
        auto cancelled = recording->live_finalization->cancel_and_wait();
        recording->live_finalization.reset();
        if (!cancelled) outcome = std::unexpected(cancelled.error());
      }
    }
  } else {
    if (recording->live_finalization) {
      // The outcome already holds the error that matters, so a failed cancellation is only logged
      // and does not replace it.
      if (auto cancelled = recording->live_finalization->cancel_and_wait(); !cancelled) {
        platform::log::warning("live recording cleanup ended with error ({})", cancelled.error().code());
      }
      recording->live_finalization.reset();
    }
    auto marked = core::tasks::blocking([&] { return vault::recording::interrupt_recording(*vault_, session_id); });
    if (!marked) platform::log::warning("recording recovery state could not be saved ({})", marked.error().code());
  }

  publish_outcome(session_id, outcome);
  {
    core::base::MutexLock lock(live_feed_mutex_);
    live_feed_.reset();
  }
  // The microphone goes last: it stays held until the outcome is published.
  recording->writer.reset();
  recording->live_pcm.reset();
  recording->live_finalization.reset();
  recording->live_feed.reset();
  recording.reset();
}

void RecordingService::publish_outcome(const std::string& session_id, Result<SessionRecord> outcome) {
  std::optional<std::string> error;
  if (!outcome) error = outcome.error().message();
  {
    std::lock_guard lock(finished_mutex_);
    // Stored before the phase becomes Idle, so that whoever sees Idle can already find the result.
    // It replaces that of any earlier session.
    finished_.emplace(session_id, std::move(outcome));
  }
  change([&](RecordingSnapshot& s) {
    s.phase = RecordingPhase::Idle;
    s.level = 0;
    s.voice_isolation = false;
    s.no_sound = false;
    s.device_lost = false;
    s.nearing_limit = false;
    s.live_ready = false;
    s.live_stopped = false;
    s.live_stage.reset();
    s.error = error;
  });
}

// Waits for the current run, if there is one, and then forgets it. An error means that the run
// ended without a result, not that the recording failed.
Status RecordingService::drain_finalization() {
  std::shared_ptr<FinalizationRun> run;
  {
    core::base::MutexLock lock(finalization_mutex_);
    run = finalization_;
  }
  if (!run) return {};
  {
    std::unique_lock state(run->mutex);
    run->done.wait(state, [&] { return run->completed; });
  }
  Status result;
  {
    std::lock_guard state(run->mutex);
    if (!run->result) result = std::unexpected(WorkspaceError::internal("Recording cleanup stopped unexpectedly."));
  }
  core::base::MutexLock lock(finalization_mutex_);
  // The lock was not held during the wait, so a newer run may have taken the slot; that one must
  // stay.
  if (finalization_ == run) finalization_.reset();
  return result;
}

// Completes an interrupted session from its stored media, with no overview or live transcript to
// add. Once the media is finished, a locked vault or a failed transcription start does not fail
// the call: it returns the finished record.
Result<SessionRecord> RecordingService::keep(std::string_view session_id) {
  core::base::MutexLock operation(operation_);
  const std::string id(session_id);
  const auto session = TRY(core::tasks::blocking([&] { return vault::sessions::get_session(*vault_, id); }));
  if (session.status != domain::session::SessionStatusLabel::RecordingInterrupted) {
    return std::unexpected(WorkspaceError::conflict("This recording is not interrupted."));
  }
  const auto finished = TRY(core::tasks::blocking(
      [&] { return vault::recording::finish_recording_media(vault_, session.id, std::nullopt, std::nullopt); }));
  if (engine_->transcription_available() && neighbours_.start_with_audio) {
    auto access = vault_->try_access();
    if (!access) return finished;
    auto started = core::tasks::run_on_own_thread(
        [&]() -> Status { return neighbours_.start_with_audio(session.id, std::move(access)); },
        WorkspaceError::internal("The transcription request stopped unexpectedly."));
    if (!started) return finished;
  }
  return core::tasks::blocking([&] { return vault::sessions::get_session(*vault_, session.id); });
}

Status RecordingService::release_workspace() {
  cancel_pending_start();
  // Drained before the phase is checked: a running finalization shows Finishing and would be
  // refused below, while a completed one has set the phase to Idle.
  TRY_VOID(drain_finalization());
  core::base::MutexLock operation(operation_);
  if (snapshot().phase != RecordingPhase::Idle) {
    return std::unexpected(WorkspaceError::conflict("Finish the current recording before signing out."));
  }
  TRY_VOID(capture_->release_workspace());
  {
    core::base::MutexLock preview(preview_mutex_);
    preview_lease_.reset();
  }
  std::optional<Active> dropped;
  {
    core::base::MutexLock lock(active_mutex_);
    // Swapped out so that the recording is destroyed after `active_mutex_` is released.
    dropped.swap(active_);
  }
  dropped.reset();
  {
    core::base::MutexLock lock(live_feed_mutex_);
    live_feed_.reset();
  }
  {
    std::lock_guard lock(finished_mutex_);
    finished_.reset();
  }
  reset_snapshot();
  return {};
}

// Succeeds without doing anything when another session, or none, is being recorded. Otherwise it
// finishes the recording with transcription turned off.
Status RecordingService::finish_for_consent(std::string session_id) {
  core::base::MutexLock operation(operation_);
  {
    core::base::MutexLock lock(active_mutex_);
    if (!active_ || active_->session_id != session_id) return {};
  }
  // Calling `finish` here would deadlock, since its thread would wait for the `operation_` held by
  // this one.
  auto finished = TRY(finish_locked(false));
  return {};
}

// Ends the live analysis while the recording itself goes on: `active_` and its writer stay. A
// finalization under way is awaited first, and its session then no longer matches an active
// recording.
Status RecordingService::stop_analysis_for_consent(std::string session_id) {
  TRY_VOID(drain_finalization());
  core::base::MutexLock operation(operation_);
  std::optional<LiveFinalization> live;
  {
    core::base::MutexLock lock(active_mutex_);
    if (!active_ || active_->session_id != session_id) return {};
    active_->transcribe = false;
    // Empties the queue and marks the stream finished, which wakes a live reader waiting for
    // audio.
    active_->live_pcm->abandon();
    (void)active_->live_pcm->take_retained();
    // The handle is moved out so that the wait for its task happens without `active_mutex_`, and
    // so that finalization later finds nothing to hand over.
    live = std::move(active_->live_finalization);
    active_->live_finalization.reset();
  }
  if (live) TRY_VOID(live->cancel_and_wait());
  change([&](RecordingSnapshot& s) {
    // The locks on the recording were released during the wait, so the snapshot is checked again
    // before the live fields are changed.
    if (s.session_id == session_id && s.phase != RecordingPhase::Idle) {
      s.live_ready = false;
      s.live_stopped = true;
      s.live_stage.reset();
    }
  });
  return {};
}

}  // namespace talvorin::services::recording
