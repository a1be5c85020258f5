// The keyword-spotting rescorer: compares the CTC evidence for an approved term with the
// evidence for the words recognised in its place, and proposes a replacement when the term wins
// by the thresholds given. Built per request from a prepared vocabulary; used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vocabulary/keyword_spotter.hpp"
#include "vocabulary/vocabulary_context.hpp"

namespace speech::vocabulary {

// Text to CTC token ids; an empty list means the text cannot be spelled.
using CtcTokenizer = std::function<frames::Result<std::vector<std::int32_t>>(std::string_view)>;

inline constexpr std::string_view kVocabularyCheckFailed = "Vocabulary checking failed. Try transcription again.";

// The approved terms in the form the rescorer scores, with the context-wide thresholds.
struct CustomVocabulary {
  struct Entry {
    std::string text;  // the canonical spelling
    std::vector<std::string> aliases;
    std::vector<std::int32_t> tokens;
  };
  std::vector<Entry> entries;
  double alpha = 0.5;  // weight of spelling similarity against acoustic confidence
  double minimum_ctc_score = -12.0;
  double minimum_similarity = 0.52;
  double minimum_combined_confidence = 0.54;
  int minimum_term_length = 2;
};

// Tokenises each term's canonical spelling; a term that cannot be spelled fails the whole.
frames::Result<CustomVocabulary> tokenized_vocabulary(std::span<const VocabularyTerm> terms,
                                                      const CtcTokenizer& tokenizer, int minimum_term_length);

// What scoring needs of each term, derived once per snapshot.
struct ScoringVocabulary {
  struct Term {
    std::string name;
    std::vector<std::string> spellings;  // normalised term and aliases, distinct
    std::vector<std::size_t> spelling_lengths;
    std::vector<std::int32_t> tokens;
    bool scored = true;  // false when shorter than the minimum term length
  };
  std::vector<Term> terms;
  double alpha = 0.5;
  double minimum_ctc_score = -12.0;
  double minimum_similarity = 0.52;
  double minimum_combined_confidence = 0.54;
};

ScoringVocabulary prepare_scoring_vocabulary(const CustomVocabulary& vocabulary);

struct RescorerConfiguration {
  // The minimum CTC score scales with the term's token count against the reference count, so a
  // long term is not held to the bar of a short one.
  bool adaptive_thresholds = true;
  int reference_token_count = 3;
  // Below the pivot the scaling falls faster (token count ÷ reference, to this power): one or two
  // tokens match some stretch of almost any audio, so they need near-certain evidence.
  int short_term_taper_pivot = 3;
  double short_term_taper_exponent = 2.0;
  // The spotter rescue checks spans the index did not name, with an acoustic check that already
  // passed; a mis-heard name keeps about half its letters, and split into words rather less.
  double rescue_single_word_similarity = 0.5;
  double rescue_multi_word_similarity = 0.45;
  bool spotter_rescue = false;
  // Words the recogniser was sure of get no biasing weight: the term must beat them outright.
  bool confident_word_bias_gate = true;
  double confident_word_confidence = 0.9;
};

struct WordTime {
  double start = 0;
  double end = 0;
  float confidence = 0;  // the least of its tokens'
};

// The times of the words the recogniser built from its tokens, one for one.
std::vector<WordTime> word_times(std::span<const recognition::TokenTiming> tokens);

struct WordRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  auto operator<=>(const WordRange&) const = default;
};

struct RescoringResult {
  std::string replaced_text;  // the recognised words joined with single spaces
  double replaced_score = 0;
  std::optional<std::string> replacement_text;
  std::optional<double> replacement_score;
  bool replace = false;
  WordRange words;
  std::string applied_text;  // the canonical term with the words' outer punctuation
  std::string canonical_term;
  double confidence = 0;  // spelling similarity and acoustic confidence combined
};

struct RescoringThresholds {
  double biasing_weight = 4.5;
  double margin_seconds = 0.5;
  double minimum_similarity = 0.7;
  double minimum_score = -12.0;  // the CTC score a term needs at the reference token count
};

class VocabularyRescorer {
 public:
  VocabularyRescorer(const ScoringVocabulary& vocabulary, CtcTokenizer tokenizer, RescorerConfiguration configuration,
                     std::map<std::string, std::vector<std::size_t>> starts,
                     std::optional<std::set<std::size_t>> eligible_words);

  // Spans of up to four words from the candidate starts whose spelling reaches a term.
  std::vector<WordRange> candidate_ranges(std::span<const std::string> words, double minimum_similarity) const;

  // One result per span scored; those that should replace do not overlap.
  frames::Result<std::vector<RescoringResult>> rescore(std::span<const std::string> words,
                                                       std::span<const WordTime> timings, const FrameLogProbs& frames,
                                                       int blank, const RescoringThresholds& thresholds);

  double score_threshold(double minimum_score, std::size_t token_count) const;

 private:
  struct Candidate {
    std::size_t term;
    WordRange words;
    double similarity;
  };
  struct SpellingKeys {
    std::vector<std::string> keys;  // each word normalised once per call
    std::vector<std::size_t> lengths;
  };
  double spelling_similarity(std::size_t term, const SpellingKeys& keys, WordRange range, double needed) const;
  std::vector<Candidate> candidates(std::span<const std::string> words, double minimum_similarity) const;
  frames::Result<std::optional<RescoringResult>> score(const Candidate& candidate, std::span<const std::string> words,
                                                       std::span<const WordTime> timings, const FrameLogProbs& frames,
                                                       int blank, const RescoringThresholds& thresholds);
  bool eligible(WordRange range) const;

  const ScoringVocabulary& vocabulary_;
  CtcTokenizer tokenizer_;
  RescorerConfiguration configuration_;
  std::map<std::string, std::vector<std::size_t>> starts_;
  std::optional<std::set<std::size_t>> eligible_words_;
};

}  // namespace speech::vocabulary
