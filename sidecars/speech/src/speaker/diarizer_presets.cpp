/*
 * Holds the fixed table of diarizer presets and finds one by its exact name.
 */
#include "speaker/diarizer_presets.hpp"

#include <array>

namespace speech::speaker::diarization {
namespace {

constexpr std::array kPresets{
    DiarizerPreset{.name = "vad-campp-ahc-v1",
                   .model_file = "campplus.gguf",
                   .window_seconds = 1.5,
                   .hop_seconds = 0.75,
                   .min_window_seconds = 0.5,
                   .min_speech_share = 0.5F,
                   .distance_threshold = 0.65,
                   .max_clusters = 8,
                   .temperature = 0.1,
                   .max_clustered_windows = 2'000},
};

}  // namespace

// The pointer leads into a constant table, so it stays valid for the whole run and callers may
// keep it; an unknown name gives null.
const DiarizerPreset* find_diarizer_preset(std::string_view name) {
  for (const auto& preset : kPresets)
    if (preset.name == name) return &preset;
  return nullptr;
}

}  // namespace speech::speaker::diarization
