#include "speaker/speaker_activity.hpp"

#include <algorithm>
#include <cmath>

namespace speech::speaker::diarization {
namespace {

float unit_interval(float v) { return std::isfinite(v) ? std::clamp(v, 0.0F, 1.0F) : 0.0F; }

double centre(SampleRange r) { return double(r.start) + double(r.length) / 2.0; }

bool usable(const recognition::SpeechProbabilities& speech) {
  return !speech.values.empty() && speech.frame_seconds > 0.0 && std::isfinite(speech.frame_seconds);
}

// The detector frame under an evidence frame's centre, before clamping to the frames there are.
std::int64_t detector_frame(std::int64_t frame, double frame_seconds) {
  const double t = (double(frame) + 0.5) * double(kSamplesPerActivityFrame) / recognition::kSpeechSampleRate;
  return std::int64_t(std::floor(t / frame_seconds));
}

}  // namespace

std::vector<SampleRange> embedding_windows(std::int64_t samples, const WindowLayout& layout) {
  if (samples <= 0 || samples < layout.min_samples || layout.window_samples <= 0 || layout.hop_samples <= 0) return {};
  if (samples <= layout.window_samples) return {{0, samples}};
  std::vector<SampleRange> out;
  std::int64_t start = 0;
  for (; start + layout.window_samples <= samples; start += layout.hop_samples)
    out.push_back({start, layout.window_samples});
  if (out.back().start + layout.window_samples < samples)
    out.push_back({samples - layout.window_samples, layout.window_samples});
  return out;
}

std::int64_t activity_frame_count(std::int64_t samples) {
  return samples <= 0 ? 0 : (samples + kSamplesPerActivityFrame - 1) / kSamplesPerActivityFrame;
}

std::vector<float> speech_per_frame(const recognition::SpeechProbabilities& speech, std::int64_t frames) {
  std::vector<float> out(std::size_t(std::max<std::int64_t>(0, frames)), 0.0F);
  speech_per_frame(speech, 0, out);
  return out;
}

void speech_per_frame(const recognition::SpeechProbabilities& speech, std::int64_t first, std::span<float> out) {
  if (!usable(speech)) {
    std::ranges::fill(out, 0.0F);
    return;
  }
  const auto last = std::int64_t(speech.values.size()) - 1;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto at = std::clamp<std::int64_t>(detector_frame(first + std::int64_t(i), speech.frame_seconds), 0, last);
    out[i] = unit_interval(speech.values[std::size_t(at)]);
  }
}

std::int64_t settled_frames(const recognition::SpeechProbabilities& so_far, std::int64_t frames) {
  if (!usable(so_far)) return 0;
  const auto known = std::int64_t(so_far.values.size());
  // The detector frame grows with the evidence frame: the first one past the prefix ends it.
  std::int64_t low = 0, high = std::max<std::int64_t>(0, frames);
  while (low < high) {
    const std::int64_t mid = low + (high - low) / 2;
    if (detector_frame(mid, so_far.frame_seconds) < known)
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

float speech_share(std::span<const float> per_frame, SampleRange range) {
  const auto n = std::int64_t(per_frame.size());
  const std::int64_t first = std::clamp<std::int64_t>(range.start / kSamplesPerActivityFrame, 0, n);
  const std::int64_t end = std::clamp<std::int64_t>(activity_frame_count(range.start + range.length), first, n);
  if (end == first) return 0.0F;
  double sum = 0.0;
  for (std::int64_t f = first; f < end; ++f) sum += per_frame[std::size_t(f)];
  return float(sum / double(end - first));
}

recognition::SpeakerActivity speaker_activity(const ActivityInputs& in) {
  recognition::SpeakerActivity out;
  out.frame_count = std::int64_t(in.speech.size());
  out.slots = kSpeakerSlots;
  out.frame_seconds = kActivityFrameSeconds;
  out.probabilities.assign(in.speech.size() * kSpeakerSlots, 0.0F);
  const std::size_t windows = std::min(in.windows.size(), in.similarities.size());
  const double temperature = in.temperature > 0.0 ? in.temperature : 1.0;
  std::vector<double> weights;
  std::size_t nearest = 0;
  for (std::size_t f = 0; f < in.speech.size(); ++f) {
    float* row = out.probabilities.data() + f * kSpeakerSlots;
    const float speech = unit_interval(in.speech[f]);
    if (windows == 0) {
      row[0] = speech;
      continue;
    }
    const double t = (double(f) + 0.5) * double(kSamplesPerActivityFrame);
    while (nearest + 1 < windows &&
           std::fabs(centre(in.windows[nearest + 1]) - t) <= std::fabs(centre(in.windows[nearest]) - t))
      ++nearest;
    const auto& sim = in.similarities[nearest];
    const std::size_t k = std::min<std::size_t>(sim.size(), kSpeakerSlots);
    if (k == 0) continue;
    weights.assign(k, 0.0);
    double top = -INFINITY;
    for (std::size_t s = 0; s < k; ++s) top = std::max(top, double(sim[s]) / temperature);
    double total = 0.0;
    for (std::size_t s = 0; s < k; ++s) total += weights[s] = std::exp(double(sim[s]) / temperature - top);
    for (std::size_t s = 0; s < k; ++s) row[s] = unit_interval(float(double(speech) * weights[s] / total));
  }
  return out;
}

std::vector<SpeakerTurn> speaker_turns(const recognition::SpeakerActivity& activity, const TurnParameters& p) {
  std::vector<SpeakerTurn> turns;
  const std::int64_t frames = activity.frame_count;
  if (activity.slots <= 0 || std::int64_t(activity.probabilities.size()) < frames * activity.slots) return turns;
  const auto min_frames = std::int64_t(std::ceil(double(p.min_turn_seconds) / double(p.frame_seconds) - 1e-6));
  for (int s = 0; s < activity.slots; ++s) {
    std::int64_t open = -1;
    for (std::int64_t f = 0; f <= frames; ++f) {
      const bool active = f < frames && activity.probabilities[std::size_t(f * activity.slots + s)] > p.threshold;
      if (active && open < 0) open = f;
      if (!active && open >= 0) {
        if (f - open >= min_frames) turns.push_back({s, float(open) * p.frame_seconds, float(f) * p.frame_seconds});
        open = -1;
      }
    }
  }
  std::ranges::stable_sort(turns, [](const SpeakerTurn& a, const SpeakerTurn& b) {
    return a.start != b.start ? a.start < b.start : a.channel < b.channel;
  });
  return turns;
}

}  // namespace speech::speaker::diarization
