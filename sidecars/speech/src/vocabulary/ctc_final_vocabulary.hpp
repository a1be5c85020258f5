// The vocabulary pipeline over a CTC keyword model: the index names spans of a final transcript
// close to an approved term, the rescorer weighs the audio evidence for the term against the
// words, and accepted replacements are applied with their origin recorded. The work of each
// request is timed and counted in its measurement. Main thread only, one request at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "frames/clock.hpp"
#include "recognition/word_timing.hpp"
#include "vocabulary/final_vocabulary.hpp"
#include "vocabulary/vocabulary_index.hpp"
#include "vocabulary/vocabulary_rescorer.hpp"

namespace speech::vocabulary {

inline constexpr std::string_view kReplacementEvidenceInvalid = "Vocabulary replacement evidence is invalid.";
inline constexpr std::string_view kReplacementPositionsMismatch =
    "Vocabulary replacement positions do not match the recognized words.";

// Fixed numbers of final rescoring.
inline constexpr double kVocabularyBiasingWeight = 4.5;
inline constexpr double kVocabularyMarginSeconds = 0.5;
inline constexpr double kVocabularyMinimumSimilarity = 0.7;
inline constexpr std::size_t kWholeRecordingTermLimit = 10;

struct VocabularyWindow {
  WordRange words;
  AudioRange audio;
  bool operator==(const VocabularyWindow&) const = default;
};

// Each range widened by 4 words and at least 1 second on each side, sorted by audio start, and
// merged where the audio touches or the words overlap.
std::vector<VocabularyWindow> merge_vocabulary_windows(std::span<const WordRange> ranges,
                                                       std::span<const recognition::WireWord> words, double duration,
                                                       double margin_seconds);

// Replaces each result's words by one word of the applied text. The results' word positions
// count from the start of a longer transcript whose part from `raw_offset` on is `words`.
frames::Result<std::vector<recognition::WireWord>> applying_vocabulary(std::span<const RescoringResult> results,
                                                                       std::span<const recognition::WireWord> words,
                                                                       std::int64_t raw_offset);

// Element by element, texts compared up to canonical equivalence, letter case significant.
bool same_terms(std::span<const VocabularyTerm> a, std::span<const VocabularyTerm> b);

class CtcFinalVocabulary final : public FinalVocabulary {
 public:
  struct CachedClinician {
    std::int64_t revision = 0;
    std::string language;
    std::vector<VocabularyTerm> terms;
    CustomVocabulary context;
    VocabularyIndex index;
    ScoringVocabulary scoring;
    std::vector<std::string> term_names;
  };
  // Stays valid when the cache is rebuilt or cleared.
  using Prepared = std::shared_ptr<const CachedClinician>;

  CtcFinalVocabulary(CtcTokenizer tokenizer, frames::Clock& clock);
  CtcFinalVocabulary(CtcTokenizer tokenizer, std::shared_ptr<frames::Clock> clock);

  // Resets the measurement, then reuses or rebuilds the per-snapshot cache.
  frames::Status prepare(const VocabularyContext& snapshot) override;
  frames::Result<Prepared> prepared(const VocabularyContext& snapshot);

  // The words with accepted replacements applied; unchanged when nothing could change them. The
  // snapshot's cache is the one `prepare` left (rebuilt, uncounted in the measurement, if not).
  frames::Result<std::vector<recognition::WireWord>> rescore(const VocabularyContext& snapshot,
                                                             std::vector<recognition::WireWord> words,
                                                             std::span<const recognition::TokenTiming> tokens,
                                                             std::span<const float> samples,
                                                             const KeywordModelProvider& models) override;
  frames::Result<std::vector<recognition::WireWord>> rescore(const Prepared& prepared,
                                                             std::vector<recognition::WireWord> words,
                                                             std::span<const recognition::TokenTiming> tokens,
                                                             std::span<const float> samples,
                                                             const KeywordModelProvider& models,
                                                             std::stop_token cancel);

  VocabularyMeasurement& measurement() override { return measurement_; }
  void clear_clinician_cache() override { cached_.reset(); }

  const CtcTokenizer& tokenizer() const { return tokenizer_; }
  bool has_cache() const { return cached_ != nullptr; }
  std::int64_t clinician_index_builds() const { return clinician_index_builds_; }
  std::int64_t ctc_computations() const { return ctc_computations_; }

 private:
  bool cached_for(const VocabularyContext& snapshot) const;
  frames::Result<Prepared> build(const VocabularyContext& snapshot) const;
  double since(std::chrono::nanoseconds start) { return static_cast<double>((clock_.now() - start).count()) / 1e6; }

  CtcTokenizer tokenizer_;
  std::shared_ptr<frames::Clock> owned_clock_;
  frames::Clock& clock_;
  std::shared_ptr<const CachedClinician> cached_;
  std::int64_t clinician_index_builds_ = 0;
  std::int64_t ctc_computations_ = 0;
  VocabularyMeasurement measurement_;
};

// The engine holder's pipeline factory: the keyword model's tokenizer in a CtcFinalVocabulary
// timed on the monotonic clock.
FinalVocabularyFactory ctc_final_vocabulary_factory();

}  // namespace speech::vocabulary
