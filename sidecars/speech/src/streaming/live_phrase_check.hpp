// Approved-vocabulary checking of live and dictated speech, as the streaming recogniser sees
// it: each committed phrase is checked before its words are released, and the check answers
// with the replacements to apply to those words. The keyword spotter provides it; tests provide
// deterministic ones. Used by the one thread that drives the recogniser.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "frames/result.hpp"
#include "recognition/recognition_seams.hpp"
#include "recognition/word_timing.hpp"
#include "streaming/streaming_word_buffer.hpp"

namespace speech::streaming {

// The checking work of one session, reported when it ends (protocol/live.hpp).
using frames::LiveVocabularyMeasurement;

nlohmann::ordered_json encode(const LiveVocabularyMeasurement&);

inline constexpr std::string_view kVocabularyCheckFailedDuringRun =
    "Vocabulary checking failed. Try transcription again.";

class LivePhraseCheck {
 public:
  virtual ~LivePhraseCheck() = default;
  // One phrase: its words (transcript positions from `raw_offset`, times from the stream's
  // start), its tokens and its audio (times relative to the phrase's first sample). The applier
  // replaces words positioned in the whole transcript.
  virtual frames::Result<VocabularyApplier> check(std::span<const recognition::WireWord> words, std::int64_t raw_offset,
                                                  std::span<const recognition::TokenTiming> tokens,
                                                  std::span<const float> samples, std::stop_token cancel) = 0;
  virtual LiveVocabularyMeasurement measurement() const = 0;
};

}  // namespace speech::streaming
