// What the shell needs to know of the recording side: whether a recording is open. The
// recording service registers an implementation in managed state; without one nothing records.
// Implementations are called from any thread.
#pragma once

namespace talvorin::app::startup {

enum class RecordingActivity { Idle, Recording, Paused, Finishing };

class RecordingProbe {
 public:
  virtual ~RecordingProbe() = default;
  virtual RecordingActivity activity() const = 0;
};

}  // namespace talvorin::app::startup
