// Who speaks when, as the diarizer saw a recording: per-frame activity of each speaker slot
// and the turns segmented from it. Plain values.
#pragma once

#include <cstdint>
#include <vector>

namespace speech {

struct WireTurn {
  std::int64_t channel = 0;
  double start = 0;
  double end = 0;
  bool operator==(const WireTurn&) const = default;
};

// Speaker activity frame by frame: slot s of frame f is probabilities[f * speaker_count + s].
struct SpeakerEvidence {
  std::vector<float> probabilities;
  std::int64_t frame_count = 0;
  double frame_seconds = 0;
  std::int64_t speaker_count = 0;
  std::int64_t sample_count = 0;  // 16 kHz samples covered
  std::vector<WireTurn> turns;
};

}  // namespace speech
