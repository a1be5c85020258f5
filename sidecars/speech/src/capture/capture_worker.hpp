// The capture worker (`--capture`) and the encoder worker (`--encode`): microphone capture for
// recordings, dictation and voice enrollment, input listing, clip playback, and AAC encoding of
// PCM the desktop supplies. Every request, the drain timer and the device callbacks run on one
// serial queue; the reader thread only reads and queues.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/audio_system.hpp"
#include "capture/capture_codec.hpp"
#include "capture/capture_ring.hpp"
#include "capture/memory_pressure.hpp"
#include "capture/serial_queue.hpp"
#include "frames/frame_writer.hpp"
#include "frames/input_stream.hpp"
#include "frames/request.hpp"

namespace speech::capture {

enum class CapturePurpose : std::uint8_t { Recording, Dictation, Enrollment };

inline constexpr std::uint64_t kCaptureLimitSamples = 144000000;  // 9,000 s at 16 kHz
inline constexpr std::uint32_t kRingSlots = 64;
inline constexpr std::int64_t kMaxEncodeChunk = 262144;
inline constexpr std::uint32_t kMaxClipSamples = 480000;

// The samples of an enrollment clip: 1..480,000 finite values within -1..1, or invalidRequest.
frames::Result<std::vector<float>> decode_clip(std::int64_t samples, std::span<const std::uint8_t> payload);

struct CaptureWorkerParts {
  frames::FrameWriter& writer;
  AudioSystem& audio;
  SleepInhibitor& sleep;
  MemoryPressureWatch& pressure;
  bool encoder_only = false;
};

class CaptureWorker {
 public:
  explicit CaptureWorker(CaptureWorkerParts parts) : parts_(parts) {}
  ~CaptureWorker();

  // Reads and queues requests until the input ends or a frame is refused, then cleans up.
  void run(frames::InputStream&);

 private:
  void handle_request(const frames::Request&, const std::optional<frames::request::EncodeAudio>&);
  frames::Status handle(const frames::Request&, const std::optional<frames::request::EncodeAudio>&);

  template <frames::WrittenReply Record>
    requires talvorin::protocol::CaptureAnswers::holds<Record>
  frames::Status reply(const frames::Request& request, const Record& record) {
    return parts_.writer.send(request.id(), record);
  }
  template <frames::WrittenReply Record>
    requires talvorin::protocol::CaptureEvents::holds<Record>
  frames::Status event(const Record& record, std::span<const std::uint8_t> payload = {}) {
    return parts_.writer.send(talvorin::protocol::kCaptureEventId, record, payload);
  }
  void send_failure_event(frames::CaptureFailure);

  // Captures.
  frames::Status begin_capture(const frames::Request&, CapturePurpose);
  frames::Status finish_capture(const frames::Request&, CapturePurpose);
  frames::Status finish_converters();
  frames::Status pause_capture(const frames::Request&);
  frames::Status resume_capture(const frames::Request&);
  frames::Status monitor_input(const frames::Request&);
  void stop_failed_capture();
  void release_sleep();

  // The engine.
  frames::Status start_engine(const std::string& input_id);
  void stop_engine();
  frames::Status drain();
  frames::Status emit_pcm(std::span<const float> samples);
  frames::Status end_at_limit();
  void drain_tick();
  void configuration_changed(std::uint64_t engine_generation);
  void interrupt_capture();
  AacSink aac_sink();

  // Encoding sessions.
  frames::Status encode_begin(const frames::Request&);
  frames::Status encode_audio(const frames::Request&, const frames::request::EncodeAudio&);
  frames::Status encode_end(const frames::Request&);

  // Clip playback.
  frames::Status play_clip(const frames::Request&);
  void stop_playback();

  CaptureWorkerParts parts_;
  std::unique_ptr<ClipPlayer> player_;
  std::uint64_t playback_generation_ = 0;
  std::unique_ptr<RecordStream> engine_;
  std::uint64_t engine_generation_ = 0;
  CaptureInput engine_input_;
  capture_ring* ring_ = nullptr;
  std::vector<float> mono_;
  std::unique_ptr<CaptureCodec> codec_;
  std::unique_ptr<Resampler> pcm_converter_;
  std::string selected_;
  std::uint32_t encoding_rate_ = 48000;
  bool encoding_ = false;
  std::uint64_t encoded_input_samples_ = 0;
  std::vector<float> encoding_buffer_;
  std::optional<CapturePurpose> purpose_;
  bool paused_ = false;
  std::uint64_t pcm_samples_ = 0;
  std::uint64_t aac_samples_ = 0;
  std::optional<bool> last_mic_mode_;
  bool reported_overflow_ = false;
  bool recovered_initial_configuration_ = false;
  float pending_rms_ = 0;
  // The level of the audio that came last and when it came: a source may deliver its audio in
  // blocks longer than the level interval.
  float heard_rms_ = 0;
  bool heard_in_interval_ = false;
  std::chrono::steady_clock::time_point last_heard_{};
  std::chrono::steady_clock::time_point last_level_{};
  std::uint32_t sleep_assertion_ = 0;
  // Last member: its thread stops before anything it may touch is destroyed.
  SerialQueue queue_;
};

}  // namespace speech::capture
