/*
 * Checks finished words against approved terms by scoring the audio, and swaps in the replacements
 * the rescorer chose. The terms are first built into a cached, shared object, which is rebuilt
 * when revision, language or terms differ. rescore then validates the words, looks up hits, loads
 * the model only if it is needed, computes log probabilities, rescores and passes the chosen
 * results to applying_vocabulary. Lists of up to kWholeRecordingTermLimit terms skip the search
 * for candidate ranges; longer ones are limited to merged windows around candidates. Both stages
 * write to measurement_, which prepared clears.
 */
#include "vocabulary/ctc_final_vocabulary.hpp"

#include <algorithm>
#include <cmath>

#include "vocabulary/vocabulary_text.hpp"

namespace speech::vocabulary {
namespace {

frames::Failure check_failed() { return frames::Failure::worker(std::string(kVocabularyCheckFailed)); }
frames::Failure bad_evidence() { return frames::Failure::worker(std::string(kReplacementEvidenceInvalid)); }
frames::Failure bad_positions() { return frames::Failure::worker(std::string(kReplacementPositionsMismatch)); }

// Zero is left out on purpose of the small-list case: with no terms, rescore then leaves through
// one of its early returns and the words come back unchanged.
bool with_terms_limit(std::size_t n) { return n >= 1 && n <= kWholeRecordingTermLimit; }

// Adds the time since construction to a field when the scope ends, on every path.
class AddElapsed {
 public:
  // Keeps references, so the clock and the field must outlive the scope.
  AddElapsed(frames::Clock& clock, double& field) : clock_(clock), field_(field), start_(clock.now()) {}
  // Nanoseconds to milliseconds. It adds rather than assigns, so several scopes can share one
  // field.
  ~AddElapsed() { field_ += static_cast<double>((clock_.now() - start_).count()) / 1e6; }
  AddElapsed(const AddElapsed&) = delete;
  AddElapsed& operator=(const AddElapsed&) = delete;

 private:
  frames::Clock& clock_;
  double& field_;
  std::chrono::nanoseconds start_;
};

frames::Status check_words(std::span<const recognition::WireWord> words, double duration) {
  for (const auto& word : words) {
    // The finite tests are needed because every comparison with NaN is false and would let it
    // through. A word may end after the audio does, but may not start there.
    if (!std::isfinite(word.start) || !std::isfinite(word.end) || word.start < 0 || word.start > word.end ||
        word.start > duration) {
      return check_failed();
    }
  }
  return frames::ok();
}

// Every frame of every window must have been computed.
frames::Status check_coverage(const FrameLogProbs& frames, std::span<const VocabularyWindow> windows) {
  // Written as a negation so that NaN is refused as well as zero and negative lengths.
  if (!(frames.frame_seconds > 0)) return check_failed();
  if (frames.frame_count == 0) return frames::ok();
  for (const auto& window : windows) {
    // Rounds outwards so that partly covered frames count too. With frames of 0.08 s, a window
    // from 1.0 s to 2.1 s gives 12.5 and 26.25, so frames 12 to 26 are checked.
    const auto first = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::floor(window.audio.start / frames.frame_seconds)), 0, frames.frame_count);
    const auto unlimited_end = static_cast<std::int64_t>(std::ceil(window.audio.end / frames.frame_seconds));
    if (first > unlimited_end) return check_failed();
    // The end is limited to the frames that exist, so a window reaching past the last frame is no
    // failure.
    for (std::int64_t f = first; f < std::min(unlimited_end, frames.frame_count); ++f) {
      if (frames.row(f).empty()) return check_failed();
    }
  }
  return frames::ok();
}

void measure_encoded(VocabularyMeasurement& m, const FrameLogProbs& frames, std::size_t sample_count) {
  std::int64_t encoded = 0;
  std::int64_t distinct = 0;
  std::int64_t reach = 0;
  for (const auto& range : frames.encoded) {
    encoded += range.end - range.begin;
    // reach is the furthest end seen so far, so overlaps count once in distinct but fully in
    // encoded. Ranges 0–100 and 80–150 give 170 encoded and 150 distinct. This relies on the
    // ranges coming in order of their begin.
    const auto from = std::max(range.begin, reach);
    if (range.end > from) distinct += range.end - from;
    reach = std::max(reach, range.end);
  }
  m.ctc_encoded_seconds = static_cast<double>(encoded) / recognition::kSpeechSampleRate;
  m.ctc_audio_seconds = static_cast<double>(distinct) / recognition::kSpeechSampleRate;
  m.ctc_audio_fraction = distinct == 0 ? 0.0 : static_cast<double>(distinct) / static_cast<double>(sample_count);
}

// The result is compared with a result's replaced_text, so the single space between words is part
// of the match.
std::string joined_texts(std::span<const recognition::WireWord> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i].text;
  }
  return out;
}

frames::Status check_evidence(const RescoringResult& result, std::int64_t raw_offset) {
  // Requiring begin to be at least raw_offset keeps the unsigned subtraction in
  // applying_vocabulary from wrapping. The replaced words may score negative infinity, but the
  // replacement's score must be finite. Each optional is tested before it is read, so the order of
  // these conditions matters.
  const bool fine = raw_offset >= 0 && static_cast<std::int64_t>(result.words.begin) >= raw_offset &&
                    result.words.end > result.words.begin && result.replace && !std::isnan(result.replaced_score) &&
                    result.replaced_score != INFINITY && result.replacement_score &&
                    std::isfinite(*result.replacement_score) && result.replacement_text &&
                    !result.replacement_text->empty() && !blank_text(result.applied_text) &&
                    !blank_text(result.canonical_term);
  return fine ? frames::ok() : frames::Status(bad_evidence());
}

}  // namespace

std::vector<VocabularyWindow> merge_vocabulary_windows(std::span<const WordRange> ranges,
                                                       std::span<const recognition::WireWord> words, double duration,
                                                       double margin_seconds) {
  // One second is the least margin; NaN also ends up there, because the comparison is false.
  const double margin = margin_seconds >= 1 ? margin_seconds : 1.0;
  std::vector<VocabularyWindow> windows;
  for (const auto& range : ranges) {
    // Adds up to four words of context on each side. A range of 10 to 12 among 100 words becomes 6
    // to 16, with audio from the start of word 6 to the end of word 15, plus the margin. Testing
    // before subtracting keeps the unsigned index from wrapping.
    const std::size_t lower = range.begin >= 4 ? range.begin - 4 : 0;
    const std::size_t upper = std::min(words.size(), range.end + 4);
    // Skips ranges with no word to cover, including when words is empty, before words is indexed.
    if (upper <= lower) continue;
    windows.push_back(
        {{lower, upper},
         {std::max(0.0, words[lower].start - margin), std::min(words[upper - 1].end + margin, duration)}});
  }
  // Once sorted by start, each window need only be compared with the last merged one.
  std::ranges::stable_sort(windows, {}, [](const VocabularyWindow& w) { return w.audio.start; });
  std::vector<VocabularyWindow> merged;
  for (const auto& window : windows) {
    if (!merged.empty()) {
      auto& last = merged.back();
      const bool words_overlap = window.words.end > window.words.begin && last.words.end > last.words.begin &&
                                 window.words.begin < last.words.end && last.words.begin < window.words.end;
      // Windows that merely touch are joined too: 2–6 s and 6–9 s become 2–9 s. Windows sharing
      // words are joined even if their audio does not meet.
      if (!(window.audio.start > last.audio.end) || words_overlap) {
        last.words = {std::min(last.words.begin, window.words.begin), std::max(last.words.end, window.words.end)};
        last.audio = {std::min(last.audio.start, window.audio.start), std::max(last.audio.end, window.audio.end)};
        continue;
      }
    }
    merged.push_back(window);
  }
  return merged;
}

// Walks the results in word order, copying the untouched words before each and then one word for
// the whole replaced range. For words a b c d and a result covering 1 to 3, the output is a, the
// applied text, d; the new word starts with b and ends with c. One bad result fails the whole
// call, and no partly replaced list is returned.
frames::Result<std::vector<recognition::WireWord>> applying_vocabulary(std::span<const RescoringResult> results,
                                                                       std::span<const recognition::WireWord> words,
                                                                       std::int64_t raw_offset) {
  std::vector<const RescoringResult*> order;
  for (const auto& result : results) order.push_back(&result);
  // Sorts pointers, so the caller's results are neither copied nor reordered.
  std::ranges::stable_sort(order, {}, [](const RescoringResult* r) { return r->words.begin; });
  std::vector<recognition::WireWord> out;
  std::size_t cursor = 0;
  for (const RescoringResult* result : order) {
    TRY(check_evidence(*result, raw_offset));
    // Result positions count from the start of the stream, while words begins at raw_offset: with
    // an offset of 20, positions 22 to 24 become 2 to 4.
    const auto start = result->words.begin - static_cast<std::size_t>(raw_offset);
    const auto end = result->words.end - static_cast<std::size_t>(raw_offset);
    // The end test must come first, because subspan needs a range inside words. A start before the
    // cursor means two results overlap. The text comparison catches results that were made for
    // different words.
    if (end > words.size() || start < cursor ||
        joined_texts(words.subspan(start, end - start)) != result->replaced_text) {
      return bad_positions();
    }
    out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(cursor),
               words.begin() + static_cast<std::ptrdiff_t>(start));
    // A replacement carries the original text and the canonical term, but no confidence or speaker
    // probabilities from the words it covers.
    out.push_back(recognition::WireWord{
        .text = result->applied_text,
        .start = words[start].start,
        .end = words[end - 1].end,
        .confidence = std::nullopt,
        .vocabulary = recognition::VocabularyReplacement{result->replaced_text, result->canonical_term},
        .speaker_probabilities = std::nullopt});
    cursor = end;
  }
  out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(cursor), words.end());
  return out;
}

namespace {
// Identical strings skip the work of making canonical forms.
bool same_text(const std::string& a, const std::string& b) { return a == b || canonical_text(a) == canonical_text(b); }

bool same_term(const VocabularyTerm& a, const VocabularyTerm& b) {
  if (!same_text(a.term, b.term) || a.aliases.size() != b.aliases.size()) return false;
  // Aliases are compared position by position, so the same aliases in another order count as a
  // different term.
  for (std::size_t i = 0; i < a.aliases.size(); ++i) {
    if (!same_text(a.aliases[i], b.aliases[i])) return false;
  }
  return true;
}
}  // namespace

// Order matters here as well; a reordered list does not match and leads to a rebuild.
bool same_terms(std::span<const VocabularyTerm> a, std::span<const VocabularyTerm> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_term(a[i], b[i])) return false;
  }
  return true;
}

// Borrows the clock: the caller must keep it alive as long as this object.
CtcFinalVocabulary::CtcFinalVocabulary(CtcTokenizer tokenizer, frames::Clock& clock)
    : tokenizer_(std::move(tokenizer)), clock_(clock) {}

// Shares ownership of the clock, which must not be null. clock_ binds to what owned_clock_ points
// at, so owned_clock_ has to be declared before it in the class.
CtcFinalVocabulary::CtcFinalVocabulary(CtcTokenizer tokenizer, std::shared_ptr<frames::Clock> clock)
    : tokenizer_(std::move(tokenizer)), owned_clock_(std::move(clock)), clock_(*owned_clock_) {}

// Changes no member; the callers store the result. Tokenizing the terms can fail, and then nothing
// is returned to cache.
frames::Result<CtcFinalVocabulary::Prepared> CtcFinalVocabulary::build(const VocabularyContext& snapshot) const {
  // A term as short as one character matches too much to be worth checking.
  constexpr int kMinimumTermLength = 2;
  auto cached = std::make_shared<CachedClinician>();
  cached->revision = snapshot.revision;
  cached->language = snapshot.language;
  cached->terms = snapshot.terms;
  cached->context = TRY(tokenized_vocabulary(snapshot.terms, tokenizer_, kMinimumTermLength));
  cached->index = VocabularyIndex(snapshot.terms);
  // Needs the tokenized context, so it must stay after that step.
  cached->scoring = prepare_scoring_vocabulary(cached->context);
  for (const auto& term : snapshot.terms) cached->term_names.push_back(term.term);
  return Prepared(std::move(cached));
}

bool CtcFinalVocabulary::cached_for(const VocabularyContext& snapshot) const {
  // The terms are compared even when the revision matches, so a list changed under the same
  // revision is still rebuilt. The cheap tests run first.
  return cached_ && cached_->revision == snapshot.revision && cached_->language == snapshot.language &&
         same_terms(cached_->terms, snapshot.terms);
}

frames::Result<CtcFinalVocabulary::Prepared> CtcFinalVocabulary::prepared(const VocabularyContext& snapshot) {
  measurement_ = {};
  // Must follow the clearing of measurement_, or the clearing would not come before the time is
  // added. The time is recorded for a cache hit and a failed build too.
  AddElapsed timing(clock_, measurement_.preparation_ms);
  if (cached_for(snapshot)) return cached_;
  // Dropped before building, so a failed build leaves no terms of an earlier snapshot behind and
  // the next call tries again.
  cached_.reset();
  cached_ = TRY(build(snapshot));
  // Reached only after a successful build, so failed ones are not counted.
  ++clinician_index_builds_;
  return cached_;
}

frames::Status CtcFinalVocabulary::prepare(const VocabularyContext& snapshot) {
  TRY(prepared(snapshot));
  return frames::ok();
}

frames::Result<std::vector<recognition::WireWord>> CtcFinalVocabulary::rescore(
    const VocabularyContext& snapshot, std::vector<recognition::WireWord> words,
    std::span<const recognition::TokenTiming> tokens, std::span<const float> samples,
    const KeywordModelProvider& models) {
  if (!cached_for(snapshot)) {
    cached_.reset();
    cached_ = TRY(build(snapshot));
    ++clinician_index_builds_;
  }
  // The empty stop token can never request a stop, so this overload cannot be cancelled. Unlike
  // prepared, it does not clear measurement_.
  return rescore(cached_, std::move(words), tokens, samples, models, {});
}

frames::Result<std::vector<recognition::WireWord>> CtcFinalVocabulary::rescore(
    const Prepared& prepared, std::vector<recognition::WireWord> words,
    std::span<const recognition::TokenTiming> timings, std::span<const float> samples,
    const KeywordModelProvider& load_models, std::stop_token cancel) {
  if (words.empty() || samples.empty()) return words;
  const double duration = static_cast<double>(samples.size()) / recognition::kSpeechSampleRate;
  TRY(check_words(words, duration));
  const std::vector<WordTime> times = word_times(timings);
  // The rescorer receives texts and times side by side, so there must be exactly one time for each
  // word.
  if (times.size() != words.size()) return check_failed();

  std::vector<std::string> texts;
  for (const auto& word : words) texts.push_back(word.text);
  const auto lookup_start = clock_.now();
  const std::vector<VocabularyHit> hits = prepared->index.hits(texts);
  measurement_.lookup_ms = since(lookup_start);

  const std::size_t n = prepared->terms.size();
  // A long list without hits ends here, before the cost of loading the model.
  if (!with_terms_limit(n) && hits.empty()) return words;

  const auto load_start = clock_.now();
  // Kept as a Result and unwrapped only after the timing, so a failed load is measured too.
  auto loaded = load_models();
  measurement_.ctc_load_ms = since(load_start);
  // Load time is counted twice on purpose of reporting: in its own field and within preparation.
  measurement_.preparation_ms += measurement_.ctc_load_ms;
  const std::shared_ptr<recognition::KeywordModel> model = TRY(std::move(loaded));
  KeywordSpotter spotter(model, model->vocabulary_size());

  // Declared outside the timed block because the rescorer is used again after the log
  // probabilities are ready.
  std::optional<VocabularyRescorer> rescorer;
  std::vector<WordRange> ranges;
  {
    // The block ends this timer before the model runs, so model time is not booked as scoring; a
    // second timer further down adds to the same field.
    AddElapsed scoring(clock_, measurement_.scoring_ms);
    RescorerConfiguration configuration;
    configuration.spotter_rescue = with_terms_limit(n);
    rescorer.emplace(prepared->scoring, tokenizer_, configuration, candidate_starts(hits, prepared->term_names),
                     std::nullopt);
    // For short lists ranges stays empty, and so does the list of audio ranges given to the
    // spotter.
    if (n > kWholeRecordingTermLimit) ranges = rescorer->candidate_ranges(texts, kVocabularyMinimumSimilarity);
  }
  if (!with_terms_limit(n) && ranges.empty()) return words;

  const auto windows = merge_vocabulary_windows(ranges, words, duration, kVocabularyMarginSeconds);
  // This counter runs over the object's life, while the measurement describes one run. Both are
  // set before the computation, so a failed or cancelled one counts.
  ++ctc_computations_;
  measurement_.ctc_computations = 1;
  std::vector<AudioRange> audio;
  for (const auto& window : windows) audio.push_back(window.audio);
  const auto ctc_start = clock_.now();
  auto computed = spotter.log_probs(samples, audio, cancel);
  measurement_.ctc_ms = since(ctc_start);
  const FrameLogProbs frames = TRY(std::move(computed));
  measure_encoded(measurement_, frames, samples.size());

  AddElapsed scoring(clock_, measurement_.scoring_ms);
  TRY(check_coverage(frames, windows));
  std::vector<RescoringResult> kept;
  if (n > 0) {
    // The larger of the two similarity floors applies, so the prepared terms can raise the minimum
    // but not lower it.
    const RescoringThresholds thresholds{kVocabularyBiasingWeight, kVocabularyMarginSeconds,
                                         std::max(prepared->scoring.minimum_similarity, kVocabularyMinimumSimilarity),
                                         prepared->scoring.minimum_ctc_score};
    auto results = TRY(rescorer->rescore(texts, times, frames, spotter.blank(), thresholds));
    for (auto& result : results) {
      // Results not marked for replacement must be dropped here, because check_evidence treats
      // them as invalid and would fail the whole call.
      if (result.replace) kept.push_back(std::move(result));
    }
  }
  // The offset is 0 because result positions index this complete word list directly.
  return applying_vocabulary(kept, words, 0);
}

FinalVocabularyFactory ctc_final_vocabulary_factory() {
  auto clock = std::make_shared<frames::BootClock>();
  // Every vocabulary made by this factory shares one clock, kept alive by the captured pointer. A
  // null model gives a null vocabulary.
  return [clock](std::shared_ptr<recognition::KeywordModel> model) -> std::shared_ptr<FinalVocabulary> {
    if (!model) return nullptr;
    // Captures the model by shared pointer, so it lives at least as long as the tokenizer that
    // calls it.
    CtcTokenizer tokenizer = [model](std::string_view text) { return model->tokenize(text); };
    return std::make_shared<CtcFinalVocabulary>(std::move(tokenizer), clock);
  };
}

}  // namespace speech::vocabulary
