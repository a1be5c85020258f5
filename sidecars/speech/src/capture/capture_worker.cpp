/*
 * Serves capture requests: it records the microphone, monitors its level, encodes supplied audio
 * and plays clips. `run` reads requests and posts them to `queue_`, where stream changes, playback
 * ends and the drain timer also arrive, so the worker's state is handled from there. While an
 * engine runs, the audio thread's tap fills `ring_`, and `drain` empties it through the converters
 * into events. `purpose_` says what a capture is for; an engine without one only monitors.
 * Captures and encoding sessions share `codec_` and `aac_samples_`, so neither may begin during
 * the other.
 */
#include "capture/capture_worker.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "frames/audio_samples.hpp"
#include "frames/frame_reader.hpp"
#include "platform/log/log.hpp"

namespace speech::capture {
namespace {

using RT = frames::RequestType;
using Clock = std::chrono::steady_clock;

// The tap only writes to the ring and signals nobody, so this period sets how long stored audio
// waits before it is processed.
constexpr auto kDrainPeriod = std::chrono::milliseconds(10);
// The shortest time between two level events; the loudest slot since the last one is kept in
// `pending_rms_`.
constexpr auto kLevelInterval = std::chrono::milliseconds(100);
// How long the level of the last audio stands for the input while none arrives. Sound servers hand
// over some sources' audio in blocks of up to two seconds; an input that delivers nothing for
// longer than this reads as silent.
constexpr auto kLevelHold = std::chrono::milliseconds(3000);

frames::Failure capture_failure(frames::CaptureFailure code) { return frames::Failure::of(code); }

// Failures of other kinds, such as the invalid request of `decode_clip`, become CaptureStopped,
// which `terminates_capture` counts as fatal.
frames::CaptureFailure code_of(const frames::Failure& failure) {
  if (failure.kind == frames::FailureKind::Capture) return static_cast<frames::CaptureFailure>(failure.code);
  return frames::CaptureFailure::CaptureStopped;
}

// Other codes, such as InputOverflow or DeviceUnavailable, leave the capture in place but paused,
// so that a stop request can still deliver its end.
bool terminates_capture(frames::CaptureFailure code) {
  return code == frames::CaptureFailure::ConverterFailed || code == frames::CaptureFailure::CaptureStopped;
}

bool allowed_for_encoder(RT type) {
  return type == RT::Hello || type == RT::Shutdown || type == RT::EncodeBegin || type == RT::EncodeAudio ||
         type == RT::EncodeEnd;
}

const char* assertion_name(CapturePurpose purpose) {
  switch (purpose) {
    case CapturePurpose::Recording:
      return "Talvorin recording";
    case CapturePurpose::Dictation:
      return "Talvorin dictation";
    case CapturePurpose::Enrollment:
      return "Talvorin voice setup";
  }
  return "Talvorin recording";
}

// A view, not a copy: the samples must outlive its use.
std::span<const std::uint8_t> bytes_of(std::span<const float> samples) {
  return {reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * sizeof(float)};
}

void log_failure(talvorin::platform::log::Token what, frames::CaptureFailure code) {
  talvorin::platform::log::error("capture: {} code={}", what,
                                 talvorin::platform::log::name_in<talvorin::protocol::kCaptureFailureCode>(code));
}

}  // namespace

// The payload must hold exactly four bytes per sample, so 16000 samples need 64000 bytes. The
// count's range is checked first, which keeps a negative or huge value out of the multiplication.
// A rejected clip is overwritten before its memory is given back.
frames::Result<std::vector<float>> decode_clip(std::int64_t samples, std::span<const std::uint8_t> payload) {
  const frames::Failure invalid = frames::Failure::of(frames::VoiceFailure::InvalidRequest);
  if (samples < 1 || samples > kMaxClipSamples || payload.size() != static_cast<std::size_t>(samples) * 4)
    return invalid;
  std::vector<float> out(static_cast<std::size_t>(samples));
  std::memcpy(out.data(), payload.data(), payload.size());
  // The finite test is needed for NaN, for which both range comparisons are false.
  for (float v : out)
    if (!std::isfinite(v) || v < -1.0f || v > 1.0f) {
      std::fill(out.begin(), out.end(), 0.0f);
      return invalid;
    }
  return out;
}

// Repeats the teardown at the end of `run`, for a worker that never got there. Each step may run
// twice: an absent engine, ring or sleep assertion is passed over.
CaptureWorker::~CaptureWorker() {
  queue_.run_sync([this] {
    stop_playback();
    stop_engine();
    release_sleep();
  });
}

// Ends when the input ends, a frame cannot be read or an encode chunk cannot be decoded. A
// Shutdown request does not end the loop; it only stops the work and is answered.
void CaptureWorker::run(frames::InputStream& input) {
  parts_.pressure.start([this](MemoryPressureLevel level) {
    (void)event(frames::response::CaptureMemoryPressure{level != MemoryPressureLevel::Normal});
  });
  for (;;) {
    auto read = frames::read_request(input);
    if (!read || !*read) break;
    // Shared because the posted work outlives this pass of the loop and needs the payload as well
    // as the header.
    auto request = std::make_shared<const frames::Request>(std::move(**read));
    std::optional<frames::request::EncodeAudio> chunk;
    if (request->type() == RT::EncodeAudio) {
      auto decoded = request->decode<frames::request::EncodeAudio>();
      if (!decoded) {
        queue_.post([this, request] {
          (void)reply(*request, frames::response::CaptureFailure{frames::CaptureFailure::ConverterFailed});
        });
        break;
      }
      chunk = *decoded;
    }
    queue_.post([this, request, chunk] { handle_request(*request, chunk); });
  }
  queue_.run_sync([this] {
    stop_playback();
    stop_engine();
    codec_.reset();
    pcm_converter_.reset();
    purpose_.reset();
    release_sleep();
  });
}

void CaptureWorker::handle_request(const frames::Request& request,
                                   const std::optional<frames::request::EncodeAudio>& chunk) {
  // Taken before the request is handled, since a failing handler may already have cleared
  // `purpose_`, and the cleanup depends on whether a capture was there before.
  const auto prior_purpose = purpose_;
  auto handled = handle(request, chunk);
  if (handled) return;
  const frames::CaptureFailure code = code_of(handled.error());
  const RT type = request.type();
  const bool starts = type == RT::MonitorInput || type == RT::StartCapture || type == RT::StartDictationCapture ||
                      type == RT::StartEnrollmentCapture;
  if (!prior_purpose) {
    // A failed start can leave an engine, a converter or a sleep assertion behind; the start
    // handlers rely on this to clear them. A start refused because a capture already runs does not
    // come here, so that capture goes on.
    if (starts) {
      stop_failed_capture();
    } else if (type == RT::ResumeCapture && paused_) {
      stop_engine();
    }
  } else if (code == frames::CaptureFailure::ConverterFailed) {
    stop_failed_capture();
    send_failure_event(frames::CaptureFailure::ConverterFailed);
  } else if (type == RT::ResumeCapture && paused_) {
    // The engine goes, but `purpose_`, the codec and `paused_` stay, so the recording can be
    // resumed again or stopped.
    stop_engine();
  } else if (type == RT::PauseCapture) {
    // Nothing drains the ring any more; the stop request delivers what it still holds.
    queue_.cancel_timer();
    paused_ = true;
  }
  log_failure("command failed", code);
  (void)reply(request, frames::response::CaptureFailure{code});
}

frames::Status CaptureWorker::handle(const frames::Request& request,
                                     const std::optional<frames::request::EncodeAudio>& chunk) {
  const RT type = request.type();
  if (parts_.encoder_only && !allowed_for_encoder(type))
    return capture_failure(frames::CaptureFailure::ConverterFailed);
  switch (type) {
    case RT::Hello:
      return reply(request, frames::response::CaptureHello{});
    case RT::Shutdown:
      stop_playback();
      stop_engine();
      codec_.reset();
      pcm_converter_.reset();
      purpose_.reset();
      release_sleep();
      return reply(request, frames::response::Shutdown{});
    case RT::ListInputs: {
      auto inputs = TRY(parts_.audio.inputs());
      frames::response::InputDevices devices;
      for (const auto& input : inputs) devices.inputs.push_back({input.id, input.name, input.is_default});
      // Only when no microphone is there: the page then says why, and the list stays as it was.
      if (inputs.empty()) {
        // A failure to list the monitors is ignored, and the reply then carries two empty lists.
        if (auto found = parts_.audio.monitors()) {
          for (const auto& monitor : *found) devices.monitors.push_back({monitor.id, monitor.name, false});
        }
      }
      return reply(request, devices);
    }
    // Microphone access is not gated on this platform: it is always granted.
    case RT::RequestMicrophoneAccess:
      return reply(request, frames::response::MicrophoneAccess{true});
    case RT::MicrophoneAccessStatus:
      return reply(request,
                   frames::response::MicrophoneAccessStatus{talvorin::protocol::MicrophoneAccessStatus::Authorized});
    case RT::MonitorInput:
      return monitor_input(request);
    case RT::StartCapture:
      return begin_capture(request, CapturePurpose::Recording);
    case RT::StartDictationCapture:
      return begin_capture(request, CapturePurpose::Dictation);
    case RT::StartEnrollmentCapture:
      return begin_capture(request, CapturePurpose::Enrollment);
    case RT::PauseCapture:
      return pause_capture(request);
    case RT::ResumeCapture:
      return resume_capture(request);
    case RT::StopCapture:
      return finish_capture(request, CapturePurpose::Recording);
    case RT::StopDictationCapture:
      return finish_capture(request, CapturePurpose::Dictation);
    case RT::StopEnrollmentCapture:
      return finish_capture(request, CapturePurpose::Enrollment);
    case RT::PlayEnrollmentClip:
      return play_clip(request);
    case RT::StopEnrollmentPlayback:
      stop_playback();
      return reply(request, frames::response::EnrollmentPlaybackStopped{});
    case RT::EncodeBegin:
      return encode_begin(request);
    case RT::EncodeAudio:
      // `run` decodes the chunk before posting; without one there is nothing to encode.
      if (!chunk) return capture_failure(frames::CaptureFailure::ConverterFailed);
      return encode_audio(request, *chunk);
    case RT::EncodeEnd:
      return encode_end(request);
    default:
      return capture_failure(frames::CaptureFailure::CaptureStopped);
  }
}

void CaptureWorker::send_failure_event(frames::CaptureFailure code) {
  (void)event(frames::response::CaptureFailure{code});
}

// ---- captures

namespace {

// The microphone a start request names; the three starts differ only in what the capture is for.
frames::Result<std::string> started_device(const frames::Request& request) {
  switch (request.type()) {
    case RT::StartDictationCapture:
      return TRY(request.decode<frames::request::StartDictationCapture>()).device_id;
    case RT::StartEnrollmentCapture:
      return TRY(request.decode<frames::request::StartEnrollmentCapture>()).device_id;
    default:
      return TRY(request.decode<frames::request::StartCapture>()).device_id;
  }
}

}  // namespace

// The order matters: the engine starts first because the converters need its rate, and `purpose_`
// is set once they exist, as `drain` needs them from then on. Audio that arrives in the meantime
// waits in the ring. Errors return without undoing the earlier steps, which `handle_request` does
// for a failed start.
frames::Status CaptureWorker::begin_capture(const frames::Request& request, CapturePurpose purpose) {
  if (purpose_ || encoding_) return capture_failure(frames::CaptureFailure::CaptureStopped);
  const std::string device = TRY(started_device(request));
  if (device.empty()) return capture_failure(frames::CaptureFailure::CaptureStopped);
  stop_playback();
  stop_engine();
  codec_.reset();
  pcm_converter_.reset();
  TRY(start_engine(device));
  if (mono_.empty()) return capture_failure(frames::CaptureFailure::DeviceUnavailable);
  const std::uint32_t rate = engine_input_.rate;
  if (purpose == CapturePurpose::Recording)
    codec_ = TRY(CaptureCodec::create(rate));
  else
    pcm_converter_ = TRY(Resampler::create(rate, kPcmRate));
  pcm_samples_ = 0;
  aac_samples_ = 0;
  purpose_ = purpose;
  paused_ = false;
  auto assertion = parts_.sleep.acquire(assertion_name(purpose));
  if (!assertion) {
    purpose_.reset();
    stop_engine();
    return capture_failure(frames::CaptureFailure::CaptureStopped);
  }
  sleep_assertion_ = *assertion;
  // Stands in when the device can no longer be listed; the capture has started, so a missing name
  // does not fail it.
  std::string device_name = "Microphone";
  if (auto listed = parts_.audio.inputs()) {
    auto it = std::ranges::find(*listed, device, &CaptureInput::id);
    if (it != listed->end()) device_name = it->name;
  }
  const bool isolation = parts_.audio.voice_isolation();
  switch (purpose) {
    case CapturePurpose::Recording:
      if (!codec_) return capture_failure(frames::CaptureFailure::ConverterFailed);
      return reply(request, frames::response::CaptureStarted{device_name, isolation, codec_->encoder_delay_frames()});
    case CapturePurpose::Dictation:
      return reply(request, frames::response::DictationCaptureStarted{device_name, isolation});
    case CapturePurpose::Enrollment:
      return reply(request, frames::response::EnrollmentCaptureStarted{device_name, isolation});
  }
  return frames::ok();
}

// The stream is paused first so that the ring gets nothing new, then the ring is drained, then the
// converters give up their tails. The teardown runs whether or not these steps succeed, and the
// failure is returned after it. After a failed resume there is no engine or ring, yet the
// converters' tails are still delivered.
frames::Status CaptureWorker::finish_capture(const frames::Request& request, CapturePurpose expected) {
  if (purpose_ != expected) return capture_failure(frames::CaptureFailure::CaptureStopped);
  auto finished = [&]() -> frames::Status {
    if (engine_) engine_->pause();
    if (ring_ && capture_ring_overflowed(ring_) && !reported_overflow_) {
      // Marking the overflow as reported here keeps `drain` from returning it as a failure, which
      // would skip the converters' tails.
      reported_overflow_ = true;
      TRY(event(frames::response::CaptureFailure{frames::CaptureFailure::InputOverflow}));
    }
    TRY(drain());
    return finish_converters();
  }();
  const std::uint64_t recorded = pcm_samples_;
  stop_failed_capture();
  TRY(finished);
  return reply(request, frames::response::CaptureStopped{recorded});
}

frames::Status CaptureWorker::finish_converters() {
  // The drain before this may have reached the sample limit and ended the capture; there is
  // nothing left to finish then.
  if (!purpose_) return frames::ok();
  if (*purpose_ == CapturePurpose::Recording) {
    if (!codec_) return capture_failure(frames::CaptureFailure::ConverterFailed);
    // The 48 kHz tail enters the encoder here, so the encoder can be finished only afterwards.
    auto tail = TRY(codec_->finish_resamplers(aac_sink()));
    if (!tail.empty()) TRY(emit_pcm(tail));
    return codec_->finish_encoder(aac_sink());
  }
  if (!pcm_converter_) return capture_failure(frames::CaptureFailure::ConverterFailed);
  auto tail = TRY(pcm_converter_->flush());
  if (!tail.empty()) TRY(emit_pcm(tail));
  return frames::ok();
}

// The converters are not flushed: their filters and the partly filled AAC frame carry over to the
// resume. `paused_` is set before the drain so that a change of the stopped stream is no longer
// treated as an interruption.
frames::Status CaptureWorker::pause_capture(const frames::Request& request) {
  if (purpose_ != CapturePurpose::Recording) return capture_failure(frames::CaptureFailure::CaptureStopped);
  if (engine_) engine_->pause();
  paused_ = true;
  TRY(drain());
  return reply(request, frames::response::CapturePaused{});
}

frames::Status CaptureWorker::resume_capture(const frames::Request& request) {
  if (purpose_ != CapturePurpose::Recording || !paused_) return capture_failure(frames::CaptureFailure::CaptureStopped);
  // A copy, because `start_engine` assigns to `selected_` while it still holds a reference to its
  // argument.
  const std::string device = selected_;
  stop_engine();
  TRY(start_engine(device));
  if (mono_.empty()) return capture_failure(frames::CaptureFailure::DeviceUnavailable);
  if (!codec_) return capture_failure(frames::CaptureFailure::ConverterFailed);
  // The new engine may run at another rate; the sample counts and the AAC stream go on from where
  // they were.
  TRY(codec_->replace_input(engine_input_.rate, aac_sink(),
                            [this](std::span<const float> pcm) { return emit_pcm(pcm); }));
  // Cleared last, so after a failure above `handle_request` still sees a paused recording and
  // stops the new engine.
  paused_ = false;
  return reply(request, frames::response::CaptureResumed{});
}

frames::Status CaptureWorker::monitor_input(const frames::Request& request) {
  if (purpose_ || encoding_) return capture_failure(frames::CaptureFailure::CaptureStopped);
  stop_playback();
  auto device = TRY(request.decode<frames::request::MonitorInput>());
  stop_engine();
  // Without a device the request just ends monitoring. With one, the engine runs while `purpose_`
  // is empty, so its audio is measured and dropped.
  if (device.device_id) TRY(start_engine(*device.device_id));
  return reply(request, frames::response::CaptureMonitoring{});
}

// Also the normal end of a capture. `pcm_samples_` is left as it is, though callers take their
// count before the call.
void CaptureWorker::stop_failed_capture() {
  stop_engine();
  codec_.reset();
  pcm_converter_.reset();
  purpose_.reset();
  paused_ = false;
  release_sleep();
}

void CaptureWorker::release_sleep() {
  // Identifiers are above 0, so 0 can mean that none is held.
  if (sleep_assertion_ == 0) return;
  parts_.sleep.release(sleep_assertion_);
  sleep_assertion_ = 0;
}

// ---- the engine

frames::Status CaptureWorker::start_engine(const std::string& input_id) {
  // The previous engine must be stopped before this is called: `ring_` is overwritten below
  // without being destroyed.
  auto inputs = TRY(parts_.audio.inputs());
  auto it = std::ranges::find(inputs, input_id, &CaptureInput::id);
  if (it == inputs.end()) return capture_failure(frames::CaptureFailure::DeviceUnavailable);
  const CaptureInput input = *it;
  if (input.rate == 0 || input.rate > 192000 || input.channels < 1 || input.channels > 32)
    return capture_failure(frames::CaptureFailure::DeviceUnavailable);
  // Rounded up: 44100 Hz gives 11025 frames, 11025 Hz gives 2757. The highest accepted rate,
  // 192000 Hz, gives 48000, which is also the ring's limit. The same number bounds the tap's
  // buffers, so each fits into one slot.
  const auto slot_frames = static_cast<std::uint32_t>((std::uint64_t{input.rate} + 3) / 4);  // 250 ms
  capture_ring* ring = capture_ring_create(kRingSlots, slot_frames);
  if (!ring) return capture_failure(frames::CaptureFailure::DeviceUnavailable);
  // The `changed` callback carries this number; starting or stopping an engine advances the
  // counter, so a notice from an earlier stream is recognised and ignored.
  const std::uint64_t generation = ++engine_generation_;
  // Runs on the audio thread, so it captures the ring alone and touches none of the worker's
  // state. A null buffer is passed on as null channels, which the ring counts as an overflow.
  auto tap = [ring](const float* interleaved, std::uint32_t channels, std::uint32_t frames) {
    const float* planes[1] = {interleaved};
    (void)capture_ring_write(ring, interleaved ? planes : nullptr, channels, frames, true);
  };
  auto changed = [this, generation] { queue_.post([this, generation] { configuration_changed(generation); }); };
  auto stream = parts_.audio.record(input, slot_frames, tap, changed);
  if (!stream) {
    // The ring is not in `ring_` yet, so `stop_engine` would not free it.
    capture_ring_destroy(ring);
    return std::move(stream).error();
  }
  engine_ = std::move(*stream);
  ring_ = ring;
  // One slot's size, the most `capture_ring_read` copies at once.
  mono_.assign(slot_frames, 0.0f);
  engine_input_ = input;
  reported_overflow_ = false;
  recovered_initial_configuration_ = false;
  heard_rms_ = 0;
  heard_in_interval_ = false;
  last_heard_ = {};
  selected_ = input_id;
  queue_.start_timer(kDrainPeriod, [this] { drain_tick(); });
  return frames::ok();
}

void CaptureWorker::stop_engine() {
  queue_.cancel_timer();
  // Makes change notices that are already queued stale.
  ++engine_generation_;
  // The stream stops before the ring goes, so the audio thread never writes a freed ring.
  engine_.reset();
  capture_ring_destroy(ring_);
  ring_ = nullptr;
  mono_.clear();
}

// Positions count whole packets: three packets add 3 * 1024 = 3072 samples. The encoder's priming
// and the filling of the last frame are included, so the total can exceed the audio captured.
AacSink CaptureWorker::aac_sink() {
  return [this](std::span<const std::uint8_t> batch, std::int64_t packets) -> frames::Status {
    const auto samples = packets * kAacFrameSamples;
    aac_samples_ += static_cast<std::uint64_t>(samples);
    return event(frames::response::AacFrames{batch.size(), aac_samples_, static_cast<std::uint64_t>(samples)}, batch);
  };
}

// Cuts the samples at the capture limit and drops the surplus: with room for 100, a block of 160
// sends 100. The running total in the event includes the block it comes with.
frames::Status CaptureWorker::emit_pcm(std::span<const float> samples) {
  const std::uint64_t room = pcm_samples_ >= kCaptureLimitSamples ? 0 : kCaptureLimitSamples - pcm_samples_;
  const std::uint64_t count = std::min<std::uint64_t>(samples.size(), room);
  if (count == 0) return frames::ok();
  pcm_samples_ += count;
  auto payload = bytes_of(samples.first(count));
  return event(frames::response::Pcm16k{payload.size(), pcm_samples_, count}, payload);
}

// Empties the ring, then reports overflow and level. It may end the capture on reaching the limit
// and still return success, so callers must not assume that `purpose_` or the engine survive it.
frames::Status CaptureWorker::drain() {
  if (!ring_ || mono_.empty()) return frames::ok();
  float loudest = 0;
  bool heard = false;
  for (;;) {
    const std::uint32_t read = capture_ring_read(ring_, mono_.data());
    if (read == 0) break;
    std::size_t length = read;
    if (purpose_) {
      const std::uint64_t remaining = pcm_samples_ >= kCaptureLimitSamples ? 0 : kCaptureLimitSamples - pcm_samples_;
      // Input frames that still fit, at the input's rate: with 100 samples left, 48 kHz input may
      // give 48000 * 100 / 16000 = 300 frames. Below 16 kHz this can round to 0 with a sample left
      // (8000 * 1 / 16000), which ends the capture as well.
      const std::uint64_t allowed = std::uint64_t{engine_input_.rate} * remaining / kPcmRate;
      length = static_cast<std::size_t>(std::min<std::uint64_t>(length, allowed));
      // Has to return at once, as the call destroys the ring this loop reads.
      if (length == 0) return end_at_limit();
    }
    const std::span<const float> slot(mono_.data(), length);
    double squares = 0;
    for (float v : slot) squares += double{v} * v;
    // The level is the RMS of the loudest slot, not of all slots together. `length` is at least 1
    // here, so the division is defined.
    loudest = std::max(loudest, static_cast<float>(std::sqrt(squares / static_cast<double>(length))));
    heard = true;
    if (!purpose_) continue;
    if (*purpose_ == CapturePurpose::Recording) {
      if (!codec_) return capture_failure(frames::CaptureFailure::ConverterFailed);
      auto pcm = TRY(codec_->append(slot, aac_sink()));
      TRY(emit_pcm(pcm));
    } else {
      if (!pcm_converter_) return capture_failure(frames::CaptureFailure::ConverterFailed);
      auto pcm = TRY(pcm_converter_->convert(slot));
      TRY(emit_pcm(pcm));
    }
  }
  pending_rms_ = std::max(pending_rms_, loudest);
  const auto now = Clock::now();
  if (heard) {
    heard_in_interval_ = true;
    last_heard_ = now;
  }
  // Checked after the loop, so audio stored before the overflow has been processed. The flag in
  // the ring stays set, hence the second one that reports it once per engine.
  if (capture_ring_overflowed(ring_) && !reported_overflow_) {
    reported_overflow_ = true;
    return capture_failure(frames::CaptureFailure::InputOverflow);
  }
  if (now - last_level_ < kLevelInterval) return frames::ok();
  last_level_ = now;
  // An interval in which no audio arrived says nothing of the sound: it keeps the level of the
  // audio that came last, for as long as a source's block may take.
  if (heard_in_interval_) {
    heard_rms_ = pending_rms_;
  } else if (now - last_heard_ >= kLevelHold) {
    heard_rms_ = 0;
  }
  // Float samples may exceed full scale, so the level is capped at 1.
  TRY(event(frames::response::Level{std::min(heard_rms_, 1.0f), pcm_samples_}));
  pending_rms_ = 0;
  heard_in_interval_ = false;
  const bool isolation = parts_.audio.voice_isolation();
  if (last_mic_mode_ != isolation) {
    last_mic_mode_ = isolation;
    TRY(event(frames::response::MicMode{isolation}));
  }
  return frames::ok();
}

// The same steps as a requested stop, but announced by an event because no request is waiting. The
// drain is skipped: audio beyond the limit is not wanted.
frames::Status CaptureWorker::end_at_limit() {
  if (engine_) engine_->pause();
  auto finished = finish_converters();
  const std::uint64_t recorded = pcm_samples_;
  stop_failed_capture();
  TRY(finished);
  return event(frames::response::CaptureStopped{recorded});
}

void CaptureWorker::drain_tick() {
  auto drained = drain();
  if (drained) return;
  // Pausing and cancelling the timer come first, so that neither new audio nor another tick
  // follows the failure. After an overflow the capture stays paused with its converters; after a
  // fatal code it is torn down.
  if (engine_) engine_->pause();
  paused_ = true;
  queue_.cancel_timer();
  const frames::CaptureFailure code = code_of(drained.error());
  if (terminates_capture(code)) stop_failed_capture();
  log_failure("processing failed", code);
  send_failure_event(code);
}

void CaptureWorker::configuration_changed(std::uint64_t generation) {
  // Ignores notices from an earlier engine and those that follow a pause, since pausing stops the
  // audio too.
  if (generation != engine_generation_ || !engine_ || paused_) return;
  bool unchanged = false;
  if (auto listed = parts_.audio.inputs()) {
    auto it = std::ranges::find(*listed, selected_, &CaptureInput::id);
    // Rate and channel count must match as well as the identifier, because the slots and
    // converters were set up for the old format. If the inputs cannot be listed, the input counts
    // as changed.
    unchanged = it != listed->end() && it->rate == engine_input_.rate && it->channels == engine_input_.channels;
  }
  const bool running = engine_->running();
  // A notice without effect: the same format, and audio still flows.
  if (unchanged && running) return;
  const bool recovery = unchanged && !recovered_initial_configuration_;
  talvorin::platform::log::warning(
      "capture: input configuration changed captured_samples={} input_unchanged={} startup_recovery={}", pcm_samples_,
      unchanged ? 1 : 0, recovery ? 1 : 0);
  if (recovery) {
    // The server stopped the stream but the input is still there as it was: open it again,
    // once per engine. The ring, its buffer and the converters carry on.
    recovered_initial_configuration_ = true;
    // Tried after the flag is set, so a notice caused by the reopening cannot start another
    // attempt. A failure falls through to the interruption.
    if (engine_->restart() && engine_->running()) return;
  }
  interrupt_capture();
}

// The caller has checked that `engine_` exists. What the ring holds is delivered before the loss
// is announced, so the receiver gets the audio first. A recording stays paused and can be resumed;
// a monitor without a capture reports DeviceUnavailable instead.
void CaptureWorker::interrupt_capture() {
  engine_->pause();
  paused_ = true;
  auto drained = drain();
  if (drained) {
    drained = purpose_ ? event(frames::response::DeviceLost{})
                       : event(frames::response::CaptureFailure{frames::CaptureFailure::DeviceUnavailable});
    // On success the timer goes on. A drain that failed and an event that could not be sent share
    // the handling below.
    if (drained) return;
  }
  queue_.cancel_timer();
  const frames::CaptureFailure code = code_of(drained.error());
  if (terminates_capture(code)) stop_failed_capture();
  log_failure("drain failed after interruption", code);
  send_failure_event(code);
}

// ---- encoding sessions

frames::Status CaptureWorker::encode_begin(const frames::Request& request) {
  auto begin = TRY(request.decode<frames::request::EncodeBegin>());
  // `engine_` is tested too, so a running monitor also keeps a session from starting.
  if (begin.sample_rate < 8000 || begin.sample_rate > 192000 || purpose_ || encoding_ || engine_)
    return capture_failure(frames::CaptureFailure::ConverterFailed);
  auto codec = TRY(CaptureCodec::create(begin.sample_rate));
  if (codec->resampler_padding_frames() > 48000) return capture_failure(frames::CaptureFailure::ConverterFailed);
  // Read before the codec is moved away. The receiver learns the padding before any audio is sent.
  const frames::response::EncodeReady ready{codec->encoder_delay_frames(), codec->encoder_trailing_frames(),
                                            codec->resampler_padding_frames()};
  codec_ = std::move(codec);
  encoding_rate_ = begin.sample_rate;
  encoding_buffer_.assign(kMaxEncodeChunk, 0.0f);
  aac_samples_ = 0;
  encoded_input_samples_ = 0;
  encoding_ = true;
  return reply(request, ready);
}

frames::Status CaptureWorker::encode_audio(const frames::Request& request, const frames::request::EncodeAudio& chunk) {
  // The declared byte count must agree with the sample count and with the real payload: 1000 Pcm16
  // samples need 2000 bytes. A session takes at most 9000 seconds of input, which at 48 kHz is
  // 432,000,000 samples.
  const std::int64_t width = chunk.sample_format == frames::SampleFormat::Pcm16 ? 2 : 4;
  const bool fits =
      encoding_ && codec_ && chunk.samples >= 1 && chunk.samples <= kMaxEncodeChunk &&
      chunk.payload_bytes == chunk.samples * width &&
      request.payload.size() == static_cast<std::size_t>(chunk.payload_bytes) &&
      encoded_input_samples_ + static_cast<std::uint64_t>(chunk.samples) <= std::uint64_t{encoding_rate_} * 9000;
  if (!fits) return capture_failure(frames::CaptureFailure::ConverterFailed);
  const auto samples = std::span<float>(encoding_buffer_).first(static_cast<std::size_t>(chunk.samples));
  if (!frames::copy_audio_samples(request.payload, chunk.samples, chunk.sample_format, samples))
    return capture_failure(frames::CaptureFailure::ConverterFailed);
  encoded_input_samples_ += static_cast<std::uint64_t>(chunk.samples);
  // Any finished batches leave as events before the reply that accepts the chunk.
  TRY(codec_->append_storage_pcm(samples, aac_sink()));
  return reply(request, frames::response::EncodeAccepted{});
}

frames::Status CaptureWorker::encode_end(const frames::Request& request) {
  // A session without a single sample cannot be finished.
  if (!encoding_ || !codec_ || encoded_input_samples_ == 0)
    return capture_failure(frames::CaptureFailure::ConverterFailed);
  TRY(codec_->finish_storage_pcm(aac_sink()));
  // Taken before the codec goes. It counts the 48 kHz samples given to the encoder, so 1500
  // samples at that rate are reported as 1500, while the AAC events count in steps of 1024.
  const frames::response::EncodeFinished finished{codec_->encoded_pcm_frames()};
  codec_.reset();
  encoding_buffer_ = {};
  encoding_ = false;
  return reply(request, finished);
}

// ---- clip playback

frames::Status CaptureWorker::play_clip(const frames::Request& request) {
  if (purpose_ || encoding_ || engine_) return capture_failure(frames::CaptureFailure::CaptureStopped);
  auto clip = TRY(request.decode<frames::request::PlayEnrollmentClip>());
  auto samples = TRY(decode_clip(clip.samples, request.payload));
  stop_playback();
  if (parts_.audio.output_is_silent()) {
    std::ranges::fill(samples, 0.0f);
    return capture_failure(frames::CaptureFailure::OutputMuted);
  }
  // Read after `stop_playback` has advanced it, so the number belongs to this clip.
  const std::uint64_t generation = playback_generation_;
  // Called on another thread, so it only posts. The player is thus destroyed from the queue and
  // not from inside its own callback, and a late notice from a replaced clip fails the generation
  // test.
  auto finished = [this, generation] {
    queue_.post([this, generation] {
      if (!player_ || generation != playback_generation_) return;
      stop_playback();
      (void)event(frames::response::EnrollmentPlaybackStopped{});
    });
  };
  auto interrupted = [this, generation] {
    queue_.post([this, generation] {
      if (!player_ || generation != playback_generation_) return;
      stop_playback();
      send_failure_event(frames::CaptureFailure::DeviceUnavailable);
    });
  };
  // The player takes the samples and wipes every copy it makes.
  auto player = parts_.audio.play(std::move(samples), finished, interrupted);
  if (!player) {
    // Advances the generation, so a notice the failed attempt may have posted is ignored.
    stop_playback();
    return std::move(player).error();
  }
  player_ = std::move(*player);
  return reply(request, frames::response::EnrollmentPlaybackStarted{});
}

void CaptureWorker::stop_playback() {
  // Advanced even without a player, which makes any notice still in the queue stale.
  ++playback_generation_;
  player_.reset();
}

}  // namespace speech::capture
