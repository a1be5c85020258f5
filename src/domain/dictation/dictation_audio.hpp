// The dictation audio path: cutting incoming 16 kHz samples into fixed batches for the
// engine, and noticing the pause after speech that ends a dictated phrase. Plain values;
// their owner guards each with its own lock.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "domain/dictation/dictation.hpp"

namespace talvorin::domain::dictation {

inline constexpr std::size_t kPcmBatchSamples = 1600;
inline constexpr std::size_t kPauseQuietSamples = 16000;
// A block whose root mean square reaches this level counts as speech.
inline constexpr double kSpeechLevel = 0.01;

class PcmBatcher {
 public:
  // Every completed batch in order; the rest stays pending. Refuses non-finite samples and
  // samples beyond +-1.0, keeping nothing of the block.
  std::expected<std::vector<std::vector<float>>, DictationError> append(std::span<const float> samples);
  const std::vector<float>& pending() const { return pending_; }
  std::vector<float> take_pending();

 private:
  std::vector<float> pending_;
};

class DictationPause {
 public:
  // Whether a pause was reached with this block: speech followed by 16,000 quiet samples.
  // With `report_pauses` false it keeps counting but reports nothing.
  std::expected<bool, DictationError> append(std::span<const float> samples, bool report_pauses);

 private:
  bool heard_speech_ = false;
  std::size_t quiet_samples_ = 0;
};

}  // namespace talvorin::domain::dictation
