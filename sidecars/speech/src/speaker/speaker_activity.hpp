// The diarizer's arithmetic between the models and the evidence: where the speaker vectors are
// taken, voice activity brought to the 10 ms evidence frames, each frame's soft assignment to the
// speaker clusters, and the segmentation of that activity into speaker turns. Pure functions;
// safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "recognition/recognition_seams.hpp"

namespace speech::speaker::diarization {

inline constexpr int kSpeakerSlots = 8;
// The evidence's frame length as the desktop checks it: the single-precision 0.01 widened.
inline constexpr double kActivityFrameSeconds = double(0.01F);
inline constexpr std::int64_t kSamplesPerActivityFrame = 160;

struct SampleRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool operator==(const SampleRange&) const = default;
};

struct WindowLayout {
  std::int64_t window_samples = 0;
  std::int64_t hop_samples = 0;
  std::int64_t min_samples = 0;  // a shorter clip gets no window at all
};

// Windows of `window_samples` every `hop_samples`, the last one moved back to end at the clip's
// end so no tail goes unheard; a clip shorter than one window is one window of its own length.
std::vector<SampleRange> embedding_windows(std::int64_t samples, const WindowLayout& layout);

// Evidence frames covering `samples` samples: every started 10 ms.
std::int64_t activity_frame_count(std::int64_t samples);

// The speech probability of each evidence frame: the detector frame under the frame's centre
// (the last one past its end, 0 when the detector gave none), clamped to 0 to 1.
std::vector<float> speech_per_frame(const recognition::SpeechProbabilities& speech, std::int64_t frames);
// The same for the evidence frames from `first` on, one per value of `out`.
void speech_per_frame(const recognition::SpeechProbabilities& speech, std::int64_t first, std::span<float> out);

// How many leading evidence frames `speech_per_frame` already gives their final value when the
// detector has told only `so_far`, a prefix of its probabilities: those whose detector frame is
// among them.
std::int64_t settled_frames(const recognition::SpeechProbabilities& so_far, std::int64_t frames);

// The mean speech probability of the evidence frames a sample range covers.
float speech_share(std::span<const float> per_frame, SampleRange range);

struct ActivityInputs {
  std::span<const float> speech;                     // per evidence frame
  std::span<const SampleRange> windows;              // embedded windows, by start
  std::span<const std::vector<float>> similarities;  // per window: cosine to each cluster, ≤ slots values
  double temperature = 0.1;
};

// Per frame and slot: speech × softmax(similarity / temperature) over the clusters of the window
// whose centre is nearest the frame's; slots past the clusters stay 0. With no windows the whole
// activity is the one speaker in slot 0.
recognition::SpeakerActivity speaker_activity(const ActivityInputs& inputs);

struct SpeakerTurn {
  int channel = 0;
  float start = 0;
  float end = 0;
  bool operator==(const SpeakerTurn&) const = default;
};

struct TurnParameters {
  float threshold = 0.5F;
  float frame_seconds = 0.01F;
  float min_turn_seconds = 0.2F;
};

// Runs of frames where a slot's activity is above the threshold, at least the minimum length
// long, ordered by start and then slot.
std::vector<SpeakerTurn> speaker_turns(const recognition::SpeakerActivity& activity,
                                       const TurnParameters& parameters = {});

}  // namespace speech::speaker::diarization
