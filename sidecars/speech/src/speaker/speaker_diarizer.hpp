// The diarizer: voice activity over the whole buffer, a speaker vector for each window with
// enough speech, average-linkage clustering of the vectors into at most 8 speakers, and per
// 10 ms frame the speech probability shared among the speakers by each window's similarity to
// them. Live, the same vectors are assigned online chunk by chunk. Also the loaders that build it from the installed
// speaker model.
//
// Over a whole recording the detector runs on a thread of its own and tells its speech block by
// block, while the windows of the speech it has finished are embedded: the same windows, order and
// batches as after a whole pass.
//
// Thread safety: a diarizer is used by one thread at a time (the seam's rule), and its detector is
// not used elsewhere while `activity` runs; the loaders are safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "recognition/recognition_seams.hpp"
#include "speaker/diarizer_presets.hpp"

namespace speech::speaker::diarization {

// A voice vector of one window of 16 kHz samples.
class SpeakerEmbedder {
 public:
  virtual ~SpeakerEmbedder() = default;
  virtual frames::Result<std::vector<float>> embed(std::span<const float> samples, std::stop_token cancel) = 0;
  // The vectors of several windows in order, each what `embed` gives it; an engine that computes
  // windows together overrides this. The first failure.
  virtual frames::Result<std::vector<std::vector<float>>> embed_batch(std::span<const std::span<const float>> windows,
                                                                      std::stop_token cancel);
  // Windows handed to `embed_batch` at a time: progress and cancellation are checked between them.
  virtual std::size_t batch_size() const { return 1; }
};

class SpeakerDiarizer final : public recognition::Diarizer {
 public:
  SpeakerDiarizer(const DiarizerPreset& preset, std::shared_ptr<recognition::VoiceActivity> voice_activity,
                  std::unique_ptr<SpeakerEmbedder> embedder);
  frames::Result<recognition::SpeakerActivity> activity(std::span<const float> samples,
                                                        const recognition::FractionSink& progress,
                                                        std::stop_token cancel) override;
  void reset() override {}
  // Online assignment on one-second chunks (see online_speakers.hpp).
  std::unique_ptr<recognition::SpeakerStream> stream() override;

 private:
  const DiarizerPreset& preset_;
  std::shared_ptr<recognition::VoiceActivity> voice_activity_;
  std::unique_ptr<SpeakerEmbedder> embedder_;
};

inline constexpr std::string_view kUnsupportedPreset = "The speaker diarization configuration is not supported.";

// The CAM++ model in `file` behind the embedder seam; a runtime failure naming the defect. A lone
// window runs on `threads` together; batches run on `lanes` (0: as many as `threads`) graphs side
// by side, one thread each.
frames::Result<std::unique_ptr<SpeakerEmbedder>> load_speaker_embedder(const std::filesystem::path& file, int threads,
                                                                       int lanes = 0);

struct DiarizerLocation {
  std::string dir;
  std::string component;  // the speaker model's file name inside `dir`
  std::string preset;
};

// "The speaker diarization configuration is not supported." for an unknown preset (before
// anything is read); a runtime failure when the component is not a plain file name or the model
// does not load.
frames::Result<std::unique_ptr<recognition::Diarizer>> load_diarizer(
    const DiarizerLocation& location, std::shared_ptr<recognition::VoiceActivity> voice_activity, int threads,
    int lanes = 0);

using VoiceActivityLoader =
    std::function<frames::Result<std::shared_ptr<recognition::VoiceActivity>>(const frames::ModelPaths&)>;

// The engine holder's diarizer loader: the preset checked first, then voice activity from
// `voice_activity`, then the speaker model from the paths' diarizer folder and component.
std::function<frames::Result<std::unique_ptr<recognition::Diarizer>>(const frames::ModelPaths&)> diarizer_loader(
    VoiceActivityLoader voice_activity, int threads, int lanes = 0);

}  // namespace speech::speaker::diarization
