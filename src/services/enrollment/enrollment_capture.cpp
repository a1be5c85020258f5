// The passages of a setup run: recording through the service's capture worker, stopping,
// listening back, and the capture events that fill the passage being read.
#include <openssl/crypto.h>

#include <bit>
#include <cstring>

#include "core/base/try.hpp"
#include "core/tasks/thread_handover.hpp"
#include "domain/voice/voice_inputs.hpp"
#include "services/enrollment/enrollment_service.hpp"
#include "vault/time_text.hpp"

namespace talvorin::services::enrollment {
namespace {

namespace sp = ondevice::worker_codec;
namespace rq = sp::request;
namespace rs = sp::response;
using Clock = std::chrono::steady_clock;

constexpr auto kReplyWithin = std::chrono::seconds(2);
// A change of phase is sent at once, but level and sample frames wait for this gap. With the last
// status sent at 0 ms, frames at 100 and 200 ms only update the stored status and one at 300 ms
// sends it.
constexpr auto kPublishEvery = std::chrono::milliseconds(250);
constexpr std::string_view kCouldNotContinue = "Voice setup could not continue. Try again.";
constexpr std::string_view kReadAgainWhenReady = "Read this passage again when you are ready.";

WorkspaceError could_not_continue() { return WorkspaceError::internal(std::string(kCouldNotContinue)); }
WorkspaceError validation(std::string_view text) { return WorkspaceError::validation(std::string(text)); }

std::optional<domain::Uuid> parse_id(std::string_view text) {
  auto id = domain::Uuid::parse(text);
  if (!id || id->is_nil()) return std::nullopt;
  return id;
}

// The payload as little-endian binary32 samples; a trailing remainder is ignored.
std::vector<float> samples_of(const std::vector<std::byte>& payload) {
  std::vector<float> out(payload.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    // Goes from the highest byte down, so the result does not depend on the host's byte order. The
    // bytes 00 00 80 3F build 0x3F800000, which is 1.0.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | std::to_integer<std::uint32_t>(payload[4 * i + b]);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

}  // namespace

// pump() holds a strong reference while it handles a frame, and that can turn out to be the last
// one, so this destructor may run on the pump thread itself. A thread cannot join itself, hence
// the helper instead of a plain join. The stop request comes first to end the pump's wait.
// capture_ is tested because create() fills it after construction.
EnrollmentService::~EnrollmentService() {
  pump_.request_stop();
  if (capture_) capture_->shutdown();
  core::tasks::join_or_hand_over(pump_);
}

// The body of the capture thread: it takes one message at a time until the wait ends without one
// or the service is gone. The service is held weakly between messages, so the thread alone does
// not keep it alive.
void EnrollmentService::pump(std::stop_token stop, std::weak_ptr<EnrollmentService> weak,
                             core::tasks::ChannelReceiver<ondevice::capture::CaptureMessage> messages) {
  for (;;) {
    std::optional<ondevice::capture::CaptureMessage> message;
    if (messages.receive(message, stop) != core::tasks::WaitEnd::Ready) return;
    if (auto* drained = std::get_if<ondevice::capture::CaptureDrained>(&*message)) {
      drained->done.send({});
      continue;
    }
    auto service = weak.lock();
    if (!service) return;
    auto& frame = std::get<ondevice::capture::CaptureFrame>(*message);
    // Read before frame() runs, since frame() can end the capture. A failure is then charged to
    // the capture the message arrived under, and fail() ignores it if that capture is no longer
    // the current one.
    const auto identity = service->capture_identity();
    Status handled = service->frame(frame.response, frame.payload);
    if (frame.ack) frame.ack->send(handled);
    if (!handled && identity && service->fail(*identity, handled.error().message())) {
      // The capture is stopped away from the pump, which must keep handling replies.
      (void)core::tasks::runtime().spawn_thread([weak, identity = *identity](std::stop_token) {
        auto held = weak.lock();
        if (!held) return;
        core::base::MutexLock operation(held->operation_lock_);
        // The thread may have waited for operation_lock_ while a new recording began. Only the
        // capture that failed is reset.
        const auto current = held->capture_identity();
        if (current && current->run == identity.run && current->capture == identity.capture) {
          (void)held->reset_capture();
        }
      });
    }
  }
}

std::optional<EnrollmentService::CaptureIdentity> EnrollmentService::capture_identity() const {
  core::base::MutexLock lock(run_);
  if (!current_ || !current_->capture) return std::nullopt;
  return CaptureIdentity{current_->id, *current_->capture};
}

// Applies one worker event to the run. An error does not change the phase here: pump() passes it
// to fail(), which marks the passage for another reading. Events that come when there is no run
// are dropped as success.
Status EnrollmentService::frame(const sp::Response& response, const std::vector<std::byte>& payload) {
  bool publish_now = false;
  Status outcome;
  {
    core::base::MutexLock lock(run_);
    if (!current_) return {};
    Run& run = *current_;
    const auto due = [&] { return Clock::now() - run.last_published >= kPublishEvery; };
    const auto set = [&](dv::EnrollmentPhase phase) {
      if (run.status) run.status->phase = phase;
    };
    if (std::holds_alternative<rs::EnrollmentCaptureStarted>(response)) {
      set(dv::EnrollmentPhase::Recording);
      publish_now = true;
    } else if (const auto* pcm = std::get_if<rs::Pcm16k>(&response)) {
      // Once a capture has failed its clip is already cancelled, so frames still on their way are
      // dropped instead of being appended to a clip that is gone.
      if (run.capture && !run.capture_failed) {
        auto samples = samples_of(payload);
        auto appended = run.session.append(*run.capture, pcm->frames, samples);
        dv::wipe(samples);
        if (!appended) return std::unexpected(validation(dv::message(appended.error())));
        // At 16,000 samples a second, 40,000 active samples show as 2.5 seconds.
        if (run.status) run.status->seconds = double(run.session.active_samples()) / 16'000.0;
        publish_now = due();
      }
    } else if (const auto* level = std::get_if<rs::Level>(&response)) {
      if (run.status) run.status->level = level->level;
      publish_now = due();
    } else if (std::holds_alternative<rs::CaptureStopped>(response)) {
      // A failed capture has no clip left to finish, so its stop only frees the microphone and
      // leaves the phase at Retry. Otherwise the clip is finished first; if that is refused, the
      // capture stays set so that fail() still recognises it.
      if (run.capture) {
        if (!run.capture_failed) {
          if (auto finished = run.session.finish_clip(*run.capture); !finished) {
            return std::unexpected(validation(dv::message(finished.error())));
          }
        }
        run.capture.reset();
        run.lease.reset();
        set(run.capture_failed ? dv::EnrollmentPhase::Retry : dv::EnrollmentPhase::Recorded);
        if (run.status) run.status->level = 0;
        publish_now = true;
      }
    } else if (std::holds_alternative<rs::EnrollmentPlaybackStarted>(response)) {
      // listen() sets playing before it asks for playback. Without it the event belongs to a
      // playback already given up and must not change the phase.
      if (run.playing) {
        set(dv::EnrollmentPhase::Playing);
        if (run.status) run.status->message.reset();
        publish_now = true;
      }
    } else if (std::holds_alternative<rs::EnrollmentPlaybackStopped>(response)) {
      if (run.playing) {
        run.playing = false;
        run.lease.reset();
        set(dv::EnrollmentPhase::Recorded);
        if (run.status) run.status->message.reset();
        publish_now = true;
      }
    } else if (std::holds_alternative<rs::CaptureFailure>(response) ||
               std::holds_alternative<rs::DeviceLost>(response)) {
      const auto* failure = std::get_if<rs::CaptureFailure>(&response);
      // Losing the output harms no recording: the passage goes back to Recorded with a hint, the
      // lease is freed and the event counts as handled. During a reading the same events become an
      // error, and the run is left for fail() to mark.
      if (run.playing) {
        run.playing = false;
        run.lease.reset();
        set(dv::EnrollmentPhase::Recorded);
        const bool muted = failure && failure->code == sp::CaptureFailureCode::OutputMuted;
        if (run.status) {
          run.status->message =
              muted ? "Your computer's sound output is muted or its volume is zero. Turn up the volume, then choose "
                      "Listen "
                      "again."
                    : "The audio output changed or stopped. Check your speakers or headphones, then listen again.";
        }
        publish_now = true;
      } else if (run.capture) {
        outcome =
            std::unexpected(failure ? validation(ondevice::capture::capture_failure_error(failure->code).message())
                                    : validation("The microphone disconnected. Read this passage again."));
      }
    } else if (std::holds_alternative<rs::AacFrames>(response)) {
      return std::unexpected(WorkspaceError::internal("Voice setup received an unsupported audio frame."));
    }
    if (publish_now) run.last_published = Clock::now();
  }
  // Sent outside the locked block because publish() goes through snapshot(), which takes run_
  // again. The error returns inside the block skip this, and fail() then publishes in its place.
  if (publish_now) publish();
  return outcome;
}

// Returns true only for the first failure of the current capture, so pump() starts one reset for
// it. The capture id and the lease stay in the run until the worker's stop event or
// reset_capture() clears them.
bool EnrollmentService::fail(const CaptureIdentity& identity, const std::string& message) {
  {
    core::base::MutexLock lock(run_);
    if (!current_ || current_->id != identity.run || current_->capture != identity.capture ||
        current_->capture_failed) {
      return false;
    }
    Run& run = *current_;
    // No passage of this capture left to discard means the failure outlived it.
    const bool own = run.session.cancel_clip(identity.capture).has_value();
    run.capture_failed = true;
    if (run.status) {
      run.status->phase = dv::EnrollmentPhase::Retry;
      run.status->level = 0;
      run.status->message = own ? message : stale_setup().message();
    }
    run.last_published = Clock::now();
  }
  publish();
  return true;
}

// Brings the worker and the run back to idle; callers hold operation_lock_. The worker is released
// first, and if that fails the run keeps its capture and its lease, so the microphone is not
// handed on while the worker may still be using it.
Status EnrollmentService::reset_capture() {
  TRY_VOID(capture_->release_workspace());
  {
    core::base::MutexLock lock(run_);
    if (current_) {
      Run& run = *current_;
      if (run.capture) {
        if (!run.capture_failed) (void)run.session.cancel_clip(*run.capture);
        run.capture.reset();
        run.capture_failed = false;
        if (run.status) {
          run.status->phase = dv::EnrollmentPhase::Retry;
          run.status->level = 0;
          // A message set by fail() says why the passage was lost, so the general one only fills
          // an empty place.
          if (!run.status->message) run.status->message = std::string(kReadAgainWhenReady);
        }
      }
      run.lease.reset();
      if (run.playing) {
        run.playing = false;
        if (run.status) run.status->phase = dv::EnrollmentPhase::Recorded;
      }
    }
  }
  publish();
  return {};
}

Result<sp::Response> EnrollmentService::exchange(sp::Request request, std::vector<std::byte> payload) {
  return exchange_by(Clock::now() + kReplyWithin, std::move(request), std::move(payload));
}

// Waits for the answer until the deadline. A missed deadline becomes the general setup error,
// while an error from submitting or from the worker comes through unchanged, which listen() relies
// on to recognise muted output.
Result<sp::Response> EnrollmentService::exchange_by(Clock::time_point deadline, sp::Request request,
                                                    std::vector<std::byte> payload) {
  auto reply = TRY(capture_->submit(std::move(request), std::move(payload)));
  std::optional<Result<sp::Response>> answer;
  if (reply.wait(answer, {}, deadline) != core::tasks::WaitEnd::Ready || !answer) {
    return std::unexpected(could_not_continue());
  }
  return std::move(*answer);
}

// Does nothing when no passage is playing. If the worker does not confirm the stop in time, or
// answers with something else, reset_capture() clears the playback instead, so the caller goes on
// only once one of the two has worked.
Status EnrollmentService::stop_playback() {
  {
    core::base::MutexLock lock(run_);
    if (!current_ || !current_->playing) return {};
  }
  auto stopped = exchange(rq::StopEnrollmentPlayback{});
  if (stopped && std::holds_alternative<rs::EnrollmentPlaybackStopped>(*stopped)) return {};
  return reset_capture();
}

Status EnrollmentService::start_capture(const CaptureIdentity&) {
  // The listing and the start share one allowance.
  const auto deadline = Clock::now() + kReplyWithin;
  auto listed = TRY(exchange_by(deadline, rq::ListInputs{}));
  const auto* inputs = std::get_if<rs::InputDevices>(&listed);
  if (!inputs) return std::unexpected(could_not_continue());
  if (inputs->inputs.empty()) return std::unexpected(validation("No microphone is available."));
  const auto chosen = std::ranges::find_if(inputs->inputs, [](const auto& m) { return m.is_default; });
  const std::string device = chosen != inputs->inputs.end() ? chosen->id : inputs->inputs.front().id;
  auto started = TRY(exchange_by(deadline, rq::StartEnrollmentCapture{device}));
  if (!std::holds_alternative<rs::EnrollmentCaptureStarted>(started)) return std::unexpected(could_not_continue());
  return {};
}

Result<dv::EnrollmentStatus> EnrollmentService::record(const dv::EnrollmentClipInput& input) {
  { TRY(parts_.vault->try_access()); }
  TRY_VOID(parts_.models->state().require_ready(domain::speech::ModelCapability::VoiceRecognition));
  TRY_VOID(parts_.processor->require_available());
  const auto id = parse_id(input.enrollment_id);
  if (!id) return std::unexpected(stale_setup());
  // A lock that can be released by hand: it is given up during the permission request so that
  // skipping or closing need not wait for the answer. The run and the vault can change in that
  // time, so both are checked again afterwards.
  core::base::MutexUniqueLock operation(operation_lock_);
  TRY_VOID(require_not_retiring());
  TRY_VOID(require_run(*id));
  auto authorization = std::make_shared<Authorization>(Authorization{{}, *id});
  {
    core::base::MutexLock lock(authorization_mutex_);
    if (authorization_) return std::unexpected(WorkspaceError::conflict("Microphone access is already being checked."));
  }
  TRY_VOID(stop_playback());
  const auto busy = WorkspaceError::conflict("Finish recording or dictation before setting up your voice.");
  // This lease is a temporary that is not kept: it tests whether the microphone is free before
  // permission is asked for. The lease the recording uses is taken further down.
  if (!parts_.microphone->try_acquire(microphone::MicrophoneUse::VoiceEnrollment)) return std::unexpected(busy);
  {
    core::base::MutexLock lock(authorization_mutex_);
    authorization_ = authorization;
  }
  operation.unlock();
  auto permission = access_->request(authorization->token.get_token());
  operation.lock();
  TRY_VOID(require_not_retiring());
  {
    core::base::MutexLock lock(authorization_mutex_);
    if (authorization_ && *authorization_ == authorization) authorization_.reset();
  }
  if (authorization->token.stop_requested())
    return std::unexpected(WorkspaceError::cancelled("Voice checking cancelled."));
  if (!permission) return std::unexpected(permission.error());
  if (auto denied = microphone::denied_access_error(*permission)) return std::unexpected(*denied);

  auto access = TRY(parts_.vault->try_access());
  TRY_VOID(require_run(*id));
  auto lease = parts_.microphone->try_acquire(microphone::MicrophoneUse::VoiceEnrollment);
  if (!lease) return std::unexpected(busy);
  // A new id for each reading, even of the same passage. It names the capture in run.capture and,
  // as text, in the status. stop() must be given it back, so a stop meant for an earlier reading
  // is refused as stale.
  const auto generation = domain::Uuid::parse(vault::random_uuid_v4()).value();
  {
    core::base::MutexLock lock(run_);
    if (!current_ || current_->id != *id) return std::unexpected(stale_setup());
    Run& run = *current_;
    // The session is asked before the run changes. On a refusal the lease is still the local one
    // and goes with this call, and the old status stays.
    if (auto begun = run.session.begin_clip(input.clip_index, generation); !begun) {
      return std::unexpected(validation(dv::message(begun.error())));
    }
    run.capture = generation;
    run.capture_failed = false;
    run.lease.emplace(std::move(*lease));
    run.status = dv::EnrollmentStatus{
        id->to_string(), generation.to_string(), input.clip_index, dv::EnrollmentPhase::Starting, 0, 0, std::nullopt};
    run.last_published = Clock::now();
  }
  publish();
  const CaptureIdentity identity{*id, generation};
  if (auto started = start_capture(identity); !started) {
    // fail() comes first so that the page gets the reason; reset_capture() then frees the worker
    // and the lease and keeps that message.
    fail(identity, started.error().message());
    TRY_VOID(reset_capture());
    return std::unexpected(started.error());
  }
  auto status = snapshot();
  if (!status) return std::unexpected(stale_setup());
  return *status;
}

Result<dv::EnrollmentStatus> EnrollmentService::stop(const dv::EnrollmentCaptureInput& input) {
  auto access = TRY(parts_.vault->try_access());
  const auto id = parse_id(input.enrollment_id);
  const auto generation = parse_id(input.generation);
  if (!id || !generation) return std::unexpected(stale_setup());
  core::base::MutexLock operation(operation_lock_);
  bool playing = false;
  std::optional<domain::Uuid> running;
  {
    core::base::MutexLock lock(run_);
    if (!current_ || current_->id != *id || !current_->status || current_->status->generation != input.generation) {
      return std::unexpected(stale_setup());
    }
    playing = current_->playing;
    running = current_->capture;
    if (!playing && running == *generation) current_->status->phase = dv::EnrollmentPhase::Stopping;
  }
  if (playing) {
    TRY_VOID(stop_playback());
  } else if (running == *generation) {
    publish();
    auto stopped = exchange(rq::StopEnrollmentCapture{});
    if (!stopped || !std::holds_alternative<rs::CaptureStopped>(*stopped)) {
      fail({*id, *generation}, std::string(kCouldNotContinue));
      TRY_VOID(reset_capture());
      return std::unexpected(could_not_continue());
    }
    auto status = snapshot();
    if (!status) return std::unexpected(stale_setup());
    // The worker's stop succeeded, but frame() leaves Retry on a capture that failed earlier, so
    // the caller gets that reason as an error and not a recorded status.
    if (status->phase == dv::EnrollmentPhase::Retry) {
      return std::unexpected(validation(status->message.value_or("Read this passage again.")));
    }
    return *status;
  } else if (running) {
    return std::unexpected(stale_setup());
  }
  auto status = snapshot();
  if (!status) return std::unexpected(stale_setup());
  return *status;
}

Status EnrollmentService::listen(const dv::EnrollmentClipInput& input) {
  auto access = TRY(parts_.vault->try_access());
  const auto id = parse_id(input.enrollment_id);
  if (!id) return std::unexpected(stale_setup());
  core::base::MutexLock operation(operation_lock_);
  TRY_VOID(require_run(*id));
  TRY_VOID(stop_playback());
  std::vector<std::byte> payload;
  std::uint64_t samples = 0;
  {
    core::base::MutexLock lock(run_);
    if (!current_) return std::unexpected(stale_setup());
    if (current_->capture)
      return std::unexpected(WorkspaceError::conflict("Stop reading before listening to this passage."));
    const auto* clip = current_->session.clip(input.clip_index);
    if (!clip) return std::unexpected(validation("Record this passage before listening."));
    samples = clip->size();
    // Copied under run_ because the clip belongs to the session and may change once the lock is
    // released. Each sample becomes four bytes, lowest first, the layout samples_of() reads: 1.0
    // is 0x3F800000 and is written as 00 00 80 3F.
    payload.resize(samples * 4);
    for (std::size_t i = 0; i < samples; ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(clip->values()[i]);
      for (int b = 0; b < 4; ++b) payload[4 * i + b] = static_cast<std::byte>(bits >> (8 * b));
    }
  }
  // Declared after payload, so it is destroyed first and clears this buffer while the vector still
  // owns it, on each return below. OPENSSL_cleanse is used since a plain memset just before
  // release may be optimised away.
  struct Wipe {
    std::vector<std::byte>& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } wipe{payload};
  auto lease = parts_.microphone->try_acquire(microphone::MicrophoneUse::VoiceEnrollment);
  if (!lease) return std::unexpected(WorkspaceError::conflict("Finish recording or dictation before listening."));
  {
    core::base::MutexLock lock(run_);
    if (!current_) return std::unexpected(stale_setup());
    current_->lease.emplace(std::move(*lease));
    // Set before the request goes out, because frame() ignores playback events while playing is
    // false.
    current_->playing = true;
  }
  auto started = exchange(rq::PlayEnrollmentClip{samples, payload.size()}, payload);
  if (started && std::holds_alternative<rs::EnrollmentPlaybackStarted>(*started)) return {};
  TRY_VOID(reset_capture());
  // Muted output has a remedy of its own, so that error is passed on as it came; the other causes
  // share the general text below.
  if (!started && started.error().code() == WorkspaceErrorCode::AudioOutputMuted)
    return std::unexpected(started.error());
  return std::unexpected(
      validation("This passage could not be played. Check your speakers or headphones, then listen again."));
}

// Takes only authorization_mutex_, so it can run while record() is waiting for permission. With no
// request waiting it does nothing.
void EnrollmentService::cancel_authorization() {
  core::base::MutexLock lock(authorization_mutex_);
  if (authorization_) (*authorization_)->token.request_stop();
}

Status EnrollmentService::abort_capture() {
  core::base::MutexLock operation(operation_lock_);
  return reset_capture();
}

}  // namespace talvorin::services::enrollment
