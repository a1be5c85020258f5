// The diarizer's named configurations. A preset fixes the speaker-vector windows, the clustering
// and the soft assignment; the speaker model's file name it carries is replaced by the one the
// request names. Immutable tables; safe from any thread.
#pragma once

#include <string_view>

namespace speech::speaker::diarization {

struct DiarizerPreset {
  std::string_view name;
  std::string_view model_file;
  double window_seconds = 0;
  double hop_seconds = 0;
  double min_window_seconds = 0;  // a shorter clip is one speaker, unheard by the speaker model
  float min_speech_share = 0;     // windows with less speech are not embedded
  double distance_threshold = 0;  // average-linkage cosine distance at which clusters stay apart
  int max_clusters = 0;
  double temperature = 0;                 // of the softmax over cosine similarities
  std::size_t max_clustered_windows = 0;  // longer recordings cluster an even subsample
};

// "vad-campp-ahc-v1": CAM++ vectors of 1.5 s windows every 0.75 s where at least half the window
// is speech; average linkage stops at a cosine distance of 0.65 (a mean similarity below 0.35
// between clusters, where 1.5 s CAM++ vectors of one voice sit well above and of two voices
// well below) and at most 8 speakers; a softmax at temperature 0.1 turns a similarity gap of 0.3
// into a 20-to-1 share.
const DiarizerPreset* find_diarizer_preset(std::string_view name);

}  // namespace speech::speaker::diarization
