// Who speaks when, as the diarizer saw a recording: per-frame activity of each speaker slot
// and the turns segmented from it, and the per-word speaker probabilities taken from it.
// Plain values and pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "frames/result.hpp"
#include "recognition/word_timing.hpp"

namespace speech::speaker {

inline constexpr int kSpeakerSlots = 8;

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

// The words with the mean activity of each slot over the frames each spans; checks the evidence
// first, so either every word is annotated or the call fails.
frames::Result<std::vector<recognition::WireWord>> annotate(const SpeakerEvidence&,
                                                            std::vector<recognition::WireWord> words);

// The turn as the protocol's record, written by its table.
talvorin::protocol::SpeakerTurn record_of(const WireTurn&);
nlohmann::ordered_json encode(const WireTurn&);

}  // namespace speech::speaker
