// The streaming recogniser with an approved-vocabulary check: words wait for their phrase to be
// checked, the check sees the phrase's words, tokens and audio, and its replacements reach the
// word buffer at the right transcript positions.
#include "streaming/live_phrase_check.hpp"

#include <gtest/gtest.h>

#include <map>

#include "scripted_window_decoder.hpp"
#include "streaming/streaming_recognizer.hpp"

namespace speech::streaming {
namespace {

using testing::positional_audio;
using testing::ScriptedWindowDecoder;
using testing::ScriptToken;

// What one call of the check was given, kept so that a test can compare it with the script after
// the stream has ended.
struct CheckCall {
  std::vector<std::string> words;
  std::int64_t raw_offset = 0;
  double first_word_start = 0;
  double last_word_end = 0;
  float first_sample = 0;  // the positional audio's value: position + 1
  std::size_t samples = 0;
  double first_token_start = 0;  // relative to the phrase's first sample
};

// Replaces every run of words whose texts joined by spaces are a key by one word with the
// key's value, checking that the run sits at the transcript position it was seen at.
class ReplacingCheck final : public LivePhraseCheck {
 public:
  explicit ReplacingCheck(std::map<std::string, std::string> terms) : terms_(std::move(terms)) {}

  // Needs at least one word and one token, since it reads the front of both. Cancellation is
  // tested before the scripted failure, and neither path records a call or adds to the
  // measurement, so calls and measured_ count completed checks.
  frames::Result<VocabularyApplier> check(std::span<const recognition::WireWord> words, std::int64_t raw_offset,
                                          std::span<const recognition::TokenTiming> tokens,
                                          std::span<const float> samples, std::stop_token cancel) override {
    if (cancel.stop_requested()) return frames::Failure::cancellation();
    if (fail) return frames::Failure::worker("spotter failure");
    CheckCall call{.raw_offset = raw_offset,
                   .first_word_start = words.front().start,
                   .last_word_end = words.back().end,
                   .first_sample = samples.empty() ? 0.0F : samples.front(),
                   .samples = samples.size(),
                   .first_token_start = tokens.front().start};
    struct Hit {
      // Position in the raw transcript, before replacements: raw_offset plus the index in the
      // phrase. It stays valid after the check returns, when the words are released at an offset
      // of their own.
      std::int64_t position;
      std::size_t length;
      std::string original, term;
    };
    std::vector<Hit> hits;
    for (std::size_t i = 0; i < words.size(); ++i) {
      call.words.push_back(words[i].text);
      for (const auto& [original, term] : terms_) {
        std::string joined;
        // Grows a run from word i until it is as long as the key. For "w5x w6x" the run is "w5x"
        // (3 of 7 characters), then "w5x w6x", which matches with length 2. The run stops at the
        // end of the phrase, so a term split over two phrases is not found.
        for (std::size_t n = 0; i + n < words.size() && joined.size() < original.size(); ++n) {
          joined += (n > 0 ? " " : "") + words[i + n].text;
          if (joined == original) hits.push_back({raw_offset + std::int64_t(i), n + 1, original, term});
        }
      }
    }
    calls.push_back(std::move(call));
    ++measured_.segments;
    // A fixed cost per call, so the expected total is 1.5 times the number of calls.
    measured_.milliseconds += 1.5;
    // The hits are captured by copy because the applier runs later, when the buffer releases the
    // words, and the local vector is gone by then.
    return VocabularyApplier([hits](std::vector<recognition::WireWord> released,
                                    std::int64_t offset) -> frames::Result<std::vector<recognition::WireWord>> {
      // Works from the last hit to the first, because erasing words moves those behind them.
      // Merging "w5x w6x" first would put w10x at index 9 while its hit still says 10.
      for (auto hit = hits.rbegin(); hit != hits.rend(); ++hit) {
        // Index of the hit among the released words. It is negative when the hit lies before them;
        // the loop below then adds nothing, as it stops early when the hit runs past their end,
        // and the comparison with the original text fails.
        const std::int64_t at = hit->position - offset;
        std::string joined;
        for (std::size_t n = 0; n < hit->length && at >= 0 && at + std::int64_t(n) < std::int64_t(released.size());
             ++n) {
          joined += (n > 0 ? " " : "") + released[std::size_t(at) + n].text;
        }
        // A mismatch means that the words were released at another position than the one they were
        // checked at, so the release fails rather than putting the term on the wrong word.
        if (joined != hit->original) {
          return frames::Failure::worker("Vocabulary replacement positions do not match the recognized words.");
        }
        const auto first = released.begin() + at;
        first->vocabulary = recognition::VocabularyReplacement{.original = hit->original, .term = hit->term};
        first->text = hit->term;
        // Takes the end time of the run's last word, so it has to come before the erase. The
        // merged word then spans the run, as its start is left alone. For a single word both this
        // line and the erase change nothing.
        first->end = (first + std::ptrdiff_t(hit->length) - 1)->end;
        released.erase(first + 1, first + std::ptrdiff_t(hit->length));
      }
      return released;
    });
  }
  LiveVocabularyMeasurement measurement() const override { return measured_; }

  std::vector<CheckCall> calls;
  bool fail = false;

 private:
  std::map<std::string, std::string> terms_;
  LiveVocabularyMeasurement measured_;
};

// Words every 0.3 s, with a second of silence after word 9.
std::vector<ScriptToken> phrase_script() {
  std::vector<ScriptToken> script;
  std::int64_t at = 500;
  for (int word = 0; word < 30; ++word) {
    // The first token carries the word-start mark U+2581 and the "x" continues the word, so the
    // recognised texts are "w0x", "w1x" and so on. A word split between its two tokens would
    // therefore be noticed.
    script.push_back({.sample = at, .text = "\u2581w" + std::to_string(word)});
    script.push_back({.sample = at + 1'500, .text = "x"});
    // Starts are 4,800 samples apart, except that word 10 starts 20,000 after word 9. The last
    // word starts at 500 + 28 * 4,800 + 20,000 = 154,900, inside the 160,000 samples streamed.
    at += word == 9 ? 20'000 : 4'800;
  }
  return script;
}

struct Streamed {
  std::vector<recognition::WireWord> confirmed;
  std::vector<std::int64_t> released;
};

// Plays the part of a session: append, process and release for each batch, then finish and one
// final release. The first failure of any step ends it and is returned.
frames::Result<Streamed> stream(StreamingRecognizer& recognizer, std::int64_t samples, std::int64_t batch) {
  Streamed out;
  StreamingWordBuffer buffer;
  // The order matters: the new tokens go into the buffer first, so that it holds the words which
  // the replacements and the released count refer to. Nothing is processed in between, so all
  // three describe the same state of the recogniser.
  const auto release = [&](bool final) -> frames::Status {
    buffer.append(recognizer.take_new_tokens());
    const VocabularyApplier replacements = recognizer.take_vocabulary_replacements();
    const LiveSnapshot snapshot = TRY(buffer.drain(recognizer.released_word_count(), replacements, final));
    out.confirmed.insert(out.confirmed.end(), snapshot.confirmed.begin(), snapshot.confirmed.end());
    out.released.push_back(recognizer.released_word_count());
    return frames::ok();
  };
  for (std::int64_t at = 0; at < samples; at += batch) {
    // The last batch may be shorter: batches of 17,000 end with one of 7,000 samples.
    TRY(recognizer.append(positional_audio(at, std::min(batch, samples - at))));
    TRY(recognizer.process({}));
    TRY(release(false));
  }
  TRY(recognizer.finish({}));
  TRY(release(true));
  return out;
}

constexpr std::int64_t kSamples = 10 * 16'000;

TEST(LivePhraseCheck, WordsAreReleasedPhraseByPhraseWithTheirReplacements) {
  // From many small batches to the whole audio in one; the words and their replacements must not
  // depend on the split.
  for (const std::int64_t batch : {std::int64_t{3'000}, std::int64_t{17'000}, kSamples}) {
    SCOPED_TRACE(batch);
    // Two words become one in the first phrase, moving every later word one position back.
    auto check = std::make_shared<ReplacingCheck>(std::map<std::string, std::string>{
        {"w3x", "Sertraline"}, {"w5x w6x", "Fluoxetine"}, {"w10x", "Lexapro"}, {"w20x", "Prozac"}});
    StreamingRecognizer recognizer(std::make_shared<ScriptedWindowDecoder>(phrase_script()));
    recognizer.set_vocabulary_check(check);
    const auto streamed = stream(recognizer, kSamples, batch);
    ASSERT_TRUE(streamed) << streamed.error().description();

    std::vector<std::string> want;
    for (int i = 0; i < 30; ++i) want.push_back("w" + std::to_string(i) + "x");
    // Single words are replaced while index and word number still agree, and the merged word is
    // erased last. Erased earlier, want[10] would be w11x. One merge leaves 29 of the 30 words.
    want[3] = "Sertraline";
    want[10] = "Lexapro";
    want[20] = "Prozac";
    want[5] = "Fluoxetine";
    want.erase(want.begin() + 6);
    std::vector<std::string> got;
    for (const recognition::WireWord& word : streamed->confirmed) got.push_back(word.text);
    EXPECT_EQ(got, want);
    ASSERT_EQ(streamed->confirmed.size(), 29U);
    ASSERT_TRUE(streamed->confirmed[5].vocabulary);
    EXPECT_EQ(streamed->confirmed[5].vocabulary->original, "w5x w6x");
    for (std::size_t i = 1; i < streamed->released.size(); ++i) {
      EXPECT_LE(streamed->released[i - 1], streamed->released[i]);
    }

    // Phrases follow each other, each with its own audio; the pause ends the first one at w9,
    // and none runs past the longest phrase.
    ASSERT_GE(check->calls.size(), 3U);
    EXPECT_EQ(check->calls[0].words.back(), "w9x");
    std::int64_t next = 0;
    for (const CheckCall& call : check->calls) {
      // Offsets count raw words, so the merge in the first phrase does not move the phrases after
      // it.
      EXPECT_EQ(call.raw_offset, next);
      next += std::int64_t(call.words.size());
      // The sample values give away their position: word 0 starts at sample 500, so its phrase's
      // audio must begin with the value 501.
      EXPECT_EQ(call.first_sample, float(std::int64_t(call.first_word_start * recognition::kSpeechSampleRate) + 1));
      EXPECT_NEAR(double(call.samples) / recognition::kSpeechSampleRate, call.last_word_end - call.first_word_start,
                  1e-3);
      EXPECT_NEAR(call.first_token_start, 0.0, 1e-4);
      EXPECT_LE(call.last_word_end - call.first_word_start, kLongestPhraseSeconds);
    }
    // With the offsets following on from each other, a sum of 30 means that each word was checked
    // exactly once.
    EXPECT_EQ(next, 30);
    EXPECT_EQ(recognizer.vocabulary_measurement(),
              (LiveVocabularyMeasurement{std::uint64_t(check->calls.size()), 1.5 * double(check->calls.size())}));
  }
}

TEST(LivePhraseCheck, AFailedCheckFailsTheStepAndCancellationStaysACancellation) {
  auto check = std::make_shared<ReplacingCheck>(std::map<std::string, std::string>{});
  check->fail = true;
  StreamingRecognizer recognizer(std::make_shared<ScriptedWindowDecoder>(phrase_script()));
  recognizer.set_vocabulary_check(check);
  ASSERT_TRUE(recognizer.append(positional_audio(0, kSamples)));
  const frames::Status failed = recognizer.process({});
  ASSERT_FALSE(failed);
  // The caller gets the recogniser's own message and not the "spotter failure" text of the check.
  EXPECT_EQ(failed.error(), frames::Failure::worker(std::string(kVocabularyCheckFailedDuringRun)));
  EXPECT_EQ(recognizer.released_word_count(), 0);

  // With the scripted failure off, the stop already requested is what ends finish, and its kind
  // must come through instead of being turned into a vocabulary failure.
  check->fail = false;
  std::stop_source stop;
  stop.request_stop();
  const frames::Status cancelled = recognizer.finish(stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, frames::FailureKind::Cancelled);
}

TEST(LivePhraseCheck, WithoutACheckWordsAreReleasedAtOnceAndNothingIsMeasured) {
  StreamingRecognizer recognizer(std::make_shared<ScriptedWindowDecoder>(phrase_script()));
  // Holds a term that does occur in the script, so the unchanged "w3x" below shows that the
  // cleared check was not used.
  auto check = std::make_shared<ReplacingCheck>(std::map<std::string, std::string>{{"w3x", "Sertraline"}});
  recognizer.set_vocabulary_check(check);
  recognizer.clear_vocabulary_check();
  const auto streamed = stream(recognizer, kSamples, 5'000);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->confirmed[3].text, "w3x");
  EXPECT_TRUE(check->calls.empty());
  EXPECT_EQ(recognizer.vocabulary_measurement(), LiveVocabularyMeasurement{});
}

TEST(LivePhraseCheck, TheMeasurementKeepsItsBytes) {
  EXPECT_EQ(encode(LiveVocabularyMeasurement{3, 12.5}).dump(), R"({"segments":3,"milliseconds":12.5})");
  EXPECT_EQ(encode(LiveVocabularyMeasurement{}).dump(), R"({"segments":0,"milliseconds":0.0})");
}

}  // namespace
}  // namespace speech::streaming
