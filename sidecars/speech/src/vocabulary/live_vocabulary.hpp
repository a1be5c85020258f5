// Vocabulary checking of live and dictated speech: each committed phrase is spotted for the
// approved terms before its words are released, with the live thresholds. Holds a prepared
// snapshot and the CTC model; used by the one thread that drives the streaming recogniser.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "streaming/live_phrase_check.hpp"
#include "vocabulary/ctc_final_vocabulary.hpp"

namespace speech::vocabulary {

inline constexpr double kLiveMinimumSimilarity = 0.7;
inline constexpr double kLiveMarginSeconds = 0.5;
inline constexpr double kLiveDetectionMinimumScore = -6.5;

class LiveVocabularySpotter final : public streaming::LivePhraseCheck {
 public:
  LiveVocabularySpotter(CtcFinalVocabulary::Prepared prepared, std::shared_ptr<recognition::KeywordModel> model,
                        CtcTokenizer tokenizer, frames::Clock& clock);

  // One committed phrase: its words (the transcript's words from position `raw_offset`), its
  // tokens and its audio, times relative to the phrase's first sample. The results to replace,
  // positioned in the whole transcript, for `applying_vocabulary` with the same offset.
  frames::Result<std::vector<RescoringResult>> spot(std::span<const recognition::WireWord> words,
                                                    std::size_t raw_offset,
                                                    std::span<const recognition::TokenTiming> tokens,
                                                    std::span<const float> samples, std::stop_token cancel);

  // The same check, as the streaming recogniser applies it.
  frames::Result<streaming::VocabularyApplier> check(std::span<const recognition::WireWord> words,
                                                     std::int64_t raw_offset,
                                                     std::span<const recognition::TokenTiming> tokens,
                                                     std::span<const float> samples, std::stop_token cancel) override;
  streaming::LiveVocabularyMeasurement measurement() const override { return measurement_; }

 private:
  CtcFinalVocabulary::Prepared prepared_;
  KeywordSpotter spotter_;
  CtcTokenizer tokenizer_;
  frames::Clock& clock_;
  streaming::LiveVocabularyMeasurement measurement_;
};

// Live checking for a snapshot with terms: the pipeline prepares the snapshot (so a final
// transcription of the same recording finds it cached) and the keyword model comes from the
// resources. Any failure becomes the one live-vocabulary sentence.
inline constexpr std::string_view kLiveVocabularyUnavailable =
    "The approved vocabulary could not be prepared for live transcription.";

frames::Result<std::unique_ptr<LiveVocabularySpotter>> live_vocabulary_spotter(VocabularyResources& resources,
                                                                               const VocabularyContext& snapshot,
                                                                               frames::Clock& clock);

}  // namespace speech::vocabulary
