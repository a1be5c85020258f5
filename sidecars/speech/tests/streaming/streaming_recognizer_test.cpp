// The windowed streaming recogniser over a scripted window decoder: append-only output however
// the audio is split, the window each step decodes, the silence padding at the end, reset,
// failures and the released word count.
#include "streaming/streaming_recognizer.hpp"

#include <gtest/gtest.h>

#include <random>

#include "scripted_window_decoder.hpp"
#include "streaming/streaming_word_buffer.hpp"

namespace speech::streaming {
namespace {

using testing::DecodedWindow;
using testing::positional_audio;
using testing::ScriptedWindowDecoder;
using testing::ScriptToken;

// Samples per encoder frame: 80 ms at 16 kHz.
constexpr std::int64_t kFrame = 1'280;

// A word every ~0.3 s over 20 s, two tokens per word, some on frame edges.
std::vector<ScriptToken> speech_script(std::int64_t samples) {
  std::vector<ScriptToken> script;
  int word = 0;
  // The step of 4,799 is not a multiple of a frame, so the starts drift across the frame and chunk
  // edges. The loop's margin of 2,000 samples keeps both tokens of the last word inside the audio.
  for (std::int64_t at = 640; at + 2'000 < samples; at += 4'799, ++word) {
    script.push_back({.sample = at, .text = "\u2581w" + std::to_string(word)});
    script.push_back({.sample = at + (word % 3 == 0 ? kFrame : 1'000), .text = "x"});
  }
  return script;
}

std::vector<recognition::TokenTiming> expected_tokens(const std::vector<ScriptToken>& script, std::int64_t samples) {
  std::vector<recognition::TokenTiming> out;
  // Times count from the start of the stream, not of a window, and no token may end after the
  // audio does.
  const double audio_end = static_cast<double>(samples) / recognition::kSpeechSampleRate;
  for (const ScriptToken& s : script) {
    const double start = static_cast<double>(s.sample) / recognition::kSpeechSampleRate;
    out.push_back({.text = s.text,
                   .id = 7,
                   .start = start,
                   .end = std::min(start + s.seconds, audio_end),
                   .confidence = s.confidence});
  }
  return out;
}

// ASSERT_EQ leaves only this helper, not the calling test; it keeps the loop from reading past the
// shorter list. The id is not compared.
void expect_same_tokens(const std::vector<recognition::TokenTiming>& got,
                        const std::vector<recognition::TokenTiming>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].text, want[i].text);
    EXPECT_NEAR(got[i].start, want[i].start, 1e-9);
    EXPECT_NEAR(got[i].end, want[i].end, 1e-9);
    EXPECT_EQ(got[i].confidence, want[i].confidence);
  }
}

struct StreamRun {
  std::vector<recognition::TokenTiming> tokens;
  // One count after each append and a last one after finish, so the second to last entry is the
  // state just before the end.
  std::vector<std::int64_t> released_counts;
};

// Streams `samples` in appends of the given sizes (cycled), processing and taking tokens after
// each, then finishes.
StreamRun stream(StreamingRecognizer& recognizer, std::int64_t samples, const std::vector<std::int64_t>& sizes) {
  StreamRun run;
  std::int64_t at = 0;
  // Ends only when the position reaches samples, so sizes must not be empty and must hold positive
  // values. The last append is cut to what is left.
  for (std::size_t i = 0; at < samples; ++i) {
    const std::int64_t n = std::min(sizes[i % sizes.size()], samples - at);
    EXPECT_TRUE(recognizer.append(positional_audio(at, n)));
    EXPECT_TRUE(recognizer.process({}));
    at += n;
    for (recognition::TokenTiming& t : recognizer.take_new_tokens()) run.tokens.push_back(std::move(t));
    run.released_counts.push_back(recognizer.released_word_count());
  }
  EXPECT_TRUE(recognizer.finish({}));
  for (recognition::TokenTiming& t : recognizer.take_new_tokens()) run.tokens.push_back(std::move(t));
  run.released_counts.push_back(recognizer.released_word_count());
  return run;
}

std::vector<std::int64_t> random_sizes(unsigned seed, std::int64_t largest) {
  // A fixed seed repeats the same sizes on each run, but the distribution may give other values
  // under another standard library, so no test may depend on particular sizes. They start at 1,
  // because an append of 0 samples would not advance the stream.
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> size(1, largest);
  std::vector<std::int64_t> sizes(97);
  for (auto& s : sizes) s = size(random);
  return sizes;
}

TEST(StreamingRecognizer, OutputIsTheScriptOnceWhateverTheSplitOfTheAudio) {
  // 320,333 samples are 250 frames and a part of one, so finish also has to deal with a partial
  // last frame.
  constexpr std::int64_t kSamples = 20 * 16'000 + 333;
  const auto script = speech_script(kSamples);
  const auto want = expected_tokens(script, kSamples);
  struct Case {
    const char* name;
    std::vector<std::int64_t> sizes;
  };
  const Case cases[] = {
      {"one append", {kSamples}},
      {"one frame at a time", {kFrame}},
      {"odd sizes", {1'000, 7, 33'279, 1}},
      {"random sizes up to a window", random_sizes(1, 96 * kFrame)},
      {"random small sizes", random_sizes(2, 3'000)},
      {"largest request batches", {262'144}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new decoder for each case, as it records the windows it was given.
    auto decoder = std::make_shared<ScriptedWindowDecoder>(script);
    StreamingRecognizer recognizer(decoder);
    const StreamRun run = stream(recognizer, kSamples, c.sizes);
    expect_same_tokens(run.tokens, want);
    // 96 frames are the largest window: 70 of left context, a chunk of 13 and a look-ahead of 13.
    // One append of the whole audio must still be decoded in pieces of that size.
    for (const DecodedWindow& w : decoder->windows) EXPECT_LE(w.samples, 96 * kFrame);
  }
}

TEST(StreamingRecognizer, EachStepDecodesLeftContextChunkAndLookAhead) {
  struct Case {
    const char* name;
    std::int64_t samples;
    // A window is its first sample, its length and the samples of silence at its end. With 39
    // frames less one sample, the second window lacks one sample, and the third, 52 frames long,
    // is padded with 13 frames and one sample.
    std::vector<DecodedWindow> after_process;  // first and later windows, in order
    std::vector<DecodedWindow> after_finish;   // the windows `finish` adds
    std::int64_t cursor_after_process;
  };
  const Case cases[] = {
      {"no look-ahead yet", 26 * kFrame - 1, {}, {{0, 26 * kFrame, 1}, {0, 39 * kFrame, 13 * kFrame + 1}}, 0},
      {"exactly one chunk and its look-ahead", 26 * kFrame, {{0, 26 * kFrame, 0}}, {{0, 39 * kFrame, 13 * kFrame}}, 13},
      {"one sample less than a second step",
       39 * kFrame - 1,
       {{0, 26 * kFrame, 0}},
       {{0, 39 * kFrame, 1}, {0, 52 * kFrame, 13 * kFrame + 1}},
       13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = std::make_shared<ScriptedWindowDecoder>(std::vector<ScriptToken>{});
    StreamingRecognizer recognizer(decoder);
    ASSERT_TRUE(recognizer.append(positional_audio(0, c.samples)));
    ASSERT_TRUE(recognizer.process({}));
    EXPECT_EQ(decoder->windows, c.after_process);
    // A step moves the cursor by 13 frames and needs the 13 after them as look-ahead, so the first
    // one waits for 26 frames; one sample less and process decodes nothing.
    EXPECT_EQ(recognizer.committed_frames(), c.cursor_after_process);
    ASSERT_TRUE(recognizer.finish({}));
    // The windows recorded after those of process, which are the ones finish added.
    const std::vector<DecodedWindow> added(
        decoder->windows.begin() + static_cast<std::ptrdiff_t>(c.after_process.size()), decoder->windows.end());
    EXPECT_EQ(added, c.after_finish);
    // Finish goes on until the cursor has passed the last sample, which is why 26 full frames
    // still need a second window that is padded by 13.
    EXPECT_GE(recognizer.committed_frames() * kFrame, c.samples);
  }
}

TEST(StreamingRecognizer, WindowsSlideOnceTheLeftContextIsFull) {
  auto decoder = std::make_shared<ScriptedWindowDecoder>(std::vector<ScriptToken>{});
  StreamingRecognizer recognizer(decoder);
  ASSERT_TRUE(recognizer.append(positional_audio(0, 200 * kFrame)));
  ASSERT_TRUE(recognizer.process({}));
  // Cursors 0, 13, ... 169: the last whose look-ahead (26 frames on) has arrived.
  ASSERT_EQ(decoder->windows.size(), 14U);
  EXPECT_EQ(decoder->windows[5], (DecodedWindow{0, 91 * kFrame, 0}));           // cursor 65: all left context there is
  EXPECT_EQ(decoder->windows[6], (DecodedWindow{8 * kFrame, 96 * kFrame, 0}));  // cursor 78: 70 frames back
  // Cursor 169 reads from frame 99 up to frame 195. The next, 182, would need frame 208 and has to
  // wait for finish.
  EXPECT_EQ(decoder->windows[13], (DecodedWindow{99 * kFrame, 96 * kFrame, 0}));
  EXPECT_EQ(recognizer.committed_frames(), 182);
  ASSERT_TRUE(recognizer.finish({}));
  ASSERT_EQ(decoder->windows.size(), 16U);
  // Cursor 182 ends at frame 208, 8 past the audio, and cursor 195 at frame 221, 21 past it.
  // Padding goes at the end, and the windows keep their length of 96 frames.
  EXPECT_EQ(decoder->windows[14], (DecodedWindow{112 * kFrame, 96 * kFrame, 8 * kFrame}));
  EXPECT_EQ(decoder->windows[15], (DecodedWindow{125 * kFrame, 96 * kFrame, 21 * kFrame}));
}

TEST(StreamingRecognizer, KeepsOnlyTheChunkAfterTheCursor) {
  // One token per frame: each must come out exactly once and never from a window's look-ahead
  // (the scripted decoder garbles those).
  std::vector<ScriptToken> script;
  for (std::int64_t frame = 0; frame < 150; ++frame) {
    // Tokens sit in turn on the first and the last sample of their frame, so a cut that is off by
    // one sample at either edge would lose a token or bring it out twice.
    script.push_back({.sample = frame * kFrame + (frame % 2 == 0 ? 0 : kFrame - 1), .text = std::to_string(frame)});
  }
  auto decoder = std::make_shared<ScriptedWindowDecoder>(script);
  StreamingRecognizer recognizer(decoder);
  // 100 frames allow the cursors 0 to 65, as 78 would need frame 104.
  ASSERT_TRUE(recognizer.append(positional_audio(0, 100 * kFrame)));
  ASSERT_TRUE(recognizer.process({}));
  const std::vector<recognition::TokenTiming> first = recognizer.take_new_tokens();
  // Cursor 78 after 6 steps: frames 0 to 77 are out, nothing past them.
  ASSERT_EQ(recognizer.committed_frames(), 78);
  ASSERT_EQ(first.size(), 78U);
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].text, std::to_string(i));
  EXPECT_TRUE(recognizer.take_new_tokens().empty());
}

TEST(StreamingRecognizer, FinishPadsWithSilenceAndClampsTimesToTheAudio) {
  constexpr std::int64_t kSamples = 30 * kFrame + 100;
  // The last token starts in the final partial frame and would run 0.12 s past the audio.
  const std::vector<ScriptToken> script{{.sample = 0, .text = "\u2581a"},
                                        {.sample = 29 * kFrame, .text = "\u2581b"},
                                        {.sample = 30 * kFrame + 50, .text = "\u2581c"}};
  auto decoder = std::make_shared<ScriptedWindowDecoder>(script);
  StreamingRecognizer recognizer(decoder);
  ASSERT_TRUE(recognizer.append(positional_audio(0, kSamples)));
  ASSERT_TRUE(recognizer.process({}));
  // One step fits in 30 frames and commits frames 0 to 12, which hold only the first token; the
  // one in frame 29 has to wait for finish.
  EXPECT_EQ(recognizer.take_new_tokens().size(), 1U);
  ASSERT_TRUE(recognizer.finish({}));
  const auto rest = recognizer.take_new_tokens();
  ASSERT_EQ(rest.size(), 2U);
  EXPECT_EQ(rest[1].text, "\u2581c");
  // The token starts 50 samples before the end of the audio, and its end is cut to 38,500 / 16,000
  // = 2.40625 s.
  EXPECT_DOUBLE_EQ(rest[1].end, static_cast<double>(kSamples) / recognition::kSpeechSampleRate);
  EXPECT_TRUE(recognizer.finished());
  EXPECT_FALSE(recognizer.append(positional_audio(kSamples, 10)));
  EXPECT_TRUE(recognizer.finish({}));  // a second finish changes nothing
  EXPECT_TRUE(recognizer.take_new_tokens().empty());
}

TEST(StreamingRecognizer, ResetStartsANewStreamAtTimeZero) {
  constexpr std::int64_t kSamples = 8 * 16'000;
  const auto script = speech_script(kSamples);
  auto decoder = std::make_shared<ScriptedWindowDecoder>(script);
  StreamingRecognizer recognizer(decoder);
  ASSERT_TRUE(recognizer.append(positional_audio(0, 5 * 16'000)));
  ASSERT_TRUE(recognizer.process({}));
  // The tokens of this stream are left untaken on purpose: reset must drop them, or they would
  // come out in front of those of the next stream.
  ASSERT_TRUE(recognizer.finish({}));
  recognizer.reset();
  EXPECT_EQ(recognizer.received_samples(), 0);
  EXPECT_EQ(recognizer.committed_frames(), 0);
  EXPECT_EQ(recognizer.released_word_count(), 0);
  EXPECT_FALSE(recognizer.finished());
  EXPECT_TRUE(recognizer.take_new_tokens().empty());

  // The same script again, with its positions counted from 0; a time offset left over from the
  // first stream would shift each token.
  const StreamRun run = stream(recognizer, kSamples, {3'000});
  expect_same_tokens(run.tokens, expected_tokens(script, kSamples));
}

TEST(StreamingRecognizer, AFailedOrCancelledStepLeavesTheStreamAsItWas) {
  constexpr std::int64_t kSamples = 12 * 16'000;
  const auto script = speech_script(kSamples);
  auto decoder = std::make_shared<ScriptedWindowDecoder>(script);
  // Calls 0, 1 and 2 succeed and commit 3 * 13 = 39 frames before the fourth decode fails. The
  // steps already done keep their result.
  decoder->fail_on_call = 3;
  StreamingRecognizer recognizer(decoder);
  ASSERT_TRUE(recognizer.append(positional_audio(0, kSamples)));
  const frames::Status failed = recognizer.process({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), frames::Failure::runtime("scripted decode failure"));
  EXPECT_EQ(recognizer.committed_frames(), 39);

  std::stop_source stop;
  stop.request_stop();
  const frames::Status cancelled = recognizer.process(stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, frames::FailureKind::Cancelled);
  EXPECT_EQ(recognizer.committed_frames(), 39);

  // Carries on from frame 39 by decoding the failed window again. The tokens of the first three
  // steps were not taken yet, so the list must hold the whole script once, with no gap or repeat
  // at the failure.
  ASSERT_TRUE(recognizer.finish({}));
  expect_same_tokens(recognizer.take_new_tokens(), expected_tokens(script, kSamples));
}

TEST(StreamingRecognizer, ReleasedWordCountOnlyGrowsAndCoversEveryWordAtTheEnd) {
  constexpr std::int64_t kSamples = 15 * 16'000;
  const auto script = speech_script(kSamples);
  for (const auto& sizes : {std::vector<std::int64_t>{kFrame}, random_sizes(3, 40'000)}) {
    StreamingRecognizer recognizer(std::make_shared<ScriptedWindowDecoder>(script));
    const StreamRun run = stream(recognizer, kSamples, sizes);
    for (std::size_t i = 1; i < run.released_counts.size(); ++i) {
      EXPECT_LE(run.released_counts[i - 1], run.released_counts[i]);
    }
    // The end count is compared with the words built from all the tokens, so it covers the last
    // word too.
    EXPECT_EQ(run.released_counts.back(), static_cast<std::int64_t>(recognition::wire_words(run.tokens).size()));
    // Before the end the last word begun is never counted: it may still grow.
    EXPECT_LT(run.released_counts[run.released_counts.size() - 2], run.released_counts.back());
  }
}

TEST(StreamingRecognizer, RefusesAFrameLayoutThatCannotAdvance) {
  // Reports 0 samples per frame, which gives no way to turn samples into frames; append, process
  // and finish must each refuse it.
  struct NoFrames final : recognition::WindowDecoder {
    int samples_per_frame() const override { return 0; }
    frames::Result<std::vector<recognition::WindowToken>> decode(std::span<const float>, std::stop_token) override {
      return std::vector<recognition::WindowToken>{};
    }
  };
  const frames::Failure unusable =
      frames::Failure::worker("The speech model's frame layout is not usable for live recognition.");
  StreamingRecognizer no_frames(std::make_shared<NoFrames>());
  EXPECT_EQ(no_frames.append(positional_audio(0, 10)).error(), unusable);
  EXPECT_EQ(no_frames.process({}).error(), unusable);
  EXPECT_EQ(no_frames.finish({}).error(), unusable);
  // The cursor moves by one chunk per step, so with a chunk of 0 frames it would stay where it is
  // and the audio would never be used up.
  StreamingRecognizer no_chunk(std::make_shared<ScriptedWindowDecoder>(std::vector<ScriptToken>{}),
                               StreamingGeometry{.left_frames = 70, .chunk_frames = 0, .right_frames = 13});
  EXPECT_EQ(no_chunk.process({}).error(), unusable);
}

TEST(StreamingRecognizer, WordBufferReleasesEveryWordOnceUnderEitherRule) {
  constexpr std::int64_t kSamples = 14 * 16'000 + 77;
  const auto script = speech_script(kSamples);
  const std::vector<recognition::WireWord> want = recognition::wire_words(expected_tokens(script, kSamples));
  // The buffer either decides for itself which words are complete, or releases up to the
  // recogniser's count. No check is set, so there is nothing to replace and both must give the
  // same words.
  for (const bool vocabulary : {false, true}) {
    SCOPED_TRACE(vocabulary ? "released by the recognizer" : "released by the buffer");
    StreamingRecognizer recognizer(std::make_shared<ScriptedWindowDecoder>(script));
    StreamingWordBuffer words;
    std::vector<recognition::WireWord> confirmed;
    // Returns nothing, because ASSERT_TRUE needs a void function; the words are collected in
    // confirmed instead.
    const auto release = [&](bool final) {
      // Tokens go in before the drain, as the released count may already cover the words they
      // complete.
      words.append(recognizer.take_new_tokens());
      LiveSnapshot snapshot;
      if (vocabulary) {
        const VocabularyApplier apply = recognizer.take_vocabulary_replacements();
        frames::Result<LiveSnapshot> drained = words.drain(recognizer.released_word_count(), apply, final);
        ASSERT_TRUE(drained);
        snapshot = std::move(*drained);
      } else {
        snapshot = words.drain(final);
      }
      EXPECT_EQ(snapshot.confirmed_offset, static_cast<std::int64_t>(confirmed.size()));
      confirmed.insert(confirmed.end(), snapshot.confirmed.begin(), snapshot.confirmed.end());
    };
    // 5,003 is not a multiple of a frame, so appends end in the middle of frames and releases
    // happen at many different points within words.
    for (std::int64_t at = 0; at < kSamples; at += 5'003) {
      ASSERT_TRUE(recognizer.append(positional_audio(at, std::min<std::int64_t>(5'003, kSamples - at))));
      ASSERT_TRUE(recognizer.process({}));
      release(false);
    }
    ASSERT_TRUE(recognizer.finish({}));
    release(true);
    ASSERT_EQ(confirmed.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].text);
      EXPECT_EQ(confirmed[i].text, want[i].text);
      EXPECT_NEAR(confirmed[i].start, want[i].start, 1e-9);
      EXPECT_NEAR(confirmed[i].end, want[i].end, 1e-9);
    }
    // The final drain must leave nothing behind, not even the last word, which until then could
    // still have grown.
    EXPECT_TRUE(words.pending().empty());
  }
}

}  // namespace
}  // namespace speech::streaming
