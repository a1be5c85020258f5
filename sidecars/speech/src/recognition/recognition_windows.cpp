/*
 * Cuts a long recording into overlapping windows and joins the tokens decoded from them into one
 * list in buffer time. `plan_windows` moves evenly spaced seams to quiet points; once the caller
 * has decoded the windows, `merge_windows` lets each keep the words that start on its side of the
 * cuts and reports seams where a word may have been lost. The tokens decoded again for such a seam
 * come back through `splice_repair`. Nothing is stored between calls, so the windows must be
 * passed in buffer order with the bounds they were decoded with.
 */
#include "recognition/recognition_windows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

namespace speech::recognition {
namespace {

constexpr double kForever = std::numeric_limits<double>::infinity();

// A token's times moved by `offset` seconds and kept inside the buffer.
TokenTiming shifted(TokenTiming token, double offset, double limit) {
  // The start is limited first because it is the lower bound of the clamp below, and std::clamp
  // needs its lower bound to be no greater than its upper one.
  token.start = std::min(token.start + offset, limit);
  token.end = std::clamp(token.end + offset, token.start, limit);
  return token;
}

// The start of the word each token belongs to: a token that starts a word, or the first token with
// text, anchors the word; continuations and tokens without text share the anchor before them.
std::vector<double> word_anchors(std::span<const TokenTiming> tokens) {
  std::vector<double> anchors;
  anchors.reserve(tokens.size());
  std::optional<double> anchor;
  for (const auto& token : tokens) {
    // The second condition covers a window that opens in the middle of a word: its first text has
    // no word mark, yet the continuations after it still need a common anchor.
    if (starts_word(token) || (!anchor && !token.text.empty())) anchor = token.start;
    anchors.push_back(anchor.value_or(token.start));
  }
  return anchors;
}

// Mean speech probability of the frames that overlap [begin, end) samples of the probed audio.
double mean_speech(const SpeechProbabilities& speech, std::int64_t begin, std::int64_t end) {
  const double frame = speech.frame_seconds * kSpeechSampleRate;
  // With no usable frames every span scores 0, so the choice in `quietest_point` falls through to
  // energy. The negated test also catches a NaN frame length.
  if (speech.values.empty() || !(frame > 0)) return 0;
  const auto last_frame = std::int64_t(speech.values.size()) - 1;
  // With 512-sample frames, span [1600, 3200) gives floor(3.125) = 3 and ceil(6.25) - 1 = 6, so
  // frames 3 to 6 are averaged. The clamps keep at least one frame in the range, so the division
  // is never by zero, and audio beyond the last probability reuses that last one.
  const auto first = std::clamp<std::int64_t>(std::int64_t(std::floor(double(begin) / frame)), 0, last_frame);
  const auto last = std::clamp<std::int64_t>(std::int64_t(std::ceil(double(end) / frame)) - 1, first, last_frame);
  double sum = 0;
  for (auto f = first; f <= last; ++f) sum += speech.values[std::size_t(f)];
  return sum / double(last - first + 1);
}

}  // namespace

bool starts_word(const TokenTiming& token) { return token.text.starts_with("\u2581") || token.text.starts_with(' '); }

TokenTiming engine_token(std::string text, std::int32_t id, std::int64_t t0_hops, std::int64_t t1_hops, float p,
                         std::int64_t buffer_samples) {
  const double limit = sample_seconds(buffer_samples);
  TokenTiming token;
  token.text = std::move(text);
  token.id = id;
  token.start = std::clamp(double(t0_hops) * kSecondsPerHop, 0.0, limit);
  token.end = std::clamp(double(t1_hops) * kSecondsPerHop, token.start, limit);
  // Finiteness is tested before clamping because std::clamp would hand a NaN straight back. An
  // infinite value also becomes 0, not 1.
  token.confidence = std::isfinite(p) ? std::clamp(p, 0.0F, 1.0F) : 0.0F;
  return token;
}

std::vector<std::int64_t> nominal_seams(std::int64_t total_samples) {
  if (total_samples <= kWindowSamples) return {};
  // Seams are at most this far apart once each moved by the full search distance.
  constexpr std::int64_t spacing = kWindowSamples - kOverlapSamples - 2 * kSeamSearchSamples;
  const std::int64_t span = total_samples - kOverlapSamples;
  // Rounds up so that no stretch between seams exceeds `spacing`. For 960,000 samples the span is
  // 928,000, which at 416,000 apart needs 3 windows, with seams at 325,333 and 634,666. The middle
  // window is then 341,333 samples, or 373,333 if both its seams move outwards by the full search
  // distance.
  const std::int64_t windows = (span + spacing - 1) / spacing;
  std::vector<std::int64_t> seams;
  for (std::int64_t i = 1; i < windows; ++i) seams.push_back(kOverlapSamples / 2 + i * span / windows);
  return seams;
}

std::int64_t quietest_point(std::span<const float> around, const SpeechProbabilities* speech, std::int64_t preferred) {
  const auto size = std::int64_t(around.size());
  if (size <= kQuietSpanSamples) return size / 2;
  std::vector<double> energy(around.size() + 1, 0.0);
  // Running sums of squared samples: the energy of a span is the difference of two entries, so the
  // overlapping candidates below need no second pass over the audio.
  for (std::size_t i = 0; i < around.size(); ++i) energy[i + 1] = energy[i] + double(around[i]) * around[i];
  using Score = std::tuple<double, double, std::int64_t, std::int64_t>;
  std::optional<Score> best;
  std::int64_t chosen = 0;
  for (std::int64_t a = 0; a + kQuietSpanSamples <= size; a += kQuietStepSamples) {
    const std::int64_t centre = a + kQuietSpanSamples / 2;
    // Tuples compare left to right, which gives the order of the tie-breaks: speech, energy,
    // distance from `preferred`, then position. Without `speech` the first element is 0 for all
    // candidates and energy decides.
    const Score score{speech ? mean_speech(*speech, a, a + kQuietSpanSamples) : 0.0,
                      energy[std::size_t(a + kQuietSpanSamples)] - energy[std::size_t(a)], std::abs(centre - preferred),
                      a};
    if (!best || score < *best) {
      best = score;
      chosen = centre;
    }
  }
  return chosen;
}

frames::Result<std::vector<SampleWindow>> plan_windows(std::span<const float> samples, VoiceActivity* voice,
                                                       std::stop_token cancel) {
  const auto total = std::int64_t(samples.size());
  auto seams = nominal_seams(total);
  for (auto& seam : seams) {
    if (cancel.stop_requested()) return frames::Failure::cancellation();
    const std::int64_t begin = std::max<std::int64_t>(0, seam - kSeamSearchSamples);
    const std::int64_t end = std::min(total, seam + kSeamSearchSamples);
    const auto around = samples.subspan(std::size_t(begin), std::size_t(end - begin));
    std::optional<SpeechProbabilities> speech;
    if (voice) {
      // Only the audio around the seam is probed, at most 2 s, so the probabilities count from
      // `begin`, as the offsets in `quietest_point` do. A failure other than cancellation leaves
      // `speech` empty.
      auto detected = voice->detect(around, cancel);
      if (detected) {
        speech = std::move(detected).value();
      } else if (detected.error().kind == frames::FailureKind::Cancelled) {
        return std::move(detected).error();
      }
    }
    seam = begin + quietest_point(around, speech ? &*speech : nullptr, seam - begin);
  }
  std::vector<SampleWindow> windows;
  for (std::size_t i = 0; i <= seams.size(); ++i) {
    // Half the overlap goes to each side of a seam, so the midpoint that `cut_at` later takes is
    // the seam itself. Without seams this gives the single window [0, total).
    windows.push_back(
        {i == 0 ? 0 : seams[i - 1] - kOverlapSamples / 2, i == seams.size() ? total : seams[i] + kOverlapSamples / 2});
  }
  return windows;
}

namespace {

// A window's tokens in buffer time, with those the cuts on either side drop.
struct Kept {
  std::vector<TokenTiming> all;  // every token of the window, in buffer time
  std::vector<bool> dropped;     // by the cut
  std::optional<double> first_start, last_end;
};

double cut_at(std::span<const WindowTokens> windows, std::size_t seam) {
  return sample_seconds((windows[seam].window.end + windows[seam + 1].window.begin) / 2);
}

Kept keep(std::span<const WindowTokens> windows, std::size_t w, double limit) {
  const double offset = sample_seconds(windows[w].window.begin);
  const double low = w == 0 ? -kForever : cut_at(windows, w - 1);
  const double high = w + 1 == windows.size() ? kForever : cut_at(windows, w);
  Kept k;
  for (const auto& token : windows[w].tokens) k.all.push_back(shifted(token, offset, limit));
  const auto anchors = word_anchors(k.all);
  k.dropped.assign(k.all.size(), false);
  for (std::size_t i = 0; i < k.all.size(); ++i) {
    // The anchor decides, not the token's own start, so a word is kept or dropped whole: with a
    // cut at 10.0 s, a word starting at 9.9 s keeps its continuation at 10.1 s in the left window.
    // The range is half-open, so a word starting exactly on the cut goes to the right window.
    k.dropped[i] = anchors[i] < low || anchors[i] >= high;
    if (k.dropped[i] || k.all[i].text.empty()) continue;
    k.first_start = std::min(k.first_start.value_or(kForever), k.all[i].start);
    k.last_end = std::max(k.last_end.value_or(-kForever), k.all[i].end);
  }
  return k;
}

std::optional<SeamGap> gap_between(std::span<const WindowTokens> windows, std::size_t seam, const Kept& left,
                                   const Kept& right, std::int64_t total_samples) {
  const double limit = sample_seconds(total_samples);
  // If the left window kept no text, the gap reaches back to where its own share begins, the
  // previous cut or the start of the buffer. The end of the gap mirrors this for the right window.
  const double gap_begin = left.last_end.value_or(
      seam == 0 ? 0.0 : std::max(cut_at(windows, seam - 1), sample_seconds(windows[seam].window.begin)));
  const double gap_end = right.first_start.value_or(
      seam + 2 == windows.size() ? limit
                                 : std::min(cut_at(windows, seam + 1), sample_seconds(windows[seam + 1].window.end)));
  if (gap_end - gap_begin < kMinimumGapSeconds) return std::nullopt;
  const std::int64_t centre = (windows[seam].window.end + windows[seam + 1].window.begin) / 2;
  const SampleWindow repair{std::max<std::int64_t>(0, centre - kRepairSamples / 2),
                            std::min(total_samples, centre + kRepairSamples / 2)};
  // Evidence counts only where the repair can hear it. A seam at 20 s is repaired over 18 to 22 s,
  // so for a gap of 17 to 21 s dropped words are looked for from 18 to 21 s.
  const double from = std::max(gap_begin, sample_seconds(repair.begin));
  const double to = std::min(gap_end, sample_seconds(repair.end));
  // Words the cut dropped from either window inside the stretch the repair covers.
  auto heard = [&](const Kept& k) {
    for (std::size_t i = 0; i < k.all.size(); ++i) {
      const auto& t = k.all[i];
      if (k.dropped[i] && !t.text.empty() && t.start >= from && t.start < to) return true;
    }
    return false;
  };
  // Each window times words for itself, so both can drop the same one: with the cut at 20.0 s, the
  // left may place it at 20.02 s and the right at 19.98 s. A dropped word inside the gap is the
  // sign of that; without one the stretch counts as silence and is not decoded again.
  if (!heard(left) && !heard(right)) return std::nullopt;
  return SeamGap{seam, gap_begin, gap_end, repair, 0};
}

}  // namespace

std::optional<SeamGap> seam_gap(std::span<const WindowTokens> windows, std::size_t seam, std::int64_t total_samples) {
  // Uses the same `keep` and `gap_between` as the merge, so both reach the same answer. `seam + 1`
  // must be a valid window index.
  const double limit = sample_seconds(total_samples);
  return gap_between(windows, seam, keep(windows, seam, limit), keep(windows, seam + 1, limit), total_samples);
}

MergedTokens merge_windows(std::span<const WindowTokens> windows, std::int64_t total_samples) {
  const double limit = sample_seconds(total_samples);
  MergedTokens merged;
  std::vector<Kept> kept;
  std::vector<std::size_t> first_index;  // where each window's kept tokens begin in the merged list
  for (std::size_t w = 0; w < windows.size(); ++w) {
    kept.push_back(keep(windows, w, limit));
    first_index.push_back(merged.tokens.size());
    for (std::size_t i = 0; i < kept[w].all.size(); ++i) {
      if (!kept[w].dropped[i]) merged.tokens.push_back(kept[w].all[i]);
    }
  }
  for (std::size_t seam = 0; seam + 1 < windows.size(); ++seam) {
    auto gap = gap_between(windows, seam, kept[seam], kept[seam + 1], total_samples);
    if (!gap) continue;
    // The right window's first kept token sits here, so inserted words land after everything kept
    // from the windows to the left. The index refers to the list before any splice.
    gap->insert_at = first_index[seam + 1];
    merged.gaps.push_back(*gap);
  }
  return merged;
}

void splice_repair(std::vector<TokenTiming>& merged, const SeamGap& gap, std::span<const TokenTiming> repair_tokens,
                   std::int64_t total_samples) {
  const double limit = sample_seconds(total_samples);
  const double offset = sample_seconds(gap.repair.begin);
  std::vector<TokenTiming> tokens;
  for (const auto& token : repair_tokens) tokens.push_back(shifted(token, offset, limit));
  const auto anchors = word_anchors(tokens);
  std::vector<TokenTiming> words;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Judged by the word's anchor, so the repair adds whole words only. Words it hears before
    // `gap_begin` or from `gap_end` on are left out, since the neighbouring windows cover those
    // stretches and they would appear twice.
    if (anchors[i] >= gap.gap_begin && anchors[i] < gap.gap_end) words.push_back(std::move(tokens[i]));
  }
  const auto at = std::min(gap.insert_at, merged.size());
  merged.insert(merged.begin() + std::ptrdiff_t(at), std::make_move_iterator(words.begin()),
                std::make_move_iterator(words.end()));
}

}  // namespace speech::recognition
