/*
 * Converts speaker turns in seconds into sample spans at 16,000 samples a second, keeping their
 * order. All turns are validated before the first is converted, so one bad turn rejects the whole
 * timeline.
 */
#include "ondevice/engine/requests/enrollment_turns.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace talvorin::ondevice::engine {
inline namespace requests {
namespace {

std::uint32_t saturating_u32(double value) {
  // Written as a negation so that NaN also gives 0. Clamping comes before the cast because
  // converting an out-of-range double is undefined.
  if (!(value > 0.0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

worker_codec::ProtocolResult<std::vector<VoiceActivity>> checked_turns(std::vector<worker_codec::SpeakerTurn> turns,
                                                                       std::uint64_t prompt_samples) {
  using worker_codec::ProtocolError;
  if (prompt_samples < 1 || prompt_samples > kMaxEnrollmentPromptSamples || turns.size() > kMaxEnrollmentTurns) {
    return std::unexpected(ProtocolError::fixed("enrollment timeline is invalid"));
  }
  const double duration = static_cast<double>(prompt_samples) / 16'000.0;
  for (const worker_codec::SpeakerTurn& turn : turns) {
    if (turn.channel > 63 || !std::isfinite(turn.start) || !std::isfinite(turn.end) || turn.start < 0.0 ||
        turn.end < turn.start || turn.end > duration) {
      return std::unexpected(ProtocolError::fixed("enrollment timeline exceeds its prompt"));
    }
  }
  std::vector<VoiceActivity> spans;
  spans.reserve(turns.size());
  for (const worker_codec::SpeakerTurn& turn : turns) {
    // An empty turn is skipped, not refused, so there can be fewer spans than turns.
    if (turn.end == turn.start) continue;
    // Rounds outward to keep partial samples: 0.50001 s to 0.75001 s becomes 8000 to 12001. The
    // cap stops the rounded end from passing the prompt's last sample.
    const double first = std::floor(turn.start * 16'000.0);
    const double end = std::min(std::ceil(turn.end * 16'000.0), static_cast<double>(prompt_samples));
    VoiceActivity span{turn.channel, saturating_u32(first), saturating_u32(end)};
    if (span.first_sample >= span.end_sample) {
      return std::unexpected(ProtocolError::fixed("enrollment interval is invalid"));
    }
    spans.push_back(span);
  }
  return spans;
}

}  // namespace requests
}  // namespace talvorin::ondevice::engine
