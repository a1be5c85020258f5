#include "speaker_diarizer.hpp"

#include <algorithm>
#include <cmath>

#include "speaker_activity.hpp"
#include "online_speakers.hpp"
#include "speaker_clustering.hpp"
#include "speaker_model.hpp"

namespace speech::diarization {
namespace {

std::int64_t seconds_to_samples(double seconds) { return std::llround(seconds * kSpeechSampleRate); }

class CamppEmbedder final : public SpeakerEmbedder {
 public:
  explicit CamppEmbedder(std::unique_ptr<speaker::SpeakerModel> model) : model_(std::move(model)) {}
  Result<std::vector<float>> embed(std::span<const float> samples, std::stop_token cancel) override {
    return model_->embed(samples, std::move(cancel));
  }
  Result<std::vector<std::vector<float>>> embed_batch(std::span<const std::span<const float>> windows,
                                                      std::stop_token cancel) override {
    return model_->embed_batch(windows, std::move(cancel));
  }
  // A few graphs per thread and call: the threads seldom wait for each other, and progress still
  // moves every few seconds.
  std::size_t batch_size() const override { return 4 * speaker::kEmbeddingBatch * std::size_t(model_->threads()); }

 private:
  std::unique_ptr<speaker::SpeakerModel> model_;
};

// A name that stays inside the folder: no separators, not "." or "..".
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// An even subsample of at most `most` indexes, keeping the first.
std::vector<std::size_t> clustered_subset(std::size_t n, std::size_t most) {
  std::vector<std::size_t> out;
  const std::size_t step = most == 0 || n <= most ? 1 : (n + most - 1) / most;
  for (std::size_t i = 0; i < n; i += step) out.push_back(i);
  return out;
}

}  // namespace

Result<std::vector<std::vector<float>>> SpeakerEmbedder::embed_batch(std::span<const std::span<const float>> windows,
                                                                     std::stop_token cancel) {
  std::vector<std::vector<float>> out;
  out.reserve(windows.size());
  for (const auto& w : windows) out.push_back(TRY(embed(w, cancel)));
  return out;
}

SpeakerDiarizer::SpeakerDiarizer(const DiarizerPreset& preset, std::shared_ptr<VoiceActivity> voice_activity,
                                 std::unique_ptr<SpeakerEmbedder> embedder)
    : preset_(preset), voice_activity_(std::move(voice_activity)), embedder_(std::move(embedder)) {}

Result<SpeakerActivity> SpeakerDiarizer::activity(std::span<const float> samples, const FractionSink& progress,
                                                  std::stop_token cancel) {
  if (cancel.stop_requested()) return Failure::cancellation();
  const auto n = std::int64_t(samples.size());
  const auto detected = TRY(voice_activity_->detect(samples, cancel));
  const auto speech = speech_per_frame(detected, activity_frame_count(n));

  std::vector<SampleRange> windows;
  for (const auto& w :
       embedding_windows(n, {seconds_to_samples(preset_.window_seconds), seconds_to_samples(preset_.hop_seconds),
                             seconds_to_samples(preset_.min_window_seconds)}))
    if (speech_share(speech, w) >= preset_.min_speech_share) windows.push_back(w);

  std::vector<std::vector<float>> vectors;
  vectors.reserve(windows.size());
  const std::size_t batch = std::max<std::size_t>(1, embedder_->batch_size());
  std::vector<std::span<const float>> spans;
  for (std::size_t first = 0; first < windows.size(); first += batch) {
    if (cancel.stop_requested()) return Failure::cancellation();
    spans.clear();
    for (std::size_t i = first; i < std::min(windows.size(), first + batch); ++i)
      spans.push_back(samples.subspan(std::size_t(windows[i].start), std::size_t(windows[i].length)));
    auto embedded = TRY(embedder_->embed_batch(spans, cancel));
    if (embedded.size() != spans.size()) return Failure::runtime("the speaker model skipped a window");
    for (auto& v : embedded) vectors.push_back(std::move(v));
    if (progress) progress(double(vectors.size()) / double(windows.size() + 1));
  }

  const auto subset = clustered_subset(vectors.size(), preset_.max_clustered_windows);
  std::vector<std::vector<float>> clustered;
  for (std::size_t i : subset) clustered.push_back(vectors[i]);
  const auto labels = cluster_speakers(clustered, {preset_.distance_threshold, preset_.max_clusters});
  const int clusters = labels.empty() ? 0 : *std::ranges::max_element(labels) + 1;
  const auto centroids = cluster_centroids(clustered, labels, clusters);

  std::vector<std::vector<float>> similarities;
  similarities.reserve(vectors.size());
  for (const auto& v : vectors) {
    std::vector<float> row;
    for (const auto& c : centroids) row.push_back(cosine_similarity(v, c));
    similarities.push_back(std::move(row));
  }
  auto result = speaker_activity({speech, windows, similarities, preset_.temperature});
  if (progress) progress(1.0);
  return result;
}

std::unique_ptr<SpeakerStream> SpeakerDiarizer::stream() {
  return std::make_unique<OnlineSpeakers>(preset_, voice_activity_, *embedder_);
}

Result<std::unique_ptr<SpeakerEmbedder>> load_speaker_embedder(const std::filesystem::path& file, int threads) {
  auto model = TRY(speaker::SpeakerModel::load(file, threads));
  return std::unique_ptr<SpeakerEmbedder>(std::make_unique<CamppEmbedder>(std::move(model)));
}

Result<std::unique_ptr<Diarizer>> load_diarizer(const DiarizerLocation& location,
                                                std::shared_ptr<VoiceActivity> voice_activity, int threads) {
  const DiarizerPreset* preset = find_diarizer_preset(location.preset);
  if (!preset) return Failure::worker(std::string(kUnsupportedPreset));
  if (!plain_file_name(location.component))
    return Failure::runtime("the speaker model's file name is not a file in the model folder");
  auto embedder = TRY(load_speaker_embedder(std::filesystem::path(location.dir) / location.component, threads));
  return std::unique_ptr<Diarizer>(
      std::make_unique<SpeakerDiarizer>(*preset, std::move(voice_activity), std::move(embedder)));
}

std::function<Result<std::unique_ptr<Diarizer>>(const WireModelPaths&)> diarizer_loader(
    VoiceActivityLoader voice_activity, int threads) {
  return [voice_activity = std::move(voice_activity),
          threads](const WireModelPaths& paths) -> Result<std::unique_ptr<Diarizer>> {
    if (!find_diarizer_preset(paths.diarizer_preset)) return Failure::worker(std::string(kUnsupportedPreset));
    if (!voice_activity) return Failure::worker("Voice activity detection is not available in this build.");
    auto detector = TRY(voice_activity(paths));
    return load_diarizer({paths.diarizer_dir, paths.diarizer_component, paths.diarizer_preset}, std::move(detector),
                         threads);
  };
}

}  // namespace speech::diarization
