// The capture worker's audio on the sound server's client API (PulseAudio's, which PipeWire
// serves as well): sources that are not monitors are the inputs, the server's default source is
// the default input, record and clip streams are float32.
#pragma once

#include <vector>

#include "capture/audio_system.hpp"

struct pa_context;
struct pa_threaded_mainloop;

namespace speech::capture {

class PulseRecordStream;

class PulseAudioSystem final : public AudioSystem {
 public:
  PulseAudioSystem() = default;
  ~PulseAudioSystem() override;

  frames::Result<std::vector<CaptureInput>> inputs() override;
  frames::Result<std::vector<CaptureInput>> monitors() override;
  frames::Result<std::unique_ptr<RecordStream>> record(const CaptureInput&, std::uint32_t max_tap_frames, AudioTap,
                                                       std::function<void()> changed) override;
  bool output_is_silent() override;
  frames::Result<std::unique_ptr<ClipPlayer>> play(std::vector<float> samples, std::function<void()> finished,
                                                   std::function<void()> interrupted) override;

  // Lock held: the record streams that hear about their source's removal and changes, and
  // the clip players, which keep the connection from being replaced.
  void add_stream(PulseRecordStream*);
  void remove_stream(PulseRecordStream*);
  void add_player();
  void remove_player();
  // A source was removed or changed.
  void source_event(std::uint32_t index);

 private:
  // Connects on first use.
  bool connect();
  frames::Result<std::vector<CaptureInput>> sources(bool monitors);
  void disconnect();

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::vector<PulseRecordStream*> streams_;  // guarded by the main loop's lock
  int players_ = 0;                          // guarded by the main loop's lock
};

}  // namespace speech::capture
