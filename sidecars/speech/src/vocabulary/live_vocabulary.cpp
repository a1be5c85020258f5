/*
 * Checks one phrase at a time against the prepared terms and packages the accepted replacements
 * for later use. spot() finds text candidates in the index, encodes the phrase's audio, lets the
 * rescorer decide, and shifts the accepted results to transcript positions. check() wraps them in
 * a function that applies them once the words are released. The factory at the end assembles a
 * spotter from the shared resources.
 */
#include "vocabulary/live_vocabulary.hpp"

namespace speech::vocabulary {

// The model must not be null, since its vocabulary size is read here as the blank's index, the
// value the spotter requires of each block. The clock is held by reference and must outlive this
// object.
LiveVocabularySpotter::LiveVocabularySpotter(CtcFinalVocabulary::Prepared prepared,
                                             std::shared_ptr<recognition::KeywordModel> model, CtcTokenizer tokenizer,
                                             frames::Clock& clock)
    : prepared_(std::move(prepared)),
      spotter_(model, model->vocabulary_size()),
      tokenizer_(std::move(tokenizer)),
      clock_(clock) {}

frames::Result<std::vector<RescoringResult>> LiveVocabularySpotter::spot(
    std::span<const recognition::WireWord> words, std::size_t raw_offset,
    std::span<const recognition::TokenTiming> tokens, std::span<const float> samples, std::stop_token cancel) {
  if (words.empty() || samples.empty()) return std::vector<RescoringResult>{};
  const auto start = clock_.now();
  ++measurement_.segments;
  // The destructor adds the elapsed milliseconds on every way out, including early returns and
  // failures.
  struct Account {
    frames::Clock& clock;
    double& field;
    std::chrono::nanoseconds start;
    ~Account() { field += static_cast<double>((clock.now() - start).count()) / 1e6; }
  } account{clock_, measurement_.milliseconds, start};

  const std::vector<WordTime> timings = word_times(tokens);
  // Words and timings are paired by position from here on, so a differing count fails the check
  // instead of shifting times onto the wrong words.
  if (timings.size() != words.size()) return frames::Failure::worker(std::string(kVocabularyCheckFailed));
  std::vector<std::string> texts;
  for (const auto& word : words) texts.push_back(word.text);
  const auto hits = prepared_->index.hits(texts);
  const std::size_t n = prepared_->terms.size();
  // With 1 to 10 terms the audio is searched even when no text came close; with more, a phrase
  // without hits ends here and the model is not run.
  const bool whole = n >= 1 && n <= kWholeRecordingTermLimit;
  if (!whole && hits.empty()) return std::vector<RescoringResult>{};

  RescorerConfiguration configuration;
  configuration.spotter_rescue = whole;
  VocabularyRescorer rescorer(prepared_->scoring, tokenizer_, configuration,
                              candidate_starts(hits, prepared_->term_names), std::nullopt);
  // Empty ranges ask for the whole phrase to be encoded in one piece.
  const FrameLogProbs frames = TRY(spotter_.log_probs(samples, {}, cancel));
  // Live checking weighs the term as the final pass does, so a phrase is judged alike both times.
  const RescoringThresholds thresholds{kVocabularyBiasingWeight, kLiveMarginSeconds, kLiveMinimumSimilarity,
                                       kLiveDetectionMinimumScore};
  auto results = TRY(rescorer.rescore(texts, timings, frames, spotter_.blank(), thresholds));
  std::vector<RescoringResult> kept;
  for (auto& result : results) {
    if (!result.replace) continue;
    // The rescorer counts from the phrase's first word: with an offset of 40, words 2 to 4 become
    // 42 to 44.
    result.words = {result.words.begin + raw_offset, result.words.end + raw_offset};
    kept.push_back(std::move(result));
  }
  return kept;
}

frames::Result<streaming::VocabularyApplier> LiveVocabularySpotter::check(
    std::span<const recognition::WireWord> words, std::int64_t raw_offset,
    std::span<const recognition::TokenTiming> tokens, std::span<const float> samples, std::stop_token cancel) {
  auto results = TRY(spot(words, static_cast<std::size_t>(raw_offset), tokens, samples, cancel));
  // The function owns the results, so it can run after this call has returned; the offset it
  // receives is that of the released words.
  return streaming::VocabularyApplier(
      [results = std::move(results)](std::vector<recognition::WireWord> released, std::int64_t offset) {
        return applying_vocabulary(results, released, offset);
      });
}

// The steps run in order of dependence, and the keyword model is requested last, so a snapshot
// that cannot be prepared does not cause it to load. The spotter shares ownership of the prepared
// snapshot and the model, and so keeps working after the resources are cleared.
frames::Result<std::unique_ptr<LiveVocabularySpotter>> live_vocabulary_spotter(VocabularyResources& resources,
                                                                               const VocabularyContext& snapshot,
                                                                               frames::Clock& clock) {
  const frames::Failure unavailable = frames::Failure::worker(std::string(kLiveVocabularyUnavailable));
  auto pipeline = resources.pipeline();
  if (!pipeline) return unavailable;
  // Only this pipeline type exposes the prepared snapshot and tokenizer needed below; any other
  // kind counts as unavailable.
  auto* vocabulary = dynamic_cast<CtcFinalVocabulary*>(pipeline->get());
  if (vocabulary == nullptr) return unavailable;
  auto prepared = vocabulary->prepared(snapshot);
  if (!prepared) return unavailable;
  auto model = resources.models();
  if (!model) return unavailable;
  return std::make_unique<LiveVocabularySpotter>(std::move(*prepared), std::move(*model), vocabulary->tokenizer(),
                                                 clock);
}

}  // namespace speech::vocabulary
