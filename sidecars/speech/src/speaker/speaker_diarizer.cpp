/*
 * Works out who speaks when in a recording, and loads the parts needed for it. In activity, a
 * detecting thread passes speech probabilities through DetectedSoFar to the calling thread, where
 * SpeechWindows picks the windows with enough speech and embed_next turns them into vectors. Once
 * detection has ended and the last window is embedded, the vectors are clustered, and each is
 * scored against the cluster centroids to share the speech among speakers. The loaders check the
 * preset before they load a model.
 */
#include "speaker/speaker_diarizer.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "speaker/online_speakers.hpp"
#include "speaker/speaker_activity.hpp"
#include "speaker/speaker_clustering.hpp"
#include "speaker/speaker_model.hpp"

namespace speech::speaker::diarization {
namespace {

// Rounds to the nearest sample, because a decimal fraction of a second may be stored slightly low
// and truncation would then lose a sample.
std::int64_t seconds_to_samples(double seconds) { return std::llround(seconds * recognition::kSpeechSampleRate); }

class CamppEmbedder final : public SpeakerEmbedder {
 public:
  explicit CamppEmbedder(std::unique_ptr<speaker::SpeakerModel> model) : model_(std::move(model)) {}
  frames::Result<std::vector<float>> embed(std::span<const float> samples, std::stop_token cancel) override {
    return model_->embed(samples, std::move(cancel));
  }
  frames::Result<std::vector<std::vector<float>>> embed_batch(std::span<const std::span<const float>> windows,
                                                              std::stop_token cancel) override {
    return model_->embed_batch(windows, std::move(cancel));
  }
  // A few graphs per thread and call: the threads seldom wait for each other, and progress still
  // moves every few seconds.
  std::size_t batch_size() const override { return 4 * speaker::kEmbeddingBatch * std::size_t(model_->lanes()); }

 private:
  std::unique_ptr<speaker::SpeakerModel> model_;
};

// A name that stays inside the folder: no separators, not "." or "..".
bool plain_file_name(std::string_view name) {
  // A slash could make the path join leave the folder or replace it altogether, and an embedded
  // NUL would end the name early wherever it is passed on as a C string.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// An even subsample of at most `most` indexes, keeping the first.
std::vector<std::size_t> clustered_subset(std::size_t n, std::size_t most) {
  std::vector<std::size_t> out;
  // The step is rounded up so that the limit holds: 10 vectors with a limit of 4 give step 3 and
  // the indexes 0, 3, 6 and 9. A limit of 0 means no limit.
  const std::size_t step = most == 0 || n <= most ? 1 : (n + most - 1) / most;
  for (std::size_t i = 0; i < n; i += step) out.push_back(i);
  return out;
}

// What the detecting thread has told the embedding loop: the probabilities so far, then how
// the detection ended.
class DetectedSoFar {
 public:
  // The speech reference points at seen_, which the next wait_for_more changes, so a Told is good
  // only until then. The detecting thread does not touch seen_, which lets the loop read it
  // without the lock.
  struct Told {
    const recognition::SpeechProbabilities& speech;  // the loop's own copy, brought up to date
    bool finished = false;
    frames::Status outcome = frames::ok();
  };

  // On the detecting thread.
  void tell(const recognition::SpeechProbabilities& so_far) {
    {
      const std::scoped_lock hold(lock_);
      // Each report holds the values from the start, so only the tail is new: with 300 known and
      // 500 reported, 200 are appended. A report shorter than what is known appends nothing.
      const auto known = std::min(told_.values.size(), so_far.values.size());
      told_.values.insert(told_.values.end(), so_far.values.begin() + std::ptrdiff_t(known), so_far.values.end());
      told_.frame_seconds = so_far.frame_seconds;
    }
    changed_.notify_all();
  }
  // A successful result replaces everything told so far, while a failure leaves those values and
  // sets the outcome. finished_ changes under the same lock, so the waiting loop cannot see the
  // end without its outcome.
  void finish(frames::Result<recognition::SpeechProbabilities> result) {
    {
      const std::scoped_lock hold(lock_);
      if (result)
        told_ = std::move(*result);
      else
        outcome_ = result.error();
      finished_ = true;
    }
    changed_.notify_all();
  }

  // Waits until there is more than the loop has seen or the detection has ended; none when
  // `cancel` fires first.
  std::optional<Told> wait_for_more(std::stop_token cancel) {
    std::unique_lock hold(lock_);
    // The wait gives false only if cancel fired while there was nothing new. When values are ready
    // they are returned even after a cancel, so the caller has to check the token itself before
    // embedding.
    if (!changed_.wait(hold, cancel, [&] { return finished_ || told_.values.size() > seen_.values.size(); }))
      return std::nullopt;
    if (told_.values.size() < seen_.values.size()) seen_.values.clear();  // a detector that took values back
    seen_.values.insert(seen_.values.end(), told_.values.begin() + std::ptrdiff_t(seen_.values.size()),
                        told_.values.end());
    seen_.frame_seconds = told_.frame_seconds;
    return Told{seen_, finished_, outcome_};
  }

 private:
  // Guards told_, finished_ and outcome_, which both threads use.
  std::mutex lock_;
  std::condition_variable_any changed_;
  recognition::SpeechProbabilities told_;
  bool finished_ = false;
  frames::Status outcome_ = frames::ok();
  recognition::SpeechProbabilities seen_;  // the loop's side, touched only by it
};

// The windows worth a vector, chosen in order as the speech under them becomes final.
struct SpeechWindows {
  SpeechWindows(std::vector<SampleRange> candidates, std::int64_t frames, float min_share)
      : candidates(std::move(candidates)), speech(std::size_t(frames), 0.0F), min_share(min_share) {}

  // Takes in the frames that have become final since the last call, then judges the candidates
  // they cover. Before the end, settled_frames says how far the values can be relied on; once
  // finished, all frames count as final.
  void hear(const recognition::SpeechProbabilities& so_far, bool finished) {
    const auto frames = std::int64_t(speech.size());
    const std::int64_t now = finished ? frames : settled_frames(so_far, frames);
    if (now > settled)
      speech_per_frame(so_far, settled, std::span(speech).subspan(std::size_t(settled), std::size_t(now - settled)));
    // Never moves back, so evidence already used for a decision is not computed again.
    settled = std::max(settled, now);
    for (; decided < candidates.size(); ++decided) {
      const SampleRange w = candidates[decided];
      // Stops at the first candidate that reaches past the final frames, and leaves it and its
      // successors for a later call. If 250 frames are settled and the next window needs 300,
      // nothing after it is judged either, which keeps the windows in order.
      if (activity_frame_count(w.start + w.length) > settled) break;
      if (speech_share(speech, w) >= min_share) windows.push_back(w);
    }
  }

  // The share of the candidates dealt with: turned down, or embedded.
  double done_share(std::size_t embedded) const {
    // Chosen windows still waiting for a vector are taken off the decided ones. With 9 candidates,
    // 6 decided, 4 chosen and 3 embedded, this is (6 - 1) / 10 = 0.5. The extra 1 in the divisor
    // keeps the share below 1 until activity reports the end, and avoids a division by zero.
    return double(decided - (windows.size() - embedded)) / double(candidates.size() + 1);
  }

  std::vector<SampleRange> candidates;
  std::vector<float> speech;  // per evidence frame, final up to `settled`
  float min_share;
  std::int64_t settled = 0;
  std::size_t decided = 0;
  std::vector<SampleRange> windows;
};

// Embeds the next batch of `windows` after those `vectors` holds.
frames::Status embed_next(std::span<const float> samples, std::span<const SampleRange> windows, std::size_t batch,
                          std::vector<std::vector<float>>& vectors, SpeakerEmbedder& embedder, std::stop_token cancel) {
  std::vector<std::span<const float>> spans;
  // Starts at the first window without a vector, so vectors[i] always belongs to windows[i]. The
  // last batch may be shorter.
  for (std::size_t i = vectors.size(); i < std::min(windows.size(), vectors.size() + batch); ++i)
    spans.push_back(samples.subspan(std::size_t(windows[i].start), std::size_t(windows[i].length)));
  auto embedded = TRY(embedder.embed_batch(spans, std::move(cancel)));
  // A missing or extra vector would shift the pairing of all later windows, so the whole batch is
  // refused before anything is appended.
  if (embedded.size() != spans.size()) return frames::Failure::runtime("the speaker model skipped a window");
  for (auto& v : embedded) vectors.push_back(std::move(v));
  return frames::ok();
}

}  // namespace

// Runs the windows one after another through embed. The first failure ends the call and drops the
// vectors already made.
frames::Result<std::vector<std::vector<float>>> SpeakerEmbedder::embed_batch(
    std::span<const std::span<const float>> windows, std::stop_token cancel) {
  std::vector<std::vector<float>> out;
  out.reserve(windows.size());
  for (const auto& w : windows) out.push_back(TRY(embed(w, cancel)));
  return out;
}

// The preset is kept by reference and must outlive the diarizer.
SpeakerDiarizer::SpeakerDiarizer(const DiarizerPreset& preset,
                                 std::shared_ptr<recognition::VoiceActivity> voice_activity,
                                 std::unique_ptr<SpeakerEmbedder> embedder)
    : preset_(preset), voice_activity_(std::move(voice_activity)), embedder_(std::move(embedder)) {}

frames::Result<recognition::SpeakerActivity> SpeakerDiarizer::activity(std::span<const float> samples,
                                                                       const recognition::FractionSink& progress,
                                                                       std::stop_token cancel) {
  if (cancel.stop_requested()) return frames::Failure::cancellation();
  const auto n = std::int64_t(samples.size());
  const WindowLayout layout{seconds_to_samples(preset_.window_seconds), seconds_to_samples(preset_.hop_seconds),
                            seconds_to_samples(preset_.min_window_seconds)};
  SpeechWindows chosen(embedding_windows(n, layout), activity_frame_count(n), preset_.min_speech_share);

  // The detector runs on a thread of its own, block by block, while the windows of the speech it
  // has finished are embedded: in the same order and the same batches as after a whole pass.
  DetectedSoFar detected;
  // Declared after detected and chosen, so on an early return the thread is stopped and joined
  // while everything its callbacks refer to still exists.
  std::jthread detecting([&](std::stop_token stop) {
    detected.finish(voice_activity_->detect_in_blocks(
        samples, std::move(stop), [&](const recognition::SpeechProbabilities& so_far) { detected.tell(so_far); }));
  });
  // The detector listens to the thread's own stop token, so a cancel from the caller has to be
  // passed on. Being declared last, this callback is gone before the thread object it uses.
  const std::stop_callback forward(cancel, [&] { detecting.request_stop(); });

  std::vector<std::vector<float>> vectors;
  // At least 1, because a batch of 0 would keep the loop below running without embedding anything.
  const std::size_t batch = std::max<std::size_t>(1, embedder_->batch_size());
  for (bool finished = false; !finished;) {
    const auto told = detected.wait_for_more(cancel);
    if (!told) return frames::Failure::cancellation();
    if (told->finished) TRY(told->outcome);
    finished = told->finished;
    chosen.hear(told->speech, finished);
    // While detection runs only full batches are embedded, and the remainder waits for the end: 11
    // windows with a batch of 8 always go as 8 and 3, however the detector's blocks happen to
    // arrive.
    while (chosen.windows.size() - vectors.size() >= (finished ? 1 : batch)) {
      if (cancel.stop_requested()) return frames::Failure::cancellation();
      TRY(embed_next(samples, chosen.windows, batch, vectors, *embedder_, cancel));
      if (progress) progress(chosen.done_share(vectors.size()));
    }
  }
  const auto& windows = chosen.windows;
  const auto& speech = chosen.speech;

  // Clustering takes quadratic time and memory, so a long recording is clustered on an even
  // subset. The vectors left out still count, since every vector is compared with the centroids
  // further down.
  const auto subset = clustered_subset(vectors.size(), preset_.max_clustered_windows);
  std::vector<std::vector<float>> clustered;
  for (std::size_t i : subset) clustered.push_back(vectors[i]);
  const auto labels = cluster_speakers(clustered, {preset_.distance_threshold, preset_.max_clusters});
  // Labels run from 0 without gaps, so the largest plus one is their number. Without any speech
  // window there are no labels, no centroids and no similarity rows.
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

// The embedder remains owned here, so a stream that uses it must not outlive this diarizer.
std::unique_ptr<recognition::SpeakerStream> SpeakerDiarizer::stream() {
  return std::make_unique<OnlineSpeakers>(preset_, voice_activity_, *embedder_);
}

frames::Result<std::unique_ptr<SpeakerEmbedder>> load_speaker_embedder(const std::filesystem::path& file, int threads,
                                                                       int lanes) {
  auto model = TRY(speaker::SpeakerModel::load(file, threads, lanes));
  return std::unique_ptr<SpeakerEmbedder>(std::make_unique<CamppEmbedder>(std::move(model)));
}

frames::Result<std::unique_ptr<recognition::Diarizer>> load_diarizer(
    const DiarizerLocation& location, std::shared_ptr<recognition::VoiceActivity> voice_activity, int threads,
    int lanes) {
  const DiarizerPreset* preset = find_diarizer_preset(location.preset);
  if (!preset) return frames::Failure::worker(std::string(kUnsupportedPreset));
  if (!plain_file_name(location.component))
    return frames::Failure::runtime("the speaker model's file name is not a file in the model folder");
  auto embedder = TRY(load_speaker_embedder(std::filesystem::path(location.dir) / location.component, threads, lanes));
  return std::unique_ptr<recognition::Diarizer>(
      std::make_unique<SpeakerDiarizer>(*preset, std::move(voice_activity), std::move(embedder)));
}

std::function<frames::Result<std::unique_ptr<recognition::Diarizer>>(const frames::ModelPaths&)> diarizer_loader(
    VoiceActivityLoader voice_activity, int threads, int lanes) {
  return [voice_activity = std::move(voice_activity), threads,
          lanes](const frames::ModelPaths& paths) -> frames::Result<std::unique_ptr<recognition::Diarizer>> {
    // load_diarizer checks the preset too, but only after the detector would have been loaded.
    // Checking here reports an unknown preset before that work.
    if (!find_diarizer_preset(paths.diarizer_preset)) return frames::Failure::worker(std::string(kUnsupportedPreset));
    // Calling an empty std::function would throw, so a missing loader becomes an ordinary failure.
    if (!voice_activity) return frames::Failure::worker("Voice activity detection is not available in this build.");
    auto detector = TRY(voice_activity(paths));
    return load_diarizer({paths.diarizer_dir, paths.diarizer_component, paths.diarizer_preset}, std::move(detector),
                         threads, lanes);
  };
}

}  // namespace speech::speaker::diarization
