// What the worker computes for a transcript with speakers of a buffer of `samples` 16 kHz samples,
// counted from its models' own graphs (speech::compute::graph_operations: nothing is computed) and
// the geometry the worker runs them in:
//   - the recogniser's encoder over each window the buffer is cut into (recognition_windows.hpp:
//     at most 30 s, 2 s shared with each neighbour; counted at the seams' places before they move
//     to quiet points, up to a second either way), and the decoder's graphs per step;
//   - the speaker network over every 1.5 s window of the diarizer's preset, hop 0.75 s (at most:
//     a window with too little speech is skipped);
//   - the voice-activity detector over every 512-sample window of the buffer, for the diarizer,
//     and again over the 2 s around each seam, where the recogniser looks for a pause.
// Not counted: the filterbanks and mel spectra (FFTs outside the graphs), the clustering, and the
// 4 s windows decoded again where a seam lost words (as many as the seams that did).
//
// Thread safety: each call loads its own copies of the models; calls may run together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "compute/graph_operations.hpp"

namespace talvorin::bench {

struct TranscriptOperations {
  // The recogniser's windows, each `window_samples` long and `encoder_frames` encoder frames.
  std::int64_t windows = 0, window_samples = 0, encoder_frames = 0;
  speech::compute::GraphOperations encoder;  // over all the windows
  // One decoding step's: the prediction network (one token) and the joint network (one frame).
  speech::compute::GraphOperations prediction_step, joint_step;
  std::int64_t speaker_windows = 0, speaker_window_samples = 0;
  speech::compute::GraphOperations speaker;  // over all its windows
  std::int64_t detector_windows = 0;
  speech::compute::GraphOperations detector;  // over all its windows
};

struct ModelFiles {
  std::filesystem::path recogniser, speaker, detector;
};

// The counts, or the failure of the first model that did not load or build.
std::variant<TranscriptOperations, std::string> count_transcript_operations(std::int64_t samples,
                                                                            const ModelFiles& files);

}  // namespace talvorin::bench
