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

#include "audio_system.hpp"
#include "capture_codec.hpp"
#include "capture_ring.hpp"
#include "frame_writer.hpp"
#include "input_stream.hpp"
#include "memory_pressure.hpp"
#include "request.hpp"
#include "serial_queue.hpp"

namespace speech {

enum class CapturePurpose : std::uint8_t { Recording, Dictation, Enrollment };

inline constexpr std::uint64_t kCaptureLimitSamples = 144000000;  // 9,000 s at 16 kHz
inline constexpr std::uint32_t kRingSlots = 64;
inline constexpr std::int64_t kMaxEncodeChunk = 262144;
inline constexpr std::uint32_t kMaxClipSamples = 480000;

// The samples of an enrollment clip: 1..480,000 finite values within -1..1, or invalidRequest.
Result<std::vector<float>> decode_clip(std::int64_t samples, std::span<const std::uint8_t> payload);

struct CaptureWorkerParts {
  FrameWriter& writer;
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
  void run(InputStream&);

 private:
  void handle_request(const Request&, const std::optional<EncodeAudio>&);
  Status handle(const Request&, const std::optional<EncodeAudio>&);

  Status reply(std::string_view type, const Request&, const Body& body = Body::object());
  Status event(std::string_view type, const Body& body = Body::object(), std::span<const std::uint8_t> payload = {});
  void send_failure_event(CaptureFailure);

  // Captures.
  Status begin_capture(const Request&, CapturePurpose);
  Status finish_capture(const Request&, CapturePurpose);
  Status finish_converters();
  Status pause_capture(const Request&);
  Status resume_capture(const Request&);
  Status monitor_input(const Request&);
  void stop_failed_capture();
  void release_sleep();

  // The engine.
  Status start_engine(const std::string& input_id);
  void stop_engine();
  Status drain();
  Status emit_pcm(std::span<const float> samples);
  Status end_at_limit();
  void drain_tick();
  void configuration_changed(std::uint64_t engine_generation);
  void interrupt_capture();
  AacSink aac_sink();

  // Encoding sessions.
  Status encode_begin(const Request&);
  Status encode_audio(const Request&, const EncodeAudio&);
  Status encode_end(const Request&);

  // Clip playback.
  Status play_clip(const Request&);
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
  std::chrono::steady_clock::time_point last_level_{};
  std::uint32_t sleep_assertion_ = 0;
  // Last member: its thread stops before anything it may touch is destroyed.
  SerialQueue queue_;
};

}  // namespace speech
