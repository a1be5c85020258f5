// CTC evidence for approved terms: per-frame log-probabilities of a recording (whole, or only
// windows of it, placed on the recording's frame grid), and the best alignment of a token
// sequence inside a span of frames. One spotter is used by one thread at a time, as its model.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "recognition/recognition_seams.hpp"

namespace speech::vocabulary {

struct SampleRange {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  bool operator==(const SampleRange&) const = default;
};

// Seconds of the recording, half-open.
struct AudioRange {
  double start = 0;
  double end = 0;
  bool operator==(const AudioRange&) const = default;
};

struct FrameLogProbs {
  double frame_seconds = 0;
  std::int64_t frame_count = 0;  // frames of the whole recording
  int width = 0;                 // tokens plus the blank
  std::vector<float> values;     // frame_count rows of width values
  std::vector<std::uint8_t> computed;
  std::int64_t samples_used = 0;
  std::vector<SampleRange> encoded;  // in the order they were encoded

  // Empty for a frame outside every encoded window.
  std::span<const float> row(std::int64_t frame) const;
};

// The best path of a token sequence (no leading or trailing blank) starting and ending at any
// frame of a span, with the best unconstrained path over the same frames for comparison.
struct CtcAlignment {
  double score = 0;
  double best_possible = 0;
  std::int64_t first_frame = 0;
  std::int64_t last_frame = 0;  // inclusive
};

// Nothing when a frame of [from, to) was not computed, the tokens are empty or cannot fit.
std::optional<CtcAlignment> align_tokens(const FrameLogProbs& frames, std::span<const std::int32_t> tokens, int blank,
                                         std::int64_t from, std::int64_t to);

class KeywordSpotter {
 public:
  KeywordSpotter(std::shared_ptr<recognition::KeywordModel> model, int blank);

  int blank() const { return blank_; }

  // The whole recording when `ranges` is empty; otherwise each range, widened to frame
  // boundaries, encoded on its own. The model's failures pass unchanged.
  frames::Result<FrameLogProbs> log_probs(std::span<const float> samples, std::span<const AudioRange> ranges,
                                          std::stop_token cancel);

 private:
  frames::Status place(FrameLogProbs& out, const recognition::CtcPosteriors& posteriors,
                       std::int64_t first_frame) const;

  std::shared_ptr<recognition::KeywordModel> model_;
  int blank_;
};

}  // namespace speech::vocabulary
