// While a dictation runs: the capture child's frames, the audio batches to the engine with
// silence and pause detection, the dictated text, and every way a dictation is stopped.
#include <bit>
#include <cstring>

#include "core/base/try.hpp"
#include "core/tasks/blocking.hpp"
#include "core/tasks/runtime.hpp"
#include "services/dictation/dictation_service.hpp"
#include "vault/workspace/settings.hpp"

namespace talvorin::services::dictation {

namespace dd = domain::dictation;
namespace rq = ondevice::worker_codec::request;
namespace rs = ondevice::worker_codec::response;
using Clock = std::chrono::steady_clock;

namespace {

// How long stop_capture_locked waits for the capture child to confirm a stop before it releases
// the capture's workspace instead.
constexpr std::chrono::seconds kStopCaptureLimit{2};

WorkspaceError fell_behind() {
  return WorkspaceError::validation("Dictation fell behind. Start it again to continue.");
}

// Reads the payload as little-endian 32-bit floats. memcpy is used because the bytes need not be
// aligned for a float. One to three bytes left at the end are ignored: 10 bytes give 2 samples.
std::vector<float> floats_of(const std::vector<std::byte>& payload) {
  std::vector<float> samples(payload.size() / 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, payload.data() + 4 * i, 4);
    if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
    samples[i] = std::bit_cast<float>(bits);
  }
  return samples;
}

ondevice::engine::DictationInput audio_of(std::span<const float> samples) {
  return ondevice::engine::dictation_input::Audio{ondevice::worker_codec::encode_samples(samples),
                                                  ondevice::worker_codec::SampleFormat::Float32};
}

}  // namespace

// Handles capture messages one at a time, in order, until the channel ends, a stop is requested or
// the service is gone. The weak pointer is locked only while a message is handled, so a waiting
// loop does not keep the service alive.
void DictationService::route(std::stop_token stop, std::weak_ptr<DictationService> weak,
                             core::tasks::ChannelReceiver<ondevice::capture::CaptureMessage> messages) {
  for (;;) {
    std::optional<ondevice::capture::CaptureMessage> message;
    if (messages.receive(message, stop) != core::tasks::WaitEnd::Ready) return;
    auto service = weak.lock();
    if (!service) return;
    if (auto* drained = std::get_if<ondevice::capture::CaptureDrained>(&*message)) {
      // Answered from the same loop as the frames, so the sender knows that the messages received
      // before this one have been dealt with.
      drained->done.send({});
      continue;
    }
    auto& frame = std::get<ondevice::capture::CaptureFrame>(*message);
    auto active = service->current();
    Status result = active ? service->frame(active, frame.response, frame.payload) : Status{};
    if (!result && active) {
      service->fail(active, result.error());
      // Several frames may fail before capture ends; the exchange lets only the first start a
      // stop. It runs on its own thread because stop_capture can wait for the child's answer, and
      // this loop has to keep receiving meanwhile.
      if (!active->capture_stop_spawned.exchange(true)) {
        (void)core::tasks::runtime().spawn_thread(
            [service, active](std::stop_token) { (void)service->stop_capture(active); });
      }
    }
    // Sent last, because it moves the result that the failure handling above still reads.
    if (frame.ack) frame.ack->send(std::move(result));
  }
}

// Acts on one response from the capture child. An error returned here makes route fail the
// dictation and stop the capture; response kinds not handled here count as success.
Status DictationService::frame(const std::shared_ptr<Active>& active, const ondevice::worker_codec::Response& response,
                               const std::vector<std::byte>& payload) {
  if (const auto* level = std::get_if<rs::Level>(&response)) {
    {
      core::base::MutexLock lock(active->status_mutex);
      active->status.level = static_cast<double>(level->level);
    }
    // The status takes every level, but it is published at most once per kLevelInterval. The
    // decision is made under the lock and the publishing happens after it is released.
    bool due = false;
    {
      core::base::MutexLock lock(active->level_mutex);
      const auto now = Clock::now();
      if (now - active->level_published_at >= kLevelInterval) {
        active->level_published_at = now;
        due = true;
      }
    }
    if (due) publish(*active);
    return {};
  }
  if (std::holds_alternative<rs::DeviceLost>(response)) {
    return std::unexpected(WorkspaceError::validation("The microphone disconnected. Start dictation again."));
  }
  if (const auto* failure = std::get_if<rs::CaptureFailure>(&response)) {
    if (failure->code == ondevice::worker_codec::CaptureFailureCode::PermissionDenied) {
      return std::unexpected(WorkspaceError::validation(
          "Talvorin can't use the microphone. Allow it in System Settings \u203a Privacy & Security \u203a "
          "Microphone."));
    }
    return std::unexpected(WorkspaceError::validation("Dictation stopped. Start it again to continue."));
  }
  if (std::holds_alternative<rs::CaptureStopped>(response)) {
    // Closing the input first hands over the last partial batch. Completion needs both the capture
    // and the worker to have ended, so complete is called here only if the worker was already
    // done.
    close_input(*active);
    active->capture_started.store(false);
    {
      core::base::MutexLock lock(active->lease_mutex);
      active->lease.reset();
    }
    set_phase(*active, DictationPhase::Stopping);
    if (active->worker_done.load()) complete(active);
    return {};
  }
  if (std::holds_alternative<rs::AacFrames>(response)) {
    return std::unexpected(WorkspaceError::internal("Dictation received an unsupported audio frame."));
  }
  if (std::holds_alternative<rs::Pcm16k>(response)) return pcm(active, payload);
  return {};
}

// Takes one frame of samples through silence detection, pause detection and batching, in that
// order. Each stage has its own lock, released before the next is taken.
Status DictationService::pcm(const std::shared_ptr<Active>& active, const std::vector<std::byte>& payload) {
  if (active->cancel.stop_requested()) return {};
  const auto samples = floats_of(payload);
  // Only exact zeros count as silence, so one non-zero sample resets the count. An empty payload
  // also passes this test but adds nothing to it.
  const bool all_zero = std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0F; });
  bool silent = false;
  if (all_zero) {
    const std::uint64_t before = active->silent_samples.load();
    // Adds no more than the room left, so the count stops at UINT64_MAX. If it wrapped round to a
    // small number, a long silence would be reported as sound.
    const std::uint64_t after = before + std::min<std::uint64_t>(samples.size(), UINT64_MAX - before);
    active->silent_samples.store(after);
    silent = after >= kSilentSamples;
  } else {
    active->silent_samples.store(0);
  }
  bool changed = false;
  {
    core::base::MutexLock lock(active->status_mutex);
    // Compared under the lock so that subscribers hear only of changes, not of every frame.
    changed = active->status.input_silent != silent;
    active->status.input_silent = silent;
  }
  if (changed) publish(*active);

  bool pause = false;
  {
    core::base::MutexLock lock(active->pause_mutex);
    auto reached = active->pause.append(samples, active->recognizer_ready.load());
    if (!reached) return std::unexpected(dd::to_workspace_error(reached.error()));
    pause = *reached;
  }
  {
    // Held from batching to the last push, so close_input cannot close the queue between two
    // batches of one frame. When the input is already closed, the samples are dropped without an
    // error.
    core::base::MutexLock lock(active->input_mutex);
    if (!active->input) return {};
    // One slot stays free for the last batch while its permit is held.
    const std::size_t limit = active->final_permit ? kInputBound - 1 : kInputBound;
    auto batches = active->batcher.append(samples);
    if (!batches) return std::unexpected(dd::to_workspace_error(batches.error()));
    for (const auto& batch : *batches) {
      if (!active->input->try_push(audio_of(batch), limit)) return std::unexpected(fell_behind());
    }
    if (pause) {
      // The samples still waiting in the batcher go ahead of the Flush, so that the engine has all
      // the audio up to the pause before it is told to flush.
      if (!active->batcher.pending().empty()) {
        const auto rest = active->batcher.take_pending();
        if (!active->input->try_push(audio_of(rest), limit)) return std::unexpected(fell_behind());
      }
      if (!active->input->try_push(ondevice::engine::dictation_input::Flush{}, limit))
        return std::unexpected(fell_behind());
    }
  }
  // Set only for frames with sound. stop_with_deadline reads it to tell whether there can be any
  // words worth waiting for.
  if (!all_zero) active->audio_sent.store(true);
  return {};
}

// Passes recognised text to the sink. False means that the dictation is cancelled, replaced or has
// refused the batch; true after a stop request means that the deltas were dropped on purpose.
bool DictationService::words(const std::shared_ptr<Active>& active,
                             std::vector<ondevice::worker_codec::DictationDelta>&& deltas) {
  if (active->cancel.stop_requested() || !is_current(*active)) return false;
  if (active->stop.stop_requested()) return true;
  std::vector<dd::DictationDelta> converted;
  converted.reserve(deltas.size());
  for (auto& delta : deltas) {
    const auto kind = delta.kind == ondevice::worker_codec::DictationTextKind::Final ? dd::DictationTextKind::Final
                                                                                     : dd::DictationTextKind::Partial;
    converted.push_back(dd::DictationDelta{delta.segment, kind, std::move(delta.text)});
  }
  // The lock covers both accepting the batch and sending its events, so batches reach the sink in
  // order, and a run.stop() made under the same lock cannot fall between the two.
  core::base::MutexLock lock(active->run_mutex);
  auto events = active->run.accept_batch(active->generation_text, converted);
  if (!events) return false;
  for (const auto& event : *events) {
    if (parts_.text_sink) parts_.text_sink(event);
  }
  return true;
}

// Hands over what is left in the batcher and closes the queue. Later calls find no input and
// return, so each way of stopping may call it.
void DictationService::close_input(Active& active) {
  core::base::MutexLock lock(active.input_mutex);
  if (!active.input) return;
  auto rest = active.batcher.take_pending();
  const bool permit = std::exchange(active.final_permit, false);
  // pcm fills the queue only to kInputBound - 1 while the permit is held, so this push, with the
  // full bound, has the reserved slot. A cancelled dictation discards the rest.
  if (permit && !rest.empty() && !active.cancel.stop_requested()) {
    (void)active.input->try_push(audio_of(rest), kInputBound);
  }
  active.input->close();
  active.input.reset();
}

// Takes capture_lock_ for callers that do not hold it. save_notes_settings already does and calls
// stop_capture_locked directly.
Status DictationService::stop_capture(const std::shared_ptr<Active>& active) {
  core::base::MutexLock lock(capture_lock_);
  return stop_capture_locked(active);
}

// Clearing the lease marks the capture as ended: a later stop_capture_locked finds none and does
// not ask the child again.
void DictationService::finish_capture(const std::shared_ptr<Active>& active) {
  close_input(*active);
  active->capture_started.store(false);
  {
    core::base::MutexLock lock(active->lease_mutex);
    active->lease.reset();
  }
  if (active->worker_done.load()) complete(active);
}

// The caller must hold capture_lock_. Stopping a dictation that is no longer current, or whose
// capture has already ended, succeeds, so it may be called repeatedly.
Status DictationService::stop_capture_locked(const std::shared_ptr<Active>& active) {
  if (!is_current(*active)) return {};
  bool held = false;
  {
    core::base::MutexLock lock(active->lease_mutex);
    held = active->lease.has_value();
  }
  if (!held) {
    close_input(*active);
    if (active->worker_done.load()) complete(active);
    return {};
  }
  set_phase(*active, DictationPhase::Stopping);
  bool confirmed = false;
  if (active->capture_started.load()) {
    auto reply = capture_->submit(rq::StopDictationCapture{}, {});
    if (reply) {
      std::optional<Result<ondevice::worker_codec::Response>> answer;
      // Only a CaptureStopped answer within the limit confirms the stop; a timeout, an error or
      // another response leaves confirmed false.
      if (reply->wait(answer, {}, Clock::now() + kStopCaptureLimit) == core::tasks::WaitEnd::Ready && answer &&
          *answer && std::holds_alternative<rs::CaptureStopped>(**answer)) {
        confirmed = true;
      }
    }
  } else {
    active->stop.request_stop();
  }
  // Without confirmation the capture's workspace is released instead. If that fails too, the error
  // returns before finish_capture, so this call leaves the lease in place and a later stop can try
  // again.
  if (!confirmed) TRY_VOID(capture_->release_workspace());
  finish_capture(active);
  return {};
}

// Returns whether the worker has ended; without a deadline it waits as long as that takes. The
// predicate covers an end that came before the wait, as well as spurious wake-ups.
bool DictationService::await_terminal(Active& active, std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(active.worker_mutex);
  if (!deadline) {
    active.worker_end.wait(lock, [&] { return active.worker_ended; });
    return true;
  }
  return active.worker_end.wait_until(lock, *deadline, [&] { return active.worker_ended; });
}

// Stops the dictation of the given generation and waits for its last words until the deadline. A
// generation that is not the current one gives a conflict, so a late request cannot stop a newer
// dictation.
Result<DictationStatus> DictationService::stop_with_deadline(std::string_view generation, Clock::time_point deadline) {
  const auto parsed = domain::Uuid::parse(generation);
  if (!parsed) return std::unexpected(WorkspaceError::validation("Choose the editor again before dictating."));
  auto active = current();
  if (!active || active->generation != *parsed) {
    return std::unexpected(WorkspaceError::conflict("This dictation has already stopped."));
  }
  // Capture has not started and no sound was sent, so there are no words to wait for and the
  // worker is cancelled at once.
  if (!active->capture_started.load() && !active->audio_sent.load()) {
    active->stop.request_stop();
    active->cancel.request_stop();
  }
  if (auto stopped_capture = stop_capture(active); !stopped_capture) {
    fail(active, stopped_capture.error());
    return std::unexpected(stopped_capture.error());
  }
  // Checked again once capture has stopped: with the recognizer not ready and nothing but silence
  // captured, waiting until the deadline would bring no text.
  if (!active->recognizer_ready.load() && !active->audio_sent.load()) {
    active->stop.request_stop();
    active->cancel.request_stop();
  }
  if (!await_terminal(*active, deadline)) {
    fail(active, WorkspaceError::model_unavailable("Dictation couldn't finish. Try again."));
    // After a missed deadline the dictation is marked as failed, but the worker must still end
    // before complete runs, so this wait has no limit.
    await_terminal(*active, std::nullopt);
  }
  // finish_capture or the CaptureStopped frame may already have called complete, so it has to
  // tolerate a repeated call.
  complete(active);
  core::base::MutexLock lock(active->status_mutex);
  return active->status;
}

// Stops only the capture and does not wait for the worker. Once capture has started, neither stop
// nor cancel is requested here, so words from audio already queued can still arrive.
Status DictationService::stop_capture_for_recording() {
  auto active = current();
  if (!active) return {};
  if (!active->capture_started.load()) {
    active->stop.request_stop();
    active->cancel.request_stop();
  }
  return stop_capture(active);
}

// Ends the current dictation, if there is one, before releasing the capture's workspace, and
// returns only after the worker has ended.
Status DictationService::release_workspace() {
  auto active = current();
  if (active) {
    {
      core::base::MutexLock lock(active->run_mutex);
      // Done first, so that text the worker still delivers during the shutdown is not meant to
      // reach the sink. The lock also waits for a batch that words is passing on.
      active->run.stop();
    }
    active->cancel.request_stop();
    TRY_VOID(stop_capture(active));
    await_terminal(*active, std::nullopt);
    complete(active);
  }
  return capture_->release_workspace();
}

Result<vault::workspace::NotesSettings> DictationService::save_notes_settings(bool voice_dictation,
                                                                              std::int64_t expected_revision) {
  std::shared_ptr<Active> stopping;
  vault::workspace::NotesSettings saved;
  {
    // Held across the save and the stop, so no other stop_capture runs between them.
    core::base::MutexLock capture(capture_lock_);
    auto access = TRY(parts_.vault->try_access());
    // Saved before anything is stopped: if the save fails, for instance because the revision is
    // out of date, a running dictation goes on undisturbed.
    saved = TRY(
        core::tasks::workspace_blocking(std::move(access), [vault = parts_.vault, voice_dictation, expected_revision] {
          return vault::workspace::save_notes_settings(*vault, expected_revision, voice_dictation);
        }));
    if (saved.voice_dictation) return saved;
    stopping = current();
    if (stopping) {
      {
        core::base::MutexLock lock(stopping->run_mutex);
        stopping->run.stop();
      }
      stopping->cancel.request_stop();
      TRY_VOID(stop_capture_locked(stopping));
    }
    TRY_VOID(capture_->release_workspace());
  }
  // The wait comes after capture_lock_ is released, so other callers of stop_capture are not held
  // up for as long as the worker takes to end.
  if (stopping) {
    await_terminal(*stopping, std::nullopt);
    complete(stopping);
  }
  return saved;
}

}  // namespace talvorin::services::dictation
