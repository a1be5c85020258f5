/*
 * Tests how recognised words are swapped for approved vocabulary terms when the sound supports it,
 * in the final pass and in the live one. A test describes what was said and what was heard;
 * record() turns that into matching samples, words and tokens, and the fake keyword model scores
 * the samples. A snapshot has to be prepared before it is rescored or spotted, and the harness
 * does both in that order. Further tests take the window merging and the application of results on
 * their own. The stepping clock makes the measured times comparable with plain equality.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyword_model_fake.hpp"
#include "vocabulary/ctc_final_vocabulary.hpp"
#include "vocabulary/live_vocabulary.hpp"

namespace speech::vocabulary {
namespace {

using testing::fake_level;
using testing::fake_token;
using testing::FakeKeywordModel;
using testing::kFakeFrameSamples;

constexpr double kFrame = 0.08;

// Every reading is one millisecond after the last, so measured durations are exact.
struct StepClock final : frames::Clock {
  std::chrono::nanoseconds t{0};
  std::chrono::nanoseconds now() override { return t += std::chrono::milliseconds(1); }
};

// What was said (one frame per letter, a blank between repeated letters and between words)
// and the words the recogniser heard in its place, sharing its time evenly.
struct Said {
  // Lower-case letters and spaces; each becomes a frame of sound, so this is the evidence the
  // model finds, whatever `heard` claims.
  std::string spoken;
  std::vector<std::string> heard;
  // Low enough that the biasing weight applies; ConfidentWordsGetNoBiasingWeight shows that 0.95
  // switches it off.
  float confidence = 0.5f;
};

// The three lists describe the same stretch of time: `tokens` has one entry for each of `words`,
// and their times are seconds from the first sample. A test that breaks this agreement does so on
// purpose.
struct Recording {
  std::vector<float> samples;
  std::vector<recognition::WireWord> words;
  std::vector<recognition::TokenTiming> tokens;
  double seconds() const { return static_cast<double>(samples.size()) / recognition::kSpeechSampleRate; }
};

// Lays the parts one after another between silent frames. With the default lead, a single part
// "abc" gives 3 silent frames, 3 letters, 2 silent frames after the part and 3 at the end: 11
// frames, with the word running from frame 3 to frame 6.
Recording record(const std::vector<Said>& parts, int lead_frames = 3) {
  Recording r;
  const auto frame = [&](int token) {
    r.samples.insert(r.samples.end(), kFakeFrameSamples, token < 0 ? 0.0f : fake_level(token));
  };
  for (int i = 0; i < lead_frames; ++i) frame(-1);
  for (const Said& part : parts) {
    const double start = r.seconds();
    int previous = -1;
    for (char c : part.spoken) {
      const int token = fake_token(c);
      // CTC decoding folds equal neighbouring tokens into one, so a doubled letter needs a blank
      // between its two frames to count twice. A space has no token and becomes a single silent
      // frame here.
      if (token < 0 || token == previous) frame(-1);
      if (token >= 0) frame(token);
      previous = token;
    }
    const double end = r.seconds();
    const auto n = static_cast<double>(part.heard.size());
    for (std::size_t k = 0; k < part.heard.size(); ++k) {
      // The heard words share the span evenly, whatever their lengths: "sertraline" heard as
      // "sir", "tra", "line" takes 10 frames, and each word gets a third of them.
      const double from = start + (end - start) * static_cast<double>(k) / n;
      const double to = start + (end - start) * static_cast<double>(k + 1) / n;
      r.words.push_back({part.heard[k], from, to, part.confidence, std::nullopt, std::nullopt});
      // The leading bytes are U+2581, the mark SentencePiece puts at the start of a word. Each
      // word is one marked token, so counting words by their marks gives the length of `words`.
      r.tokens.push_back({"\xE2\x96\x81" + part.heard[k], 0, from, to, part.confidence});
    }
    // The two silent frames keep the end of one part apart from the start of the next.
    frame(-1);
    frame(-1);
  }
  for (int i = 0; i < 3; ++i) frame(-1);
  return r;
}

std::vector<std::string> texts(const std::vector<recognition::WireWord>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

// The revision matters to the cache: the same terms under another revision are prepared afresh.
VocabularyContext context_of(std::vector<VocabularyTerm> terms, std::int64_t revision = 1) {
  return {revision, "en", std::move(terms)};
}

// Terms far from every word used below, to make up a snapshot of more than ten.
std::vector<VocabularyTerm> padded(std::vector<VocabularyTerm> terms, std::size_t count) {
  // These twelve entries are the limit of what padded() can add, since the loop below indexes them
  // without a bound. Asking for 11 terms from three uses eight of them; a larger count needs more
  // fillers first.
  const char* fillers[] = {"Quixotic",  "Zymurgy",  "Xylophone", "Jacquard", "Fjord",   "Kumquat",
                           "Pneumonic", "Gazpacho", "Bivouac",   "Syzygy",   "Ukulele", "Vortex"};
  for (std::size_t i = 0; terms.size() < count; ++i) terms.push_back({fillers[i], {}});
  return terms;
}

// Holds one pipeline with its clock and fake model. The member order matters: `vocabulary` is
// initialised from `model` and `clock`, so both must be declared before it. Tests set the model's
// fields after construction, which works because the tokenizer and the provider share that same
// model.
struct Harness {
  StepClock clock;
  std::shared_ptr<FakeKeywordModel> model = std::make_shared<FakeKeywordModel>();
  // Counts calls of the provider, so a test can show that the model was not even asked for.
  int loads = 0;
  CtcFinalVocabulary vocabulary{[m = model](std::string_view text) { return m->tokenize(text); }, clock};

  // The returned function keeps a pointer to this harness and must not outlive it.
  KeywordModelProvider provider() {
    return [this]() -> frames::Result<std::shared_ptr<recognition::KeywordModel>> {
      ++loads;
      return std::shared_ptr<recognition::KeywordModel>(model);
    };
  }
  // Prepares the snapshot and rescores with it, passing on a failure of either step. The empty
  // stop token can never be triggered; the cancellation test calls rescore itself for that reason.
  frames::Result<std::vector<recognition::WireWord>> run(const VocabularyContext& context, const Recording& r) {
    auto prepared = vocabulary.prepared(context);
    if (!prepared) return std::move(prepared).error();
    return vocabulary.rescore(*prepared, r.words, r.tokens, r.samples, provider(), {});
  }
};

TEST(FinalVocabularyRescoring, AcceptsAndRejectsTermsAsTheEvidenceSays) {
  struct Case {
    const char* name;
    std::vector<VocabularyTerm> terms;
    std::vector<Said> said;
    // What the fake gives a token that was not the one spoken in a frame. At −20 a single wrong
    // letter is ruinous; −3 and −6 make near misses whose outcome depends on the thresholds.
    float other_log_prob;
    // Scores for the spoken letters themselves, by token. The values are exact in binary, so three
    // times −4 is exactly −12 and lands on the bar. For two letters, −2.5 each sums to −5 and
    // passes the tapered bar, while −3 each sums to −6 and fails.
    std::map<int, float> weak;
    std::vector<std::string> want;
  };
  const auto letter = [](char c) { return fake_token(c); };
  // Three terms stay within the one to ten for which a far spelling can be rescued. The alias
  // "sertra lean" matches the heard pair "sertra", "lean", and what gets written is the term, not
  // the alias.
  const std::vector<VocabularyTerm> three{{"Sertraline", {"sertra lean"}}, {"Mirtazapine", {}}, {"Dr O'Brien", {}}};
  // The 256 bound in numbers: 247 brackets and "sertralin" make 256 characters, but "Sertraline"
  // is one longer and would make 257, so the word stays. For covered words, "sir" with 244
  // brackets plus " tra line" makes 256 and all three go. With 250 brackets even "sir…" and "tra"
  // make 257, so only "tra line" is replaced.
  const Case cases[] = {
      {"a term split into words",
       three,
       {{"she takes", {"she", "takes"}}, {"sertraline", {"sir", "tra", "line"}}},
       -20,
       {},
       {"she", "takes", "Sertraline"}},
      {"the words were said, not the term",
       three,
       {{"sir tra lines", {"sir", "tra", "lines"}}},
       -20,
       {},
       {"sir", "tra", "lines"}},
      {"an alias heard", three, {{"sertraline", {"sertra", "lean"}}}, -20, {}, {"Sertraline"}},
      {"punctuation kept around the term", three, {{"mirtazapine", {"(mirtazepine),"}}}, -20, {}, {"(Mirtazapine),"}},
      {"a term already spelled right", three, {{"mirtazapine", {"Mirtazapine"}}}, -20, {}, {"Mirtazapine"}},
      {"rescued from a far spelling with one to ten terms",
       three,
       {{"mirtazapine", {"mertasapeen"}}},
       -20,
       {},
       {"Mirtazapine"}},
      {"no rescue from a far spelling with more than ten terms",
       padded(three, 11),
       {{"mirtazapine", {"mertasapeen"}}},
       -20,
       {},
       {"mertasapeen"}},
      // Three tokens at the bar: −4 each reaches −12, −4.25 each does not.
      {"score exactly at the bar",
       {{"Abc", {}}},
       {{"abc", {"abc"}}},
       -20,
       {{letter('a'), -4.0f}, {letter('b'), -4.0f}, {letter('c'), -4.0f}},
       {"Abc"}},
      {"score just below the bar",
       {{"Abc", {}}},
       {{"abc", {"abc"}}},
       -20,
       {{letter('a'), -4.25f}, {letter('b'), -4.25f}, {letter('c'), -4.25f}},
       {"abc"}},
      // Two tokens are held to (2/3)² of the bar: −5.33.
      {"a short term tapered, passing",
       {{"Ab", {}}},
       {{"ab", {"ab"}}},
       -20,
       {{letter('a'), -2.5f}, {letter('b'), -2.5f}},
       {"Ab"}},
      {"a short term tapered, failing",
       {{"Ab", {}}},
       {{"ab", {"ab"}}},
       -20,
       {{letter('a'), -3.0f}, {letter('b'), -3.0f}},
       {"ab"}},
      // The term and the words both miss one frame; what decides is how far the term falls behind
      // the best path there: a combined confidence of 0.61 passes, 0.49 does not.
      {"combined confidence above 0.54", {{"Abcd", {}}}, {{"abcf", {"abce"}}}, -3, {}, {"Abcd"}},
      {"combined confidence below 0.54", {{"Abcd", {}}}, {{"abcf", {"abce"}}}, -6, {}, {"abce"}},
      // The desktop refuses a word, or the words a replacement covers, past 256 characters.
      {"a replacement would pass the bound",
       three,
       {{"sertraline", {std::string(247, '(') + "sertralin"}}},
       -20,
       {},
       {std::string(247, '(') + "sertralin"}},
      {"a replacement reaches the bound",
       three,
       {{"sertraline", {std::string(246, '(') + "sertralin"}}},
       -20,
       {},
       {std::string(246, '(') + "Sertraline"}},
      {"the words a replacement covers pass the bound: fewer of them are replaced",
       three,
       {{"sertraline", {"sir" + std::string(250, ')'), "tra", "line"}}},
       -20,
       {},
       {"sir" + std::string(250, ')'), "Sertraline"}},
      {"the words a replacement covers reach the bound",
       three,
       {{"sertraline", {"sir" + std::string(244, ')'), "tra", "line"}}},
       -20,
       {},
       {"Sertraline"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each case, so that no cached snapshot, model setting or count carries
    // over from the one before.
    Harness h;
    h.model->other_log_prob = c.other_log_prob;
    h.model->spoken_log_prob = c.weak;
    const Recording r = record(c.said);
    auto words = h.run(context_of(c.terms), r);
    ASSERT_TRUE(words.has_value()) << words.error().description();
    EXPECT_EQ(texts(*words), c.want);
  }
}

TEST(FinalVocabularyRescoring, ConfidentWordsGetNoBiasingWeight) {
  // The term falls 3 behind the heard word: the weight of 4.5 carries it unless the word was sure.
  for (const auto& [confidence, want] : {std::pair{0.5f, "Abcd"}, std::pair{0.95f, "abce"}}) {
    Harness h;
    h.model->other_log_prob = -3;
    // The heard word is exactly what was said, so the term loses only on its last letter, and that
    // single −3 is the whole gap. It is smaller than the weight, which is why confidence alone
    // decides between the two runs.
    const Recording r = record({{"abce", {"abce"}, confidence}});
    auto words = h.run(context_of({{"Abcd", {}}}), r);
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ(texts(*words), std::vector<std::string>{want}) << confidence;
  }
}

TEST(FinalVocabularyRescoring, ReplacedWordsCarryTheirOriginAndSpan) {
  Harness h;
  // "she" and "takes" come first, so the three covered words are r.words[2] to r.words[4], and the
  // term takes index 2 in the result.
  const Recording r = record({{"she takes", {"she", "takes"}}, {"sertraline", {"sir", "tra", "line"}}});
  auto words = h.run(context_of({{"Sertraline", {}}}), r);
  ASSERT_TRUE(words.has_value());
  ASSERT_EQ(words->size(), 3u);
  const recognition::WireWord& replaced = (*words)[2];
  // Compared exactly: the span comes from the first and last covered words, unchanged by the
  // rescoring.
  EXPECT_EQ(replaced.start, r.words[2].start);
  EXPECT_EQ(replaced.end, r.words[4].end);
  // The recogniser's confidence belonged to the words it heard, so the term must not inherit one.
  EXPECT_FALSE(replaced.confidence.has_value());
  EXPECT_EQ(replaced.vocabulary, (recognition::VocabularyReplacement{"sir tra line", "Sertraline"}));
  EXPECT_EQ((*words)[0], r.words[0]);
}

// Covers the ways out before any encoding: nothing to replace, no sound to check against, or a
// long list whose lookup finds no candidate. The words must come back untouched, with neither a
// model load nor a computation on the books.
TEST(FinalVocabularyRescoring, SkipsTheCtcPassWhenNothingCanChange) {
  const Recording plain = record({{"she walked home", {"she", "walked", "home"}}});
  struct Case {
    const char* name;
    std::vector<VocabularyTerm> terms;
    bool no_words;
    bool no_samples;
  };
  const Case cases[] = {
      {"no words", {{"Sertraline", {}}}, true, false},
      {"no samples", {{"Sertraline", {}}}, false, true},
      {"eleven terms and no hit", padded({{"Sertraline", {}}}, 11), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Recording r = plain;
    // Both lists are emptied together, because tokens that make up another number of words count
    // as a fault, and this case is meant to succeed.
    if (c.no_words) r.words.clear(), r.tokens.clear();
    if (c.no_samples) r.samples.clear();
    auto words = h.run(context_of(c.terms), r);
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ(*words, r.words);
    EXPECT_EQ(h.loads, 0);
    EXPECT_TRUE(h.model->encoded_lengths.empty());
    EXPECT_EQ(h.vocabulary.measurement().ctc_computations, 0);
    EXPECT_EQ(h.vocabulary.ctc_computations(), 0);
  }
}

// With at most ten terms there is no need for a hit in the lookup: none of these terms resembles
// the words, yet the recording is encoded once from end to end and the words stay as they were.
TEST(FinalVocabularyRescoring, EncodesTheWholeRecordingForOneToTenTermsAndMeasuresIt) {
  Harness h;
  const Recording r = record({{"she walked home", {"she", "walked", "home"}}});
  auto words = h.run(context_of({{"Sertraline", {}}, {"Mirtazapine", {}}, {"Dr O'Brien", {}}}), r);
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(*words, r.words);
  EXPECT_EQ(h.model->encoded_lengths, std::vector<std::int64_t>{static_cast<std::int64_t>(r.samples.size())});
  // Each timed step reads the clock twice, one millisecond apart.
  const VocabularyMeasurement want{.preparation_ms = 2,  // prepare, then the wait for the models
                                   .lookup_ms = 1,
                                   .ctc_ms = 1,
                                   .ctc_load_ms = 1,
                                   .scoring_ms = 2,  // set-up, then frame check and rescoring
                                   .tokenizer_loads = 0,
                                   .ctc_model_loads = 0,
                                   .ctc_computations = 1,
                                   .ctc_audio_seconds = r.seconds(),
                                   .ctc_encoded_seconds = r.seconds(),
                                   .ctc_audio_fraction = 1.0};
  // The whole structure is compared, so one more or one fewer clock reading in the pipeline shows
  // up here. A change to the timed steps has to be matched in the numbers above.
  EXPECT_EQ(h.vocabulary.measurement(), want);
  EXPECT_EQ(h.vocabulary.ctc_computations(), 1);
}

TEST(FinalVocabularyRescoring, EncodesOnlyMergedWindowsForMoreThanTenTerms) {
  // Filler words keep the two hits more than four words and two seconds apart.
  std::vector<Said> said{{"she takes", {"she", "takes"}}, {"sertraline", {"sir", "tra", "line"}}};
  // Twelve times "and then" puts 24 words between the hits. Each takes 8 frames and 2 silent ones,
  // 0.8 s, which adds up to 9.6 s.
  for (int i = 0; i < 12; ++i) said.push_back({"and then", {"and", "then"}});
  said.push_back({"mirtazapine", {"mirtazepine"}});
  // Six more words leave a full four after the second hit, so its window is not cut short by the
  // end of the transcript.
  for (int i = 0; i < 6; ++i) said.push_back({"so", {"so"}});
  const Recording r = record(said);
  Harness h;
  auto words = h.run(context_of(padded({{"Sertraline", {}}, {"Mirtazapine", {}}}, 12)), r);
  ASSERT_TRUE(words.has_value());
  const auto got = texts(*words);
  EXPECT_EQ(got[2], "Sertraline");
  // Counted rather than indexed, since turning three words into "Sertraline" moves every later
  // word forward by two.
  EXPECT_EQ(std::ranges::count(got, "Mirtazapine"), 1);

  // Windows: ±4 words and ±1 s around each hit, widened to whole 1,280-sample frames.
  const auto window = [&](std::size_t first, std::size_t last) {
    // Recomputes the expected length from the first and last word of a window. For words 0 to 8
    // the start is clamped to 0; word 8 ends at frame 44, 3.52 s, so the window ends at 4.52 s.
    // That is 56.5 frames, rounded up to 57, or 72,960 samples.
    const double start = std::max(0.0, r.words[first].start - 1.0);
    const double end = std::min(r.words[last].end + 1.0, r.seconds());
    const auto begin = static_cast<std::int64_t>(std::floor(start * 16'000)) / kFakeFrameSamples * kFakeFrameSamples;
    // Rounding up to a whole frame could run past the recording, so the sample count caps it.
    const auto stop = std::min<std::int64_t>(
        static_cast<std::int64_t>(std::ceil(end * 16'000 / kFakeFrameSamples)) * kFakeFrameSamples,
        static_cast<std::int64_t>(r.samples.size()));
    return stop - begin;
  };
  // Two words of "she takes", three of "sir tra line" and 24 fillers come before it, which makes
  // its index 29 in the words as recognised.
  const std::size_t mirtazapine = 2 + 3 + 24;
  // The first hit covers words 2 to 4. Four words before it would be −2, so that window begins at
  // word 0.
  const std::int64_t first = window(0, 4 + 4), second = window(mirtazapine - 4, mirtazapine + 4);
  EXPECT_EQ(h.model->encoded_lengths, (std::vector<std::int64_t>{first, second}));
  const auto& m = h.vocabulary.measurement();
  // The count goes up once for the rescoring, not once for each of the two windows.
  EXPECT_EQ(m.ctc_computations, 1);
  EXPECT_DOUBLE_EQ(m.ctc_encoded_seconds, static_cast<double>(first + second) / 16'000);
  // The two windows do not overlap, so no audio is encoded twice and both figures agree.
  EXPECT_DOUBLE_EQ(m.ctc_audio_seconds, m.ctc_encoded_seconds);
  EXPECT_DOUBLE_EQ(m.ctc_audio_fraction, static_cast<double>(first + second) / static_cast<double>(r.samples.size()));
  EXPECT_LT(m.ctc_audio_fraction, 1.0);
  EXPECT_LE(m.ctc_audio_seconds, r.seconds() + 0.001);
}

TEST(FinalVocabularyRescoring, FailsWithTheSentenceOfEachFault) {
  // Shared by the cases where times, tokens or frames do not fit together. A failure reported by
  // the model itself comes through with its own kind and text instead.
  const frames::Failure check = frames::Failure::worker("Vocabulary checking failed. Try transcription again.");
  const Recording good = record({{"sertraline", {"sertralin"}}});
  struct Case {
    const char* name;
    // Damages either the recording or the model. The lambdas capture nothing, which is what lets
    // them convert to this plain function pointer. NaN has its own case because every ordering
    // comparison with it is false, so checks for a late or reversed time can miss it.
    void (*spoil)(Recording&, FakeKeywordModel&);
    frames::Failure want;
    // One term leads to encoding the whole recording. The last case replaces this with eleven,
    // because only then are windows chosen and their coverage checked.
    std::vector<VocabularyTerm> terms = {{"Sertraline", {}}};
  };
  const Case cases[] = {
      {"a word starting after the recording", [](Recording& r, FakeKeywordModel&) { r.words[0].start = 999; }, check},
      {"a word ending before it starts", [](Recording& r, FakeKeywordModel&) { r.words[0].end = -1; }, check},
      {"a time not finite", [](Recording& r, FakeKeywordModel&) { r.words[0].end = NAN; }, check},
      {"tokens for another word count",
       [](Recording& r, FakeKeywordModel&) {
         // The mark at its start makes this token a second word, while `words` still holds one.
         r.tokens.push_back({"\xE2\x96\x81x", 1, 0, 0, 1});
       },
       check},
      {"the model fails", [](Recording&, FakeKeywordModel& m) { m.fail = frames::Failure::runtime("encoder failed"); },
       frames::Failure::runtime("encoder failed")},
      {"no frame duration", [](Recording&, FakeKeywordModel& m) { m.reported_frame_seconds = 0; }, check},
      // With more than ten terms the windows' frames must all be computed.
      {"a window not covered", [](Recording&, FakeKeywordModel& m) { m.missing_frames = 3; }, check,
       padded({{"Sertraline", {}}}, 11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // A copy, so the damage of one case does not reach the next.
    Recording r = good;
    c.spoil(r, *h.model);
    auto words = h.run(context_of(c.terms), r);
    ASSERT_FALSE(words.has_value());
    EXPECT_EQ(words.error(), c.want);
  }
}

TEST(FinalVocabularyRescoring, StopsWhenCancelled) {
  Harness h;
  const Recording r = record({{"sertraline", {"sertralin"}}});
  // Eleven terms and a near spelling would normally lead to encoding a window, so the empty list
  // of encoded lengths below is the effect of the stop and not of a missing hit.
  auto prepared = h.vocabulary.prepared(context_of(padded({{"Sertraline", {}}}, 11)));
  ASSERT_TRUE(prepared.has_value());
  std::stop_source stop;
  stop.request_stop();
  auto words = h.vocabulary.rescore(*prepared, r.words, r.tokens, r.samples, h.provider(), stop.get_token());
  ASSERT_FALSE(words.has_value());
  EXPECT_EQ(words.error(), frames::Failure::cancellation());
  EXPECT_TRUE(h.model->encoded_lengths.empty());
}

// Follows the cache through its life. Revision, language and terms together decide whether it can
// be used again: repeating the same snapshot costs no build, and changing the revision or the
// language costs one each.
TEST(FinalVocabularyPreparation, BuildsTheCacheOncePerSnapshotAndFailsTermsThatCannotBeSpelled) {
  Harness h;
  const auto context = context_of({{"Sertraline", {"sertralin"}}});
  ASSERT_TRUE(h.vocabulary.prepared(context).has_value());
  ASSERT_TRUE(h.vocabulary.prepared(context).has_value());
  EXPECT_EQ(h.vocabulary.clinician_index_builds(), 1);
  // After two calls the time reads 1 ms and not 2, so preparation time does not add up over calls.
  // The other fields keep their defaults, as nothing has been rescored yet.
  EXPECT_EQ(h.vocabulary.measurement(), (VocabularyMeasurement{.preparation_ms = 1}));
  ASSERT_TRUE(h.vocabulary.prepared(context_of(context.terms, 2)).has_value());
  EXPECT_EQ(h.vocabulary.clinician_index_builds(), 2);
  auto other_language = context;
  other_language.language = "en-GB";
  ASSERT_TRUE(h.vocabulary.prepared(other_language).has_value());
  EXPECT_EQ(h.vocabulary.clinician_index_builds(), 3);

  // No letter of the fake's vocabulary: the term cannot be spelled, and no cache is left.
  const auto failed = h.vocabulary.prepared(context_of({{"Sertraline", {}}, {"\u03a9\u03bc\u03b5\u03b3\u03b1", {}}}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), frames::Failure::worker("Vocabulary checking failed. Try transcription again."));
  // The cache of the last good snapshot is gone too, so a later call cannot pick up terms from an
  // earlier list.
  EXPECT_FALSE(h.vocabulary.has_cache());
  EXPECT_EQ(h.vocabulary.measurement().preparation_ms, 1);
  // A preparation that fails is timed but not counted as a build.
  EXPECT_EQ(h.vocabulary.clinician_index_builds(), 3);
}

TEST(VocabularyWindows, WidenSortAndMerge) {
  std::vector<recognition::WireWord> words;
  // Word i lasts from i to i + 0.5 seconds, so the expected times can be read off the indices.
  for (int i = 0; i < 40; ++i) words.push_back({"w", i * 1.0, i * 1.0 + 0.5, {}, {}, {}});
  struct Case {
    const char* name;
    // Ranges are half-open. {2, 3} is word 2 alone; four words each side give {0, 7}. Word 6 ends
    // at 6.5 s, and one second more makes 7.5, while the start would be −1 and is clamped to 0.
    std::vector<WordRange> ranges;
    double duration;
    std::vector<VocabularyWindow> want;
  };
  const Case cases[] = {
      {"one range, clamped at the start", {{2, 3}}, 40, {{{0, 7}, {0.0, 7.5}}}},
      {"clamped at the end", {{38, 40}}, 39.7, {{{34, 40}, {33.0, 39.7}}}},
      {"far apart stay apart, sorted", {{30, 31}, {10, 11}}, 40, {{{6, 15}, {5.0, 15.5}}, {{26, 35}, {25.0, 35.5}}}},
      // The first ends at 19.5 + 1 and the second starts at 21.5 − 1: touching audio merges.
      {"touching audio merges", {{10, 11}, {15, 16}}, 40, {{{6, 20}, {5.0, 20.5}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_vocabulary_windows(c.ranges, words, c.duration, 0.5), c.want);
  }
  // With the hand-picked times: one window ending at 12.0 s and the next starting there merge.
  const std::vector<recognition::WireWord> two{{"a", 0, 11.0, {}, {}, {}}, {"b", 13.0, 14.0, {}, {}, {}}};
  const std::vector<VocabularyWindow> merged{{{0, 2}, {0.0, 15.0}}};
  EXPECT_EQ(merge_vocabulary_windows(std::vector<WordRange>{{0, 1}, {1, 2}}, two, 20, 0.5), merged);
}

// Builds a result that passes every check as it stands; the cases below spoil single fields by
// name. The range is half-open and counts words of the whole transcript.
RescoringResult result(std::size_t begin, std::size_t end, std::string replaced, std::string term = "Sertraline") {
  return {replaced, -30.0, term, -1.0, true, {begin, end}, term, term, 0.9};
}

TEST(ApplyingVocabulary, ReplacesExactlyTheNamedWords) {
  const auto words_of = [](std::vector<std::string> texts) {
    std::vector<recognition::WireWord> out;
    std::array<float, 8> even{};
    // Replaced words must lose both this array and their confidence, so every input word carries
    // them to make the loss visible.
    even.fill(0.125f);
    double t = 0;
    for (auto& text : texts) {
      out.push_back({text, t, t + 0.5, 0.9f, std::nullopt, even});
      t += 1;
    }
    return out;
  };
  const auto words = words_of({"she", "takes", "some", "sir", "tra", "line", "daily"});
  // Two kinds of refusal: `positions` when a sound result does not fit the words, by text, overlap
  // or end, and `evidence` when the result is unusable in itself, such as an empty range or a
  // missing text.
  const frames::Failure positions =
      frames::Failure::worker("Vocabulary replacement positions do not match the recognized words.");
  const frames::Failure evidence = frames::Failure::worker("Vocabulary replacement evidence is invalid.");
  struct Case {
    const char* name;
    std::vector<RescoringResult> results;
    // Index in the transcript of the first word passed in. A range from 103 with an offset of 100
    // means word 3 here; one that begins at 99 lies before the words and is refused.
    std::int64_t offset;
    std::optional<std::vector<std::string>> want;
    std::optional<frames::Failure> failure;
  };
  auto infinite = result(3, 6, "sir tra line");
  // Only this direction is refused. Minus infinity is the logarithm of a zero probability, a
  // possible score for words the sound rules out, and the next result must pass with it.
  infinite.replaced_score = INFINITY;
  auto minus_infinite = result(3, 6, "sir tra line");
  minus_infinite.replaced_score = -INFINITY;
  auto no_replacement = result(3, 6, "sir tra line");
  no_replacement.replacement_text.reset();
  auto blank_applied = result(3, 6, "sir tra line");
  // Not empty, but only white space, which has to count as blank as well.
  blank_applied.applied_text = " \n";
  auto not_marked = result(3, 6, "sir tra line");
  not_marked.replace = false;
  auto nan_score = result(3, 6, "sir tra line");
  nan_score.replacement_score = NAN;
  const Case cases[] = {
      {"three words become one",
       {result(3, 6, "sir tra line")},
       0,
       std::vector<std::string>{"she", "takes", "some", "Sertraline", "daily"},
       {}},
      {"a different third word", {result(3, 6, "sir tra lines")}, 0, {}, positions},
      {"overlapping results", {result(3, 5, "sir tra"), result(4, 6, "tra line")}, 0, {}, positions},
      {"adjacent results, given out of order",
       {result(5, 6, "line", "Lyne"), result(3, 5, "sir tra")},
       0,
       std::vector<std::string>{"she", "takes", "some", "Sertraline", "Lyne", "daily"},
       {}},
      {"with an offset",
       {result(103, 106, "sir tra line")},
       100,
       std::vector<std::string>{"she", "takes", "some", "Sertraline", "daily"},
       {}},
      {"before the offset", {result(99, 101, "she takes")}, 100, {}, evidence},
      {"past the words", {result(6, 8, "daily x")}, 0, {}, positions},
      {"an empty range", {result(3, 3, "")}, 0, {}, evidence},
      {"a replaced score of +inf", {infinite}, 0, {}, evidence},
      {"a replaced score of −inf is fine",
       {minus_infinite},
       0,
       std::vector<std::string>{"she", "takes", "some", "Sertraline", "daily"},
       {}},
      {"no replacement text", {no_replacement}, 0, {}, evidence},
      {"a blank applied text", {blank_applied}, 0, {}, evidence},
      {"not marked for replacement", {not_marked}, 0, {}, evidence},
      {"a replacement score not finite", {nan_score}, 0, {}, evidence},
      {"no results", {}, 0, std::vector<std::string>{"she", "takes", "some", "sir", "tra", "line", "daily"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = applying_vocabulary(c.results, words, c.offset);
    // Each case sets either `want` or `failure`, never both; the failure is read without a check
    // in the other branch.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().description();
      EXPECT_EQ(texts(*got), *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.failure);
    }
  }
  const auto applied = applying_vocabulary(std::vector{result(3, 6, "sir tra line")}, words, 0);
  ASSERT_TRUE(applied.has_value());
  // The term runs from the start of "sir" at 3.0 to the end of "line" at 5.5, and keeps the heard
  // words as its origin.
  EXPECT_EQ((*applied)[3],
            (recognition::WireWord{"Sertraline", 3.0, 5.5, std::nullopt,
                                   recognition::VocabularyReplacement{"sir tra line", "Sertraline"}, std::nullopt}));
  // "daily" moves from index 6 to 4, since three words became one, and keeps all its fields.
  EXPECT_EQ((*applied)[4], words[6]);
}

TEST(LiveVocabulary, ChecksEachPhraseWithTheLiveThresholds) {
  // Three tokens at −2 each score −6, inside the live bar of −6.5; at −2.25 they score −6.75.
  for (const auto& [weak, want] : {std::pair{-2.0f, "Abc"}, std::pair{-2.25f, "abc"}}) {
    SCOPED_TRACE(weak);
    StepClock clock;
    auto model = std::make_shared<FakeKeywordModel>();
    // Only the term's letters are weakened, so the bar is tested on "Abc" alone. The final pass
    // would accept both values, as its bar for three tokens is −12.
    for (char c : {'a', 'b', 'c'}) model->spoken_log_prob[fake_token(c)] = weak;
    CtcFinalVocabulary vocabulary([model](std::string_view text) { return model->tokenize(text); }, clock);
    auto prepared = vocabulary.prepared(context_of({{"Abc", {}}}));
    ASSERT_TRUE(prepared.has_value());
    LiveVocabularySpotter spotter(
        *prepared, model, [model](std::string_view t) { return model->tokenize(t); }, clock);
    const Recording phrase = record({{"then", {"then"}}, {"abc", {"abc"}}});
    // The position given here comes back in the results' ranges: "abc" is word 1 of the phrase and
    // word 41 of the transcript. The same 40 must go to applying_vocabulary below, or the ranges
    // would miss the words.
    auto results = spotter.spot(phrase.words, 40, phrase.tokens, phrase.samples, {});
    ASSERT_TRUE(results.has_value());
    // The phrase's words are the transcript's words from position 40 on.
    std::vector<recognition::WireWord> unreleased = phrase.words;
    auto applied = applying_vocabulary(*results, unreleased, 40);
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(texts(*applied), (std::vector<std::string>{"then", want}));
    EXPECT_EQ(spotter.measurement(), (streaming::LiveVocabularyMeasurement{1, 1.0}));
  }
}

TEST(LiveVocabulary, PreparesThroughTheResourcesAndNamesOneFailure) {
  StepClock clock;
  auto model = std::make_shared<FakeKeywordModel>();
  // Captured by reference, so clearing it later changes what the same resources do on the next
  // call.
  bool model_fails = true;
  VocabularyResources resources(
      [&]() -> frames::Result<std::shared_ptr<FinalVocabulary>> {
        return std::shared_ptr<FinalVocabulary>(std::make_shared<CtcFinalVocabulary>(
            [model](std::string_view text) { return model->tokenize(text); }, clock));
      },
      [&]() -> frames::Result<std::shared_ptr<recognition::KeywordModel>> {
        if (model_fails) return frames::Failure::runtime("no weights");
        return std::shared_ptr<recognition::KeywordModel>(model);
      });
  // One sentence stands for both causes tried below, a model that does not load and a term that
  // cannot be spelled.
  const frames::Failure unavailable =
      frames::Failure::worker("The approved vocabulary could not be prepared for live transcription.");
  const auto snapshot = context_of({{"Sertraline", {}}});
  auto failed = live_vocabulary_spotter(resources, snapshot, clock);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), unavailable);
  auto unspellable = live_vocabulary_spotter(resources, context_of({{"\u03a9\u03bc\u03b5\u03b3\u03b1", {}}}), clock);
  ASSERT_FALSE(unspellable.has_value());
  EXPECT_EQ(unspellable.error(), unavailable);

  model_fails = false;
  // Succeeds with the same resources that failed before, so the earlier model failure was not
  // kept.
  auto spotter = live_vocabulary_spotter(resources, snapshot, clock);
  ASSERT_TRUE(spotter.has_value());
  // The final transcription of the same recording finds the snapshot prepared.
  auto* pipeline = dynamic_cast<CtcFinalVocabulary*>(resources.pipeline().value().get());
  ASSERT_NE(pipeline, nullptr);
  // The first call built the snapshot before the model failed to load. The unspellable one then
  // emptied the cache without counting as a build, so the third call had to build again: two in
  // all.
  EXPECT_EQ(pipeline->clinician_index_builds(), 2);
  ASSERT_TRUE(pipeline->prepare(snapshot));
  // Still two, so the live preparation serves the final pass without a second build.
  EXPECT_EQ(pipeline->clinician_index_builds(), 2);
  const Recording phrase = record({{"sertraline", {"sir", "tra", "line"}}});
  auto results = (*spotter)->spot(phrase.words, 0, phrase.tokens, phrase.samples, {});
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].applied_text, "Sertraline");
}

TEST(FinalVocabularyFactory, WrapsTheKeywordModelsTokenizer) {
  auto model = std::make_shared<FakeKeywordModel>();
  const auto factory = ctc_final_vocabulary_factory();
  // Without a model there is no tokenizer to wrap, and the factory gives back no pipeline.
  EXPECT_EQ(factory(nullptr), nullptr);
  const auto pipeline = factory(model);
  ASSERT_NE(pipeline, nullptr);
  ASSERT_TRUE(pipeline->prepare(context_of({{"Sertraline", {}}})));
  const Recording r = record({{"sertraline", {"sir", "tra", "line"}}});
  // Through the general interface rescore takes the snapshot itself. This one is a new object
  // equal to the one prepared above.
  auto words = pipeline->rescore(context_of({{"Sertraline", {}}}), r.words, r.tokens, r.samples,
                                 [&]() -> frames::Result<std::shared_ptr<recognition::KeywordModel>> {
                                   return std::shared_ptr<recognition::KeywordModel>(model);
                                 });
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(texts(*words), std::vector<std::string>{"Sertraline"});
  // Shows that the term was accepted after a check against the sound and not on its spelling
  // alone.
  EXPECT_EQ(pipeline->measurement().ctc_computations, 1);
}

}  // namespace
}  // namespace speech::vocabulary
