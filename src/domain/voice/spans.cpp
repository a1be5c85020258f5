/*
 * Finds stretches where one speaker talks alone and places embedding windows in them. Turns are
 * split into the speaker's own and everyone else's, each list merged, and the others are cut out
 * of the own ones with a guard at every edge. select_windows shares up to three windows among the
 * longest stretches, while contains_clean_span tests one given range against the same guard. Both
 * refuse invalid input before any of this.
 */
#include "domain/voice/spans.hpp"

#include <algorithm>

namespace talvorin::domain::voice {
namespace {

constexpr std::uint32_t kCleanMinimum = kShortestWindow + 2 * kEdgeGuard;  // 50,560
constexpr std::uint32_t kWindowStep = kShortestWindow + kEdgeGuard;        // 49,280

bool inputs_valid(std::uint64_t speaker, std::span<const VoiceActivity> activities, std::uint32_t total_samples) {
  if (speaker >= kMaxSpeakers || activities.size() > kMaxActivities) return false;
  return std::ranges::all_of(
      activities, [&](const VoiceActivity& a) { return a.speaker < kMaxSpeakers && a.end <= total_samples; });
}

std::vector<VoiceSpan> ranges_of(std::span<const VoiceActivity> activities, std::uint64_t speaker, bool own) {
  std::vector<VoiceSpan> spans;
  for (const auto& a : activities) {
    if ((a.speaker == speaker) == own) spans.push_back({a.start, a.end});
  }
  return merge(std::move(spans));
}

// Walks both lists once, which works only because merge left them sorted and disjoint. Own [0,
// 200,000) with another speaker at [60,000, 70,000) gives [1,280, 58,720) and [71,280, 198,720).
std::vector<VoiceSpan> clean_spans(const std::vector<VoiceSpan>& own, const std::vector<VoiceSpan>& others) {
  std::vector<VoiceSpan> clean;
  const auto emit = [&](std::uint32_t from, std::uint32_t to) {
    // The minimum includes both guards, so what remains after trimming is never shorter than
    // 48,000 samples.
    if (to > from && to - from >= kCleanMinimum) clean.push_back({from + kEdgeGuard, to - kEdgeGuard});
  };
  std::size_t next = 0;
  for (const auto& span : own) {
    std::uint32_t head = span.start;
    const std::uint32_t limit = span.end;
    while (next < others.size() && others[next].end <= head) ++next;
    std::size_t j = next;
    while (j < others.size() && others[j].start < limit) {
      if (others[j].start > head) emit(head, others[j].start);
      head = std::max(head, others[j].end);
      if (head >= limit) break;
      ++j;
    }
    // The turn at j may reach into the next own span, so it is kept; those before it ended within
    // this span and cannot matter again.
    next = j;
    if (limit > head) emit(head, limit);
  }
  return clean;
}

}  // namespace

std::vector<VoiceSpan> merge(std::vector<VoiceSpan> spans) {
  std::ranges::stable_sort(spans, [](const VoiceSpan& a, const VoiceSpan& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<VoiceSpan> out;
  for (const auto& span : spans) {
    if (!out.empty() && span.start <= out.back().end) {
      // max keeps the longer end when a span lies wholly inside the previous one.
      out.back().end = std::max(out.back().end, span.end);
    } else {
      out.push_back(span);
    }
  }
  return out;
}

std::expected<std::vector<VoiceSpan>, VoiceError> select_windows(std::uint64_t speaker,
                                                                 std::span<const VoiceActivity> activities,
                                                                 std::uint32_t total_samples) {
  if (!inputs_valid(speaker, activities, total_samples)) return std::unexpected(VoiceError::InvalidSample);
  auto clean = clean_spans(ranges_of(activities, speaker, true), ranges_of(activities, speaker, false));
  // Longest first, so the cut to three drops the shortest stretches and extra windows go to the
  // longest.
  std::ranges::stable_sort(clean, [](const VoiceSpan& a, const VoiceSpan& b) {
    return a.length() != b.length() ? a.length() > b.length() : a.start < b.start;
  });
  if (clean.size() > kMaxWindows) clean.resize(kMaxWindows);

  std::vector<std::uint32_t> counts(clean.size(), 1);
  std::size_t total = clean.size();
  while (total < kMaxWindows) {
    bool placed = false;
    for (std::size_t i = 0; i < clean.size(); ++i) {
      // Room for one more window: counts + 1 shortest windows with a guard between neighbours. Two
      // need 97,280 samples, three 146,560. The search restarts at the longest stretch after each
      // placement.
      if (std::uint64_t(clean[i].length()) >= std::uint64_t(counts[i]) * kWindowStep + kShortestWindow) {
        ++counts[i];
        ++total;
        placed = true;
        break;
      }
    }
    if (!placed) break;
  }

  std::vector<VoiceSpan> windows;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const std::uint32_t len = clean[i].length();
    const std::uint32_t k = counts[i];
    const std::uint32_t window = std::min((len - (k - 1) * kEdgeGuard) / k, kLongestWindow);
    // A single window is centred; this branch also keeps k - 1 below from being a zero divisor.
    if (k == 1) {
      const std::uint32_t start = clean[i].start + (len - window) / 2;
      windows.push_back({start, start + window});
      continue;
    }
    // Spreads the windows evenly from end to end. For 500,000 samples and k = 3 the window is
    // capped at 128,000 and the gap is 58,000, so they start at offsets 0, 186,000 and 372,000.
    const std::uint32_t gap = (len - k * window) / (k - 1);
    for (std::uint32_t j = 0; j < k; ++j) {
      const std::uint32_t start = clean[i].start + j * (window + gap);
      windows.push_back({start, start + window});
    }
  }
  // Back to time order, since the stretches were ranked by length.
  std::ranges::stable_sort(windows, [](const VoiceSpan& a, const VoiceSpan& b) { return a.start < b.start; });
  return windows;
}

std::expected<bool, VoiceError> contains_clean_span(std::uint64_t speaker, std::span<const VoiceActivity> activities,
                                                    std::uint32_t start, std::uint32_t end,
                                                    std::uint32_t total_samples) {
  if (!inputs_valid(speaker, activities, total_samples) || end > total_samples) {
    return std::unexpected(VoiceError::InvalidSample);
  }
  // A range without room for the guard is not clean, and the test keeps the unsigned arithmetic
  // below from wrapping.
  if (start < kEdgeGuard || std::uint64_t(end) + kEdgeGuard > UINT32_MAX) return false;
  const std::uint32_t from = start - kEdgeGuard;
  const std::uint32_t to = end + kEdgeGuard;
  for (const auto& a : activities) {
    if (a.speaker != speaker && a.start < to && a.end > from) return false;
  }
  // Merged turns let the padded range run across two touching turns of the speaker.
  const auto own = ranges_of(activities, speaker, true);
  return std::ranges::any_of(own, [&](const VoiceSpan& s) { return s.start <= from && s.end >= to; });
}

}  // namespace talvorin::domain::voice
