// The frame loop: every message of the recording's capture stream, one at a time, in order.
#include <bit>
#include <cstring>

#include "services/recording/recording_service.hpp"
#include "core/tasks/blocking.hpp"
#include "vault/time_text.hpp"

namespace talvorin::services::recording {

namespace rsp = ondevice::worker_codec::response;
using domain::recording::RecordingPhase;
using ondevice::worker_codec::CaptureFailureCode;

namespace {
WorkspaceError frames_no_active() { return WorkspaceError::conflict("No active recording is available."); }

// Decodes the payload as little-endian 32-bit floats: the bytes 00 00 80 3F become 0x3F800000,
// which is 1.0. The count rounds down, so 10 bytes give 2 samples and the last 2 bytes are
// ignored. The memcpy is needed because a byte buffer may not be read through a float pointer.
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
}  // namespace

// Runs on frames_ and takes a strong reference for one message at a time, so the thread does not
// keep the service alive while it waits for the next.
void RecordingService::frame_loop(std::stop_token stop, std::weak_ptr<RecordingService> weak,
                                  core::tasks::ChannelReceiver<ondevice::capture::CaptureMessage> messages) {
  for (;;) {
    std::optional<ondevice::capture::CaptureMessage> message;
    if (messages.receive(message, stop) != core::tasks::WaitEnd::Ready) return;
    auto service = weak.lock();
    if (!service) return;
    // Messages are handled strictly in order, so answering this marker tells the sender that
    // everything queued before it has been processed.
    if (auto* drained = std::get_if<ondevice::capture::CaptureDrained>(&*message)) {
      drained->done.send({});
      continue;
    }
    auto& frame = std::get<ondevice::capture::CaptureFrame>(*message);
    Status result = service->frame(frame.response, frame.payload);
    if (!result) {
      const std::string text = result.error().message();
      service->change([&](RecordingSnapshot& s) {
        s.error = text;
        // A late error must not bring an ended recording back, so the phase moves to Paused only
        // while a session is still open.
        if (s.session_id && s.phase != RecordingPhase::Idle) s.phase = RecordingPhase::Paused;
      });
      // Without an ack nobody hears the Status, so the loop pauses the capture itself. Once
      // capture_stopped is set there is nothing left to pause. The flag is read in its own scope
      // so that active_mutex_ is free again before the capture client is called.
      if (!frame.ack) {
        bool pause = false;
        {
          core::base::MutexLock lock(service->active_mutex_);
          pause = service->active_ && !service->active_->capture_stopped;
        }
        if (pause) service->capture_->pause_after_stream_error(service->capture_->generation());
      }
    }
    // Sent last, so a sender that wakes on the ack already finds the error in the snapshot.
    if (frame.ack) frame.ack->send(std::move(result));
  }
}

Status RecordingService::frame(const ondevice::worker_codec::Response& response,
                               const std::vector<std::byte>& payload) {
  if (const auto* started = std::get_if<rsp::CaptureStarted>(&response)) {
    {
      core::base::MutexLock lock(active_mutex_);
      // write_aac lends the writer out for the length of an append, hence the check for null as
      // well as for active_.
      if (active_ && active_->writer) active_->writer->set_encoder_delay_frames(started->encoder_delay_frames);
    }
    change([&](RecordingSnapshot& s) {
      s.device_name = started->device_name;
      s.voice_isolation = started->voice_isolation;
    });
    return {};
  }
  if (std::holds_alternative<rsp::CapturePaused>(response) || std::holds_alternative<rsp::DeviceLost>(response)) {
    // What was captured is flushed before the snapshot says Paused. If the flush fails, this
    // returns early and frame_loop sets Paused together with the error.
    TRY_VOID(flush());
    const bool lost = std::holds_alternative<rsp::DeviceLost>(response);
    change([&](RecordingSnapshot& s) {
      s.phase = RecordingPhase::Paused;
      s.device_lost = lost;
      s.no_sound = false;
    });
    return {};
  }
  if (std::holds_alternative<rsp::CaptureResumed>(response)) {
    {
      core::base::MutexLock lock(active_mutex_);
      // Restarts the silence clock. Otherwise a pause of 30 seconds would count as silence and
      // raise no_sound at the first quiet level after resuming.
      if (active_) active_->last_sound = std::chrono::steady_clock::now();
    }
    change([](RecordingSnapshot& s) {
      s.phase = RecordingPhase::Recording;
      s.device_lost = false;
      s.error.reset();
    });
    return {};
  }
  if (const auto* stopped = std::get_if<rsp::CaptureStopped>(&response)) {
    change([&](RecordingSnapshot& s) {
      // The sample count runs at 16,000 per second, so 960,000 samples give 60 seconds.
      s.duration_seconds = static_cast<double>(stopped->recorded_samples) / 16'000.0;
      s.capture_stopped = true;
    });
    // The live audio is ended before the finalisation begins, so no further samples are expected
    // by then.
    mark_capture_stopped();
    return finalize(true);
  }
  if (const auto* aac = std::get_if<rsp::AacFrames>(&response)) return write_aac(payload, aac->frames);
  if (std::holds_alternative<rsp::Pcm16k>(response)) {
    core::base::MutexLock lock(active_mutex_);
    if (!active_) return {};
    return active_->live_pcm->push(floats_of(payload));
  }
  if (const auto* level = std::get_if<rsp::Level>(&response)) {
    bool silent = false;
    {
      core::base::MutexLock lock(active_mutex_);
      if (active_) {
        // A level at or above the threshold resets the clock. With the last sound at 5 s, a quiet
        // level at 14 s is not yet silent and one at 15 s is. With no active recording, silent
        // stays false.
        const auto now = std::chrono::steady_clock::now();
        if (level->level >= kSoundThreshold) active_->last_sound = now;
        silent = now - active_->last_sound >= std::chrono::seconds(10);
      }
    }
    change([&](RecordingSnapshot& s) {
      s.level = level->level;
      s.duration_seconds = static_cast<double>(level->recorded_samples) / 16'000.0;
      s.no_sound = s.phase == RecordingPhase::Recording && silent;
      s.nearing_limit = s.duration_seconds >= kNearingLimitSeconds;
    });
    return {};
  }
  if (const auto* mode = std::get_if<rsp::MicMode>(&response)) {
    change([&](RecordingSnapshot& s) { s.voice_isolation = mode->voice_isolation; });
    return {};
  }
  if (const auto* failure = std::get_if<rsp::CaptureFailure>(&response)) {
    // These two codes mean that no more audio will come, so the recording is marked stopped, which
    // makes resume() refuse, and the audio so far is flushed. Other codes just return the error,
    // and frame_loop pauses.
    if (failure->code == CaptureFailureCode::ConverterFailed || failure->code == CaptureFailureCode::CaptureStopped) {
      mark_capture_stopped();
      change([](RecordingSnapshot& s) { s.capture_stopped = true; });
      TRY_VOID(flush());
    }
    return std::unexpected(WorkspaceError::internal(std::string(ondevice::worker_codec::message(failure->code))));
  }
  return {};
}

void RecordingService::mark_capture_stopped() {
  // frame_loop and resume() read capture_stopped under this same lock.
  core::base::MutexLock lock(active_mutex_);
  if (!active_) return;
  active_->capture_stopped = true;
  active_->live_pcm->finish();
}

Status RecordingService::write_aac(const std::vector<std::byte>& payload, std::uint64_t frames) {
  std::unique_ptr<SessionAudioWriter> writer;
  {
    core::base::MutexLock lock(active_mutex_);
    if (!active_) return {};
    if (!active_->writer) return std::unexpected(frames_no_active());
    // The writer is taken out so that active_mutex_ is not held during the append. Appends cannot
    // overlap, since the frame loop handles one message at a time, but until the writer is put
    // back others find it null.
    writer.swap(active_->writer);
  }
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  auto appended = core::tasks::blocking([&]() -> Result<bool> { return writer->append(bytes, frames); });
  {
    core::base::MutexLock lock(active_mutex_);
    // Put back before the result is examined, so a failed append does not lose the writer. If the
    // recording was taken away meanwhile, the writer is destroyed when this method returns.
    if (active_) active_->writer = std::move(writer);
  }
  if (!appended) return std::unexpected(appended.error());
  // The saved time moves only when append answers true, not for each batch of frames.
  if (*appended) {
    const std::string now = vault::now_rfc3339();
    change([&](RecordingSnapshot& s) { s.saved_at = now; });
  }
  return {};
}

Status RecordingService::flush() {
  // Unlike write_aac, this leaves the writer in active_ and works through a raw pointer, so the
  // lock has to be held until the flush ends.
  core::base::MutexLock lock(active_mutex_);
  if (!active_) return {};
  if (!active_->writer) return std::unexpected(frames_no_active());
  auto* writer = active_->writer.get();
  auto flushed = core::tasks::blocking([&]() -> Status { return writer->flush(); });
  if (!flushed) return flushed;
  const std::string now = vault::now_rfc3339();
  change([&](RecordingSnapshot& s) { s.saved_at = now; });
  return {};
}

}  // namespace talvorin::services::recording
