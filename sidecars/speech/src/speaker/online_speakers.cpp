/*
 * Assigns speakers to live audio as it arrives. Appended samples wait until process or finish
 * passes them to hear, chunk by chunk and in order; hear detects speech over the chunk plus
 * earlier audio and, when there is enough, embeds that window for assign. Assign updates the
 * speakers and the similarities from which hear builds its result. History, centroids and
 * similarities carry over between chunks, so the order of chunks affects the outcome.
 */
#include "speaker/online_speakers.hpp"

#include <algorithm>
#include <cmath>

#include "speaker/speaker_activity.hpp"
#include "speaker/speaker_clustering.hpp"
#include "speaker/speaker_diarizer.hpp"

namespace speech::speaker::diarization {
namespace {

std::int64_t samples_in(double seconds) { return std::llround(seconds * recognition::kSpeechSampleRate); }

std::vector<float> unit_direction(std::span<const double> sum) {
  double squares = 0.0;
  for (double x : sum) squares += x * x;
  std::vector<float> out(sum.size(), 0.0F);
  // Written as a negation so that NaN is caught too; a zero or non-finite sum gives a zero vector
  // instead of a division by zero.
  if (!(squares > 0.0) || !std::isfinite(squares)) return out;
  const double scale = 1.0 / std::sqrt(squares);
  for (std::size_t i = 0; i < sum.size(); ++i) out[i] = float(sum[i] * scale);
  return out;
}

}  // namespace

// The preset is held by reference as well, so it must outlive this object; entries from
// find_diarizer_preset do.
OnlineSpeakers::OnlineSpeakers(const DiarizerPreset& preset, std::shared_ptr<recognition::VoiceActivity> voice_activity,
                               SpeakerEmbedder& embedder)
    : preset_(preset), voice_activity_(std::move(voice_activity)), embedder_(embedder) {}

void OnlineSpeakers::append(std::span<const float> samples) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
}

frames::Result<std::vector<recognition::SpeakerActivity>> OnlineSpeakers::process(std::stop_token cancel) {
  std::vector<recognition::SpeakerActivity> out;
  std::size_t heard = 0;
  for (; pending_.size() - heard >= kLiveChunkSamples; heard += kLiveChunkSamples) {
    if (cancel.stop_requested()) return frames::Failure::cancellation();
    out.push_back(TRY(hear(std::span(pending_).subspan(heard, kLiveChunkSamples), cancel)));
  }
  // Erased once after the loop, since each erase shifts all the samples that remain.
  pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(heard));
  return out;
}

frames::Result<std::vector<recognition::SpeakerActivity>> OnlineSpeakers::finish(std::stop_token cancel) {
  auto out = TRY(process(cancel));
  // The remainder is under one chunk, and hear fills the window with more history to make up for
  // it.
  if (!pending_.empty()) out.push_back(TRY(hear(pending_, cancel)));
  pending_.clear();
  return out;
}

frames::Result<recognition::SpeakerActivity> OnlineSpeakers::hear(std::span<const float> chunk,
                                                                  std::stop_token cancel) {
  const auto window_samples = std::size_t(samples_in(preset_.window_seconds));
  // Context from the audio before, whole evidence frames only, so the chunk's frames line up.
  std::size_t context = std::min(history_.size(), window_samples > chunk.size() ? window_samples - chunk.size() : 0);
  // With a 24,000-sample window and a 16,000-sample chunk, up to 8,000 samples of context are
  // wanted; the first chunk has none.
  context -= context % std::size_t(kSamplesPerActivityFrame);
  std::vector<float> window(history_.end() - std::ptrdiff_t(context), history_.end());
  window.insert(window.end(), chunk.begin(), chunk.end());

  const auto detected = TRY(voice_activity_->detect(window, cancel));
  const auto speech = speech_per_frame(detected, activity_frame_count(std::int64_t(window.size())));
  const bool long_enough = std::int64_t(window.size()) >= samples_in(preset_.min_window_seconds);
  // The share is measured over the whole window, context included, because that is what gets
  // embedded.
  if (long_enough && speech_share(speech, {0, std::int64_t(window.size())}) >= preset_.min_speech_share) {
    if (cancel.stop_requested()) return frames::Failure::cancellation();
    assign(TRY(embedder_.embed(window, cancel)));
  }

  // The window is moved from here, so nothing below may read it.
  history_ = std::move(window);
  if (history_.size() > window_samples)
    history_.erase(history_.begin(), history_.end() - std::ptrdiff_t(window_samples));

  // Drops the context's frames, which earlier results already covered: 8,000 samples are 50 frames
  // of 10 ms.
  const std::span<const float> own = std::span(speech).subspan(context / std::size_t(kSamplesPerActivityFrame));
  const SampleRange whole{0, std::int64_t(chunk.size())};
  const std::vector<std::vector<float>> rows{similarities_};
  // Until a first chunk has been embedded there are no speakers to share the speech among.
  if (similarities_.empty()) return speaker_activity({own, {}, {}, preset_.temperature});
  return speaker_activity({own, std::span(&whole, 1), rows, preset_.temperature});
}

void OnlineSpeakers::assign(std::span<const float> vector) {
  const std::vector<float> v = unit_direction(std::vector<double>(vector.begin(), vector.end()));
  std::size_t nearest = 0;
  float best = -INFINITY;
  for (std::size_t s = 0; s < centroids_.size(); ++s)
    if (const float similarity = cosine_similarity(v, centroids_[s]); similarity > best) {
      best = similarity;
      nearest = s;
    }
  // At a threshold of 0.65 the limit is a similarity of 0.35: a best of 0.30 opens a new speaker,
  // 0.40 joins the nearest.
  const bool apart = centroids_.empty() || double(best) < 1.0 - preset_.distance_threshold;
  const auto most = std::size_t(std::clamp(preset_.max_clusters, 1, kSpeakerSlots));
  // At the speaker limit nearest stays as found, so even a distant voice joins an existing
  // speaker.
  if (apart && centroids_.size() < most) {
    nearest = centroids_.size();
    sums_.emplace_back(v.size(), 0.0);
    centroids_.emplace_back();
  }
  // Taken only after the growth above, which may move the vectors and leave an earlier reference
  // dangling.
  auto& sum = sums_[nearest];
  sum.resize(std::max(sum.size(), v.size()), 0.0);
  for (std::size_t k = 0; k < v.size(); ++k) sum[k] += double(v[k]);
  centroids_[nearest] = unit_direction(sum);
  // Computed again after the centroid moved, so the list has one entry per speaker, a new one
  // included.
  similarities_.clear();
  for (const auto& c : centroids_) similarities_.push_back(cosine_similarity(v, c));
}

}  // namespace speech::speaker::diarization
