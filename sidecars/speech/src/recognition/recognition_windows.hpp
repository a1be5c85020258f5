// The arithmetic of final recognition over long audio, apart from any engine: the engine's token
// times in seconds, the windows a long buffer is cut into (at most 30 s, 2 s overlap, each seam
// moved to the quietest 100 ms within 1 s of where it would fall), the merge of the windows' tokens
// at the overlap midpoints on word boundaries, and the seams whose gap is repaired by decoding a
// short window around them again.
//
// Everything here is a pure function of its inputs except `plan_windows`, which asks the given
// voice activity about the audio around each seam. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <algorithm>
#include <string>
#include <vector>

#include "frames/result.hpp"
#include "recognition/recognition_seams.hpp"

namespace speech::recognition {

inline constexpr std::int64_t kWholeBufferSamples = 480'000;  // one engine call up to 30 s
inline constexpr std::int64_t kWindowSamples = 480'000;
inline constexpr std::int64_t kOverlapSamples = 32'000;     // 2 s shared by neighbouring windows
inline constexpr std::int64_t kSeamSearchSamples = 16'000;  // a seam moves at most 1 s either way
inline constexpr std::int64_t kQuietSpanSamples = 1'600;    // the 100 ms compared when moving it
inline constexpr std::int64_t kQuietStepSamples = 160;      // candidate spans every 10 ms
inline constexpr std::int64_t kRepairSamples = 64'000;      // 4 s decoded again around a gap
inline constexpr double kMinimumGapSeconds = 0.5;
inline constexpr double kSecondsPerHop = 0.01;  // the engine's times count 10 ms mel hops

// Threads of each engine state when `parallel_chunks` windows decode side by side on `cores`: an
// even share, at least one, so the states together never ask for more than the cores.
inline int threads_per_window(int cores, int parallel_chunks) {
  return std::max(1, cores / std::max(1, parallel_chunks));
}

// Seconds from the first sample of a buffer of `samples`.
inline double sample_seconds(std::int64_t samples) { return double(samples) / kSpeechSampleRate; }

// One token of the engine: its piece, times in mel hops from the start of the buffer it was given,
// and its probability. TDT durations can run past the end, so both times are clamped to the
// buffer's length; a probability that is not a number becomes 0.
TokenTiming engine_token(std::string text, std::int32_t id, std::int64_t t0_hops, std::int64_t t1_hops, float p,
                         std::int64_t buffer_samples);

// A half-open range of samples.
struct SampleWindow {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::int64_t size() const { return end - begin; }
  bool operator==(const SampleWindow&) const = default;
};

// Where the seams fall before they are moved: evenly spaced so that every window, even after its
// seams moved by the full second, is at most 30 s. None for a buffer of at most 30 s.
std::vector<std::int64_t> nominal_seams(std::int64_t total_samples);

// The start, within `around`, of its quietest 100 ms span: lowest mean speech probability when
// `speech` is given (ties by energy), else lowest energy; ties go to the span nearest `preferred`
// (an offset within `around`), then the earlier. Returns the centre of that span.
std::int64_t quietest_point(std::span<const float> around, const SpeechProbabilities* speech, std::int64_t preferred);

// The windows of a buffer: one for at most 30 s, else windows meeting at seams moved to quiet
// points (through `voice` when given, else by energy), each overlapping its neighbours by 2 s. A
// failure of the voice activity falls back to energy for that seam; a cancellation is passed on.
frames::Result<std::vector<SampleWindow>> plan_windows(std::span<const float> samples, VoiceActivity* voice,
                                                       std::stop_token cancel);

// The tokens one window gave, times relative to the window's first sample.
struct WindowTokens {
  SampleWindow window;
  std::vector<TokenTiming> tokens;
};

// A seam where merging left a token-free stretch of at least 0.5 s that one of the two windows had
// tokens in: `repair` is the 4 s around the seam to decode again, and its words that start inside
// [gap_begin, gap_end) go in at `insert_at` of the merged tokens.
struct SeamGap {
  std::size_t seam = 0;  // between windows seam and seam + 1
  double gap_begin = 0;
  double gap_end = 0;
  SampleWindow repair;
  std::size_t insert_at = 0;
};

struct MergedTokens {
  std::vector<TokenTiming> tokens;  // times in seconds from the buffer's first sample
  std::vector<SeamGap> gaps;        // in seam order
};

// Joins the windows' tokens: each seam cuts at the midpoint of its overlap, on a word boundary
// (a word belongs to the window where it starts before or after the cut), times shifted by the
// window's offset and clamped to the buffer.
MergedTokens merge_windows(std::span<const WindowTokens> windows, std::int64_t total_samples);

// The gap `merge_windows` finds at `seam`, from the tokens of windows `seam` and `seam + 1` alone (of
// the others only their bounds count), with `insert_at` 0; none when that seam needs no repair. So a
// seam's repair can be decoded as soon as its two windows are.
std::optional<SeamGap> seam_gap(std::span<const WindowTokens> windows, std::size_t seam, std::int64_t total_samples);

// Splices the words of a gap's repair decode (times relative to `gap.repair.begin`) into the merged
// tokens. Gaps must be spliced from the last to the first, so earlier insertion points stay valid.
void splice_repair(std::vector<TokenTiming>& merged, const SeamGap& gap, std::span<const TokenTiming> repair_tokens,
                   std::int64_t total_samples);

// True for a token that begins a word: its text starts with U+2581 or a space.
bool starts_word(const TokenTiming& token);

}  // namespace speech::recognition
