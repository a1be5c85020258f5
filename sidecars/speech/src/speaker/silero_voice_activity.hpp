// Voice activity from the Silero detector that whisper.cpp runs: one speech probability per
// 512-sample (32 ms) window over the whole buffer, computed in blocks so a cancellation is seen
// within a few seconds of audio. The detector's weights are a file in whisper.cpp's VAD format.
//
// Thread safety: a detector runs one buffer at a time (the seam's rule); `load` is safe from any
// thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "compute/graph_operations.hpp"
#include "recognition/recognition_seams.hpp"

namespace speech::speaker {

// The installed detector's file name.
inline constexpr std::string_view kVoiceActivityFile = "ggml-silero-v6.2.0.bin";

// A runtime failure when the file is not a regular file, is damaged or whisper.cpp does not load
// it. The detector runs on one thread: its graph for one 32 ms window is far too small to share,
// and waking more threads for each of them costs more than the work.
frames::Result<std::shared_ptr<recognition::VoiceActivity>> load_silero_voice_activity(
    const std::filesystem::path& file);

// What the detector computes for one 512-sample window, counted from the graph it builds for it
// (`compute/graph_operations.hpp`); nothing is computed. The same failures as the load.
frames::Result<compute::GraphOperations> silero_window_operations(const std::filesystem::path& file);

inline constexpr std::string_view kVoiceActivityMissing =
    "The voice activity model is not installed. Prepare speech processing and try again.";
inline constexpr std::string_view kVoiceActivityDamaged =
    "The voice activity model file is damaged or incomplete. Prepare speech processing again to replace it.";

// The detector of the installed model in `folder` (a request's `voiceActivityDir`): a Worker
// failure naming the fix when no folder is given or the file is not there
// (kVoiceActivityMissing), or when it does not load (kVoiceActivityDamaged; the reason goes to
// the log).
frames::Result<std::shared_ptr<recognition::VoiceActivity>> load_installed_voice_activity(const std::string& folder);

}  // namespace speech::speaker
