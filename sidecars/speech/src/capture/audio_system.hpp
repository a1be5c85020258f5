// The capture worker's view of the machine's audio: inputs, record streams, clip playback,
// the default output's mute state and sleep prevention. The Linux implementations speak to the
// sound server (PulseAudio's client API, which PipeWire also serves) and to logind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "frames/result.hpp"

namespace speech::capture {

struct CaptureInput {
  std::string id;
  std::string name;
  bool is_default = false;
  // The device's own format, used to open its record stream; not sent.
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
};

// Called on the audio thread with interleaved float frames; must not block or allocate.
using AudioTap = std::function<void(const float* interleaved, std::uint32_t channels, std::uint32_t frames)>;

// A running record stream on one input.
class RecordStream {
 public:
  virtual ~RecordStream() = default;
  virtual std::uint32_t rate() const = 0;
  virtual std::uint32_t channels() const = 0;
  // Stops delivering audio; the stream stays open.
  virtual void pause() = 0;
  // Whether audio still flows (false once paused, failed or the device went away).
  virtual bool running() const = 0;
  // Opens the stream again on the same input, with the same tap and format, after the server
  // stopped it while the input stayed; fails with deviceUnavailable.
  virtual frames::Status restart() = 0;
};

// A clip playing on the default output.
class ClipPlayer {
 public:
  virtual ~ClipPlayer() = default;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // Source devices, monitors excluded, in the server's order; fails with deviceUnavailable.
  virtual frames::Result<std::vector<CaptureInput>> inputs() = 0;
  // The monitors of outputs alone: never recorded from, only named so that a machine whose only
  // sources are monitors can be told apart from one with no sound server at all.
  virtual frames::Result<std::vector<CaptureInput>> monitors() { return std::vector<CaptureInput>{}; }
  // Opens a float32 record stream at the input's rate and channel count. The tap receives
  // buffers of at most `max_tap_frames` frames. `changed` runs on another thread when the
  // stream fails or the device changes or goes away; never after the stream has been destroyed.
  virtual frames::Result<std::unique_ptr<RecordStream>> record(const CaptureInput& input, std::uint32_t max_tap_frames,
                                                               AudioTap tap, std::function<void()> changed) = 0;
  // The system microphone mode: never voice isolation here.
  virtual bool voice_isolation() { return false; }

  // Whether the output a clip would play on is muted or at volume 0 (false when unknown).
  virtual bool output_is_silent() = 0;
  // Plays 16 kHz mono float samples once on the default output. `finished` runs on another
  // thread after the last sample has played; `interrupted` when the output went away.
  virtual frames::Result<std::unique_ptr<ClipPlayer>> play(std::vector<float> samples, std::function<void()> finished,
                                                           std::function<void()> interrupted) = 0;
};

// Keeps the machine awake while it is held.
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // An identifier above 0 for release; fails when the system refuses.
  virtual frames::Result<std::uint32_t> acquire(const std::string& why) = 0;
  virtual void release(std::uint32_t) = 0;
};

}  // namespace speech::capture
