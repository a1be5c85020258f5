/*
 * Decides which recognised words give way to approved terms, weighing likeness of spelling against
 * what the audio frames support. Terms are tokenised, then reduced to normalised spellings; a
 * rescorer picks candidate spans of words, aligns the term and the recognised words over the same
 * stretch of frames, and settles overlaps among the winners. Word position is the shared key:
 * words, timings, starts and eligible words must all count positions in the same transcript.
 */
#include "vocabulary/vocabulary_rescorer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol/limits.hpp"
#include "recognition/word_timing.hpp"
#include "vocabulary/vocabulary_text.hpp"

namespace speech::vocabulary {
namespace {

// The flag, not an empty `out`, tells whether a separator is due, so with `skip_empty` off a
// leading empty word still leaves its separator: "" and "a" joined by a space give " a".
std::string joined(std::span<const std::string> words, std::string_view separator, bool skip_empty) {
  std::string out;
  bool first = true;
  for (const auto& word : words) {
    if (skip_empty && word.empty()) continue;
    if (!first) out += separator;
    out += word;
    first = false;
  }
  return out;
}

}  // namespace

// Stops at the first term that fails, so a caller never gets a partly filled vocabulary. Refusing
// empty token lists also matters later: `score` divides by the term's token count.
frames::Result<CustomVocabulary> tokenized_vocabulary(std::span<const VocabularyTerm> terms,
                                                      const CtcTokenizer& tokenizer, int minimum_term_length) {
  CustomVocabulary out;
  out.minimum_term_length = minimum_term_length;
  for (const auto& term : terms) {
    auto tokens = TRY(tokenizer(term.term));
    if (tokens.empty()) return frames::Failure::worker(std::string(kVocabularyCheckFailed));
    out.entries.push_back({term.term, term.aliases, std::move(tokens)});
  }
  return out;
}

ScoringVocabulary prepare_scoring_vocabulary(const CustomVocabulary& vocabulary) {
  ScoringVocabulary out{{},
                        vocabulary.alpha,
                        vocabulary.minimum_ctc_score,
                        vocabulary.minimum_similarity,
                        vocabulary.minimum_combined_confidence};
  for (const auto& entry : vocabulary.entries) {
    ScoringVocabulary::Term term{.name = entry.text, .tokens = entry.tokens};
    term.spellings.push_back(spelling_key(entry.text));
    for (const auto& alias : entry.aliases) term.spellings.push_back(spelling_key(alias));
    // A spelling that normalises to nothing has no characters to compare. The sort below is needed
    // because `std::unique` drops adjacent duplicates only.
    std::erase_if(term.spellings, [](const std::string& s) { return s.empty(); });
    std::ranges::sort(term.spellings);
    term.spellings.erase(std::unique(term.spellings.begin(), term.spellings.end()), term.spellings.end());
    // Runs after the duplicates are gone, so that `spelling_lengths[i]` belongs to `spellings[i]`;
    // `spelling_similarity` reads the two by the same index.
    for (const auto& spelling : term.spellings) term.spelling_lengths.push_back(character_count(spelling));
    // Judged by the canonical spelling alone: a long alias does not make a short term scored. The
    // term stays in the list, merely marked, and `candidates` passes over it.
    term.scored = character_count(spelling_key(entry.text)) >= static_cast<std::size_t>(vocabulary.minimum_term_length);
    out.terms.push_back(std::move(term));
  }
  return out;
}

std::vector<WordTime> word_times(std::span<const recognition::TokenTiming> tokens) {
  std::vector<WordTime> out;
  for (const auto& span : recognition::timed_word_spans(tokens)) {
    // A word without a confidence counts as 0, so under the default gate it is not taken as sure
    // and the term keeps its biasing weight.
    out.push_back({span.word.start, span.word.end, span.word.confidence.value_or(0.0f)});
  }
  return out;
}

// The vocabulary is held by reference and must outlive the rescorer; the other arguments are
// owned.
VocabularyRescorer::VocabularyRescorer(const ScoringVocabulary& vocabulary, CtcTokenizer tokenizer,
                                       RescorerConfiguration configuration,
                                       std::map<std::string, std::vector<std::size_t>> starts,
                                       std::optional<std::set<std::size_t>> eligible_words)
    : vocabulary_(vocabulary),
      tokenizer_(std::move(tokenizer)),
      configuration_(configuration),
      starts_(std::move(starts)),
      eligible_words_(std::move(eligible_words)) {}

// With a negative minimum, a larger ratio lowers the bar. For a minimum of -12 and the default
// settings, 6 tokens need -24, 3 need -12, 2 need about -5.3 (12 × (2/3)²) and 1 needs about -1.3.
double VocabularyRescorer::score_threshold(double minimum_score, std::size_t token_count) const {
  if (!configuration_.adaptive_thresholds) return minimum_score;
  const double ratio = static_cast<double>(token_count) / configuration_.reference_token_count;
  if (static_cast<int>(token_count) < configuration_.short_term_taper_pivot) {
    return minimum_score * std::pow(ratio, configuration_.short_term_taper_exponent);
  }
  return minimum_score * ratio;
}

// Without a set, any span passes; with one, a single word outside it rules out the whole span, and
// an empty set rules out every span that holds a word.
bool VocabularyRescorer::eligible(WordRange range) const {
  if (!eligible_words_) return true;
  for (std::size_t w = range.begin; w < range.end; ++w) {
    if (!eligible_words_->contains(w)) return false;
  }
  return true;
}

// Returns the best match over the term's spellings, trying the words both spaced and run together,
// so that a term split by the recogniser can still match. Spellings that cannot reach `needed` are
// skipped, so a result below `needed` means only "not enough" and may be less than the true
// similarity.
double VocabularyRescorer::spelling_similarity(std::size_t term, const SpellingKeys& keys, WordRange range,
                                               double needed) const {
  const auto words = std::span(keys.keys).subspan(range.begin, range.end - range.begin);
  std::size_t together_length = 0, spaced_length = 0;
  for (std::size_t w = range.begin; w < range.end; ++w) {
    together_length += keys.lengths[w];
    // Counts one space between non-empty keys, matching what `joined` builds with `skip_empty` on:
    // keys of 3, 0 and 4 characters give 8 spaced and 7 together.
    if (keys.lengths[w] > 0) spaced_length += keys.lengths[w] + (spaced_length > 0 ? 1 : 0);
  }
  // Similarity cannot exceed the shorter length over the longer: most spans stop here.
  const auto reachable = [&](std::size_t a, std::size_t b) {
    const auto longer = std::max(a, b);
    // With lengths 4 and 10 the ratio is 0.4, so at a needed 0.52 the costlier comparison is not
    // made. Two empty texts pass, which avoids dividing by zero.
    return longer == 0 || static_cast<double>(std::min(a, b)) / static_cast<double>(longer) >= needed;
  };
  double best = 0;
  const auto& spellings = vocabulary_.terms[term].spellings;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    const std::size_t length = vocabulary_.terms[term].spelling_lengths[i];
    if (reachable(spaced_length, length))
      best = std::max(best, string_similarity(joined(words, " ", true), spellings[i]));
    // For a single word both joins give the same text, so the second comparison is left out.
    if (words.size() > 1 && reachable(together_length, length)) {
      best = std::max(best, string_similarity(joined(words, "", false), spellings[i]));
    }
  }
  return best;
}

std::vector<VocabularyRescorer::Candidate> VocabularyRescorer::candidates(std::span<const std::string> words,
                                                                          double minimum_similarity) const {
  SpellingKeys keys;
  for (const auto& word : words) {
    keys.keys.push_back(spelling_key(word));
    keys.lengths.push_back(character_count(keys.keys.back()));
  }
  std::vector<Candidate> out;
  std::set<std::pair<std::size_t, WordRange>> seen;
  const auto consider = [&](std::size_t term, WordRange range, double needed) {
    // The bounds test must come first, since the steps after it index by word. Only accepted spans
    // enter `seen`, so one refused here at the stricter similarity can still be taken by the
    // rescue pass at its own.
    if (range.end > words.size() || !eligible(range) || seen.contains({term, range})) return;
    const double similarity = spelling_similarity(term, keys, range, needed);
    if (similarity < needed) return;
    seen.insert({term, range});
    out.push_back({term, range, similarity});
  };
  for (std::size_t term = 0; term < vocabulary_.terms.size(); ++term) {
    if (!vocabulary_.terms[term].scored) continue;
    const auto found = starts_.find(vocabulary_.terms[term].name);
    if (found == starts_.end()) continue;
    for (std::size_t start : found->second) {
      // From start 5 in a transcript of 7 words, spans [5, 6) and [5, 7) are weighed and the two
      // longer ones fall to the bounds test.
      for (std::size_t h = 1; h <= 4; ++h) consider(term, {start, start + h}, minimum_similarity);
    }
  }
  if (!configuration_.spotter_rescue) return out;
  for (std::size_t term = 0; term < vocabulary_.terms.size(); ++term) {
    if (!vocabulary_.terms[term].scored) continue;
    for (std::size_t start = 0; start < words.size(); ++start) {
      for (std::size_t h = 1; h <= 4; ++h) {
        // The rescue tries every position and uses its own similarities in place of
        // `minimum_similarity`.
        consider(term, {start, start + h},
                 h == 1 ? configuration_.rescue_single_word_similarity : configuration_.rescue_multi_word_similarity);
      }
    }
  }
  return out;
}

std::vector<WordRange> VocabularyRescorer::candidate_ranges(std::span<const std::string> words,
                                                            double minimum_similarity) const {
  std::vector<WordRange> out;
  for (const auto& candidate : candidates(words, minimum_similarity)) out.push_back(candidate.words);
  std::ranges::sort(out);
  // Several terms may claim the same span, and a range carries no term, so repeats are dropped.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// An empty optional means there is nothing to report for this span; a failure ends the whole
// rescoring.
frames::Result<std::optional<RescoringResult>> VocabularyRescorer::score(const Candidate& candidate,
                                                                         std::span<const std::string> words,
                                                                         std::span<const WordTime> timings,
                                                                         const FrameLogProbs& frames, int blank,
                                                                         const RescoringThresholds& thresholds) {
  const auto& term = vocabulary_.terms[candidate.term];
  const auto span = words.subspan(candidate.words.begin, candidate.words.end - candidate.words.begin);
  const std::string replaced = joined(span, " ", false);
  if (replaced == term.name) return std::optional<RescoringResult>{};
  // The desktop refuses a word, or the words a replacement covers, past the bound: such words stay.
  const auto before = outer_punctuation(span.front()).first;
  const auto after = outer_punctuation(span.back()).second;
  const std::string applied = before + term.name + after;
  constexpr std::size_t kMaxScalars = talvorin::protocol::kMaxWordScalars;
  if (recognition::scalar_count(replaced) > kMaxScalars || recognition::scalar_count(applied) > kMaxScalars) {
    return std::optional<RescoringResult>{};
  }
  const double from_seconds = timings[candidate.words.begin].start - thresholds.margin_seconds;
  const double to_seconds = timings[candidate.words.end - 1].end + thresholds.margin_seconds;
  // Rounds outwards to whole frames. With frames of 0.08 s, a margin of 0.5 s and words from 1.0
  // to 1.4 s, the window runs from frame 6 to 24. `from` is negative when the words start within
  // the margin of the beginning.
  const auto from = static_cast<std::int64_t>(std::floor(from_seconds / frames.frame_seconds));
  const auto to = static_cast<std::int64_t>(std::ceil(to_seconds / frames.frame_seconds));
  const auto evidence = align_tokens(frames, term.tokens, blank, from, to);
  // Evidence found only in the margin belongs to a neighbour, not to these words.
  if (!evidence || (evidence->last_frame + 1) * frames.frame_seconds <= timings[candidate.words.begin].start ||
      evidence->first_frame * frames.frame_seconds >= timings[candidate.words.end - 1].end) {
    return std::optional<RescoringResult>{};
  }

  const auto original_tokens = TRY(tokenizer_(replaced));
  const auto original = align_tokens(frames, original_tokens, blank, from, to);
  // Words that cannot be aligned score minus infinity, so the term beats them on any finite score
  // and the other two tests decide.
  const double replaced_score = original ? original->score : -std::numeric_limits<double>::infinity();

  const double token_count = static_cast<double>(term.tokens.size());
  // The shortfall from the best possible score, averaged per token, becomes a factor that is 1
  // when there is none. A score of -6 against a best of -1.5 over 3 tokens gives exp(-1.5), about
  // 0.22; with similarity 0.9 and alpha 0.5 the combined value is about 0.56.
  const double acoustic = std::exp((evidence->score - evidence->best_possible) / token_count);
  const double combined = vocabulary_.alpha * candidate.similarity + (1 - vocabulary_.alpha) * acoustic;
  // One word below the bar is enough to restore the weight for the whole span.
  bool confident = configuration_.confident_word_bias_gate;
  for (std::size_t w = candidate.words.begin; w < candidate.words.end; ++w) {
    confident = confident && timings[w].confidence >= configuration_.confident_word_confidence;
  }
  const double weight = confident ? 0.0 : thresholds.biasing_weight;
  // All three tests must hold. With a weight of 4.5, a term at -9 beats words at -6, since -4.5 is
  // higher; if the words were confident, it would lose.
  const bool replace = evidence->score >= score_threshold(thresholds.minimum_score, term.tokens.size()) &&
                       combined >= vocabulary_.minimum_combined_confidence &&
                       evidence->score + weight >= replaced_score;

  // Filled by position, so the order must follow the fields of `RescoringResult`; swapped strings
  // or scores would still compile.
  return std::optional<RescoringResult>{RescoringResult{replaced, replaced_score, term.name, evidence->score, replace,
                                                        candidate.words, applied, term.name, combined}};
}

frames::Result<std::vector<RescoringResult>> VocabularyRescorer::rescore(std::span<const std::string> words,
                                                                         std::span<const WordTime> timings,
                                                                         const FrameLogProbs& frames, int blank,
                                                                         const RescoringThresholds& thresholds) {
  // Timings are read by word position, so the counts must agree. The negated comparison also
  // refuses a frame length that is NaN.
  if (timings.size() != words.size() || !(frames.frame_seconds > 0)) {
    return frames::Failure::worker(std::string(kVocabularyCheckFailed));
  }
  std::vector<RescoringResult> results;
  for (const auto& candidate : candidates(words, thresholds.minimum_similarity)) {
    auto scored = TRY(score(candidate, words, timings, frames, blank, thresholds));
    if (scored) results.push_back(std::move(*scored));
  }
  // Overlapping replacements: the most confident wins, then the one beating its words by most. The
  // margin lets a part of a split word find the whole term's audio; its spelling is further off.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].replace) order.push_back(i);
  }
  const auto advantage = [&](std::size_t i) { return *results[i].replacement_score - results[i].replaced_score; };
  // Full ties keep the order in which `candidates` found them. `advantage` may read the
  // replacement score unchecked because `score` sets it in every result.
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    if (results[a].confidence != results[b].confidence) return results[a].confidence > results[b].confidence;
    return advantage(a) > advantage(b);
  });
  std::vector<WordRange> taken;
  for (std::size_t i : order) {
    const WordRange r = results[i].words;
    // Ranges are half-open: with [0, 2) taken, [1, 3) overlaps and loses, while [2, 3) merely
    // touches and stays. A loser remains in the results with `replace` off and, not being in
    // `taken`, blocks no later span.
    const bool overlaps = std::ranges::any_of(taken, [&](WordRange t) { return r.begin < t.end && t.begin < r.end; });
    if (overlaps) {
      results[i].replace = false;
    } else {
      taken.push_back(r);
    }
  }
  return results;
}

}  // namespace speech::vocabulary
