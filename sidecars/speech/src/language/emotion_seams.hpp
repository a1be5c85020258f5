// The emotion classifier as the worker holds it, from its load until the worker drops it.
// Used on the worker's main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "frames/request_records.hpp"
#include "frames/result.hpp"

namespace speech::language {

// The raw scores of one token window, one per emotion label in the model's label order.
using EmotionScores = std::array<float, 28>;

class EmotionModel {
 public:
  virtual ~EmotionModel() = default;
  virtual const frames::EmotionPaths& paths() const = 0;
  // `windows` token windows of 1,024 bytes each, scored in one batch; the scores in window order.
  virtual frames::Result<std::vector<EmotionScores>> classify(std::span<const std::uint8_t> payload,
                                                              std::int64_t windows) = 0;
};

}  // namespace speech::language
