#include "bench/support/transcript_operations.hpp"

#include <algorithm>
#include <vector>

#include "recognition/parakeet_recognizer.hpp"
#include "recognition/recognition_windows.hpp"
#include "speaker/diarizer_presets.hpp"
#include "speaker/silero_voice_activity.hpp"
#include "speaker/speaker_activity.hpp"
#include "speaker/speaker_model.hpp"

namespace talvorin::bench {
namespace {

constexpr std::int64_t kDetectorWindow = 512;
constexpr const char* kPreset = "vad-campp-ahc-v1";

std::int64_t windows_over(std::int64_t samples) { return (samples + kDetectorWindow - 1) / kDetectorWindow; }

}  // namespace

std::variant<TranscriptOperations, std::string> count_transcript_operations(std::int64_t samples,
                                                                            const ModelFiles& files) {
  namespace recognition = speech::recognition;
  namespace diarization = speech::speaker::diarization;
  TranscriptOperations ops;

  // Windows meet at the seams, each reaching half the overlap past its seams: all of one length.
  const std::vector<std::int64_t> seams = recognition::nominal_seams(samples);
  ops.windows = std::int64_t(seams.size()) + 1;
  ops.window_samples = seams.empty() ? samples : seams.front() + recognition::kOverlapSamples / 2;
  auto recogniser = recognition::parakeet_operations(files.recogniser, ops.window_samples);
  if (!recogniser) return "the recogniser: " + recogniser.error().message;
  ops.encoder = recogniser->encoder * double(ops.windows);
  ops.encoder_frames = recogniser->encoder_frames;
  ops.prediction_step = recogniser->prediction_step;
  ops.joint_step = recogniser->joint_step;

  const diarization::DiarizerPreset* preset = diarization::find_diarizer_preset(kPreset);
  if (preset == nullptr) return std::string("the diarizer's preset is gone");
  const auto to_samples = [](double seconds) { return std::int64_t(seconds * recognition::kSpeechSampleRate + 0.5); };
  const auto windows = diarization::embedding_windows(
      samples, {to_samples(preset->window_seconds), to_samples(preset->hop_seconds),
                to_samples(preset->min_window_seconds)});
  if (!windows.empty()) {
    auto model = speech::speaker::SpeakerModel::load(files.speaker, 1, 1);
    if (!model) return "the speaker model: " + model.error().message;
    ops.speaker_windows = std::int64_t(windows.size());
    ops.speaker_window_samples = windows.front().length;
    auto per_window = (*model)->operations(std::size_t(ops.speaker_window_samples));
    if (!per_window) return "the speaker model: " + per_window.error().message;
    ops.speaker = *per_window * double(ops.speaker_windows);
  }

  auto detector = speech::speaker::silero_window_operations(files.detector);
  if (!detector) return "the voice activity detector: " + detector.error().message;
  ops.detector_windows = windows_over(samples);
  for (const std::int64_t seam : seams)
    ops.detector_windows += windows_over(std::min(samples, seam + recognition::kSeamSearchSamples) -
                                         std::max<std::int64_t>(0, seam - recognition::kSeamSearchSamples));
  ops.detector = *detector * double(ops.detector_windows);
  return ops;
}

}  // namespace talvorin::bench
