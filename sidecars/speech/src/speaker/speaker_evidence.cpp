/*
 * Gives each word the mean activity of every speaker slot over the frames it spans, and turns
 * speaker turns into protocol records. The evidence is checked as a whole before any word is read,
 * and a word with bad timing fails the entire call.
 */
#include "speaker/speaker_evidence.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "frames/reply_records.hpp"

namespace speech::speaker {
namespace {

constexpr std::int64_t kMaxEvidenceFrames = 901'001;
constexpr double kFramesPerSecond = 100;
constexpr double kLateWordSeconds = 0.2;

}  // namespace

frames::Result<std::vector<recognition::WireWord>> annotate(const SpeakerEvidence& evidence,
                                                            std::vector<recognition::WireWord> words) {
  const auto frames = evidence.frame_count;
  // The frame count is checked before it is cast and multiplied. The exact size match is what
  // keeps the indexing below within the probabilities.
  const bool shaped = evidence.speaker_count == kSpeakerSlots && frames >= 0 && frames <= kMaxEvidenceFrames &&
                      std::isfinite(evidence.frame_seconds) && evidence.frame_seconds > 0 &&
                      evidence.probabilities.size() == static_cast<std::size_t>(frames) * kSpeakerSlots;
  const bool bounded =
      std::ranges::all_of(evidence.probabilities, [](float p) { return std::isfinite(p) && p >= 0.0F && p <= 1.0F; });
  if (!shaped || !bounded) return frames::Failure::worker("Speaker activity is out of range.");
  // Word times are converted at 100 frames per second, so other frame lengths are refused: 0.01 s
  // passes, 0.008 s gives 125 and fails.
  if (std::llround(1.0 / evidence.frame_seconds) != 100)
    return frames::Failure::worker("Speaker frame timing is out of range.");

  for (recognition::WireWord& word : words) {
    if (!std::isfinite(word.start) || !std::isfinite(word.end) || word.start < 0 || word.start > word.end)
      return frames::Failure::worker("A word timing is out of range.");
    const auto last = static_cast<double>(frames);
    // The span is rounded outwards: a word from 1.234 to 1.251 s covers frames 123 to 125. Taking
    // the minimum before the cast keeps a huge time from overflowing the integer.
    auto first = static_cast<std::int64_t>(std::min(std::floor(kFramesPerSecond * word.start), last));
    // A word that starts just after the last frame borrows that frame. With 500 frames, a start at
    // 5.1 s uses frame 499, while one at 5.3 s finds no frame and keeps zeros in every slot.
    if (frames >= 1 && first == frames &&
        word.start - static_cast<double>(frames) / kFramesPerSecond <= kLateWordSeconds)
      first = frames - 1;
    // A word of no length still gets one frame, as long as its start lies within the evidence.
    const auto end = static_cast<std::int64_t>(
        std::min(std::max(std::ceil(kFramesPerSecond * word.end), static_cast<double>(first + 1)), last));
    std::array<float, kSpeakerSlots> mean{};
    if (first < end) {
      for (auto f = first; f < end; ++f)
        for (int s = 0; s < kSpeakerSlots; ++s)
          mean[s] += evidence.probabilities[static_cast<std::size_t>(f * kSpeakerSlots + s)];
      for (float& p : mean) p /= static_cast<float>(end - first);
    }
    word.speaker_probabilities = mean;
  }
  return words;
}

talvorin::protocol::SpeakerTurn record_of(const WireTurn& turn) {
  // Channels are never negative: the diarizer numbers its speaker slots from 0.
  return {static_cast<std::uint64_t>(turn.channel), turn.start, turn.end};
}

nlohmann::ordered_json encode(const WireTurn& turn) { return frames::body_of(record_of(turn)); }

}  // namespace speech::speaker
