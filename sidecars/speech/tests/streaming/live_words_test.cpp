// The word path of a live session over the windowed recogniser and a scripted window decoder.
#include "streaming/live_words.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "scripted_window_decoder.hpp"

namespace speech::streaming {
namespace {

using testing::positional_audio;
using testing::ScriptedWindowDecoder;
using testing::ScriptToken;

std::vector<std::uint8_t> payload(const std::vector<float>& samples) {
  // Four bytes for each sample, in the machine's own byte order: 10 samples make 40 bytes.
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

std::vector<ScriptToken> words_script() {
  std::vector<ScriptToken> script;
  // One token per word. The last starts at 1,000 + 19 * 3,900 = 75,100, inside the 80,000 samples
  // that the terminal snapshot test feeds.
  for (int i = 0; i < 20; ++i) script.push_back({.sample = 1'000 + i * 3'900, .text = "\u2581w" + std::to_string(i)});
  return script;
}

TEST(LiveWords, SpeakerChunksAreOneSecondPieces) {
  struct Case {
    std::int64_t samples;
    std::vector<std::size_t> sizes;
  };
  // Covers a remainder, an exact multiple, which must not add an empty piece, and a last piece of
  // one sample. The count worked out from the length alone has to agree with the pieces.
  const Case cases[] = {{25'000, {16'000, 9'000}}, {16'000, {16'000}}, {1, {1}}, {32'001, {16'000, 16'000, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> samples(static_cast<std::size_t>(c.samples), 0.5F);
    std::vector<std::size_t> sizes;
    for (auto chunk : speaker_chunks(samples)) sizes.push_back(chunk.size());
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(speaker_chunk_count(c.samples), static_cast<std::int64_t>(c.sizes.size()));
  }
}

// A live session with its parts within reach. Members are initialised in the order they are
// declared, and each constructor uses the member before it, so decoder, asr and words must stay in
// this order.
struct Session {
  explicit Session(bool vocabulary)
      : decoder(std::make_shared<ScriptedWindowDecoder>(words_script())),
        asr(std::make_shared<StreamingRecognizer>(decoder)),
        words(asr, vocabulary) {}
  // Accepts the next count samples, recognises and takes a snapshot. The position moves on only
  // after the chunk was accepted, so the audio stays continuous when a chunk is refused.
  frames::Result<LiveSnapshot> feed(std::int64_t count) {
    const auto bytes = payload(positional_audio(at, count));
    auto accepted = words.accept(bytes, count, frames::SampleFormat::Float32);
    if (!accepted) return std::move(accepted).error();
    at += count;
    TRY(words.recognize());
    return words.snapshot();
  }
  std::shared_ptr<ScriptedWindowDecoder> decoder;
  std::shared_ptr<StreamingRecognizer> asr;
  LiveWords words;
  std::int64_t at = 0;
};

TEST(LiveWords, TheTerminalSnapshotIsHandedOutOnce) {
  for (const bool vocabulary : {false, true}) {
    SCOPED_TRACE(vocabulary ? "with vocabulary" : "without vocabulary");
    Session session(vocabulary);
    std::int64_t confirmed = 0;
    for (int i = 0; i < 8; ++i) {
      const auto snapshot = session.feed(10'000);
      ASSERT_TRUE(snapshot);
      // The offset is the number of words handed out by earlier snapshots, so a word repeated or
      // left out between two snapshots would show here.
      EXPECT_EQ(snapshot->confirmed_offset, confirmed);
      confirmed += static_cast<std::int64_t>(snapshot->confirmed.size());
    }
    ASSERT_TRUE(session.words.finish());
    EXPECT_TRUE(session.words.terminal());
    EXPECT_EQ(session.asr->received_samples(), 0);  // the recogniser was reset for the next user

    const auto terminal = session.words.snapshot();
    ASSERT_TRUE(terminal);
    EXPECT_EQ(terminal->confirmed_offset, confirmed);
    EXPECT_TRUE(terminal->volatile_words.empty());
    // All 20 words were handed out over the session. The recogniser is already back at 0 samples,
    // so the terminal words come from what the session kept.
    EXPECT_EQ(confirmed + static_cast<std::int64_t>(terminal->confirmed.size()), 20);
    const auto after = session.words.snapshot();
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, (LiveSnapshot{.confirmed_offset = 20}));
    EXPECT_EQ(session.words.accept(payload(positional_audio(0, 10)), 10, frames::SampleFormat::Float32).error(),
              frames::Failure::of(frames::CaptureFailure::CaptureStopped));
  }
}

TEST(LiveWords, RefusalsLeaveTheCountersAlone) {
  Session session(false);
  ASSERT_TRUE(session.feed(5'000));
  const auto empty = session.words.accept({}, 0, frames::SampleFormat::Float32);
  EXPECT_EQ(empty.error(), frames::Failure::of(frames::CaptureFailure::CaptureStopped));
  const auto bytes = payload(positional_audio(0, 10));
  // With 5,000 samples in, this count makes the total kMaxStreamSamples + 1. The bytes hold only
  // 10 samples, yet the answer is CaptureStopped and not the format failure, so the limit is
  // tested first.
  const auto past_limit = session.words.accept(bytes, kMaxStreamSamples - 4'999, frames::SampleFormat::Float32);
  EXPECT_EQ(past_limit.error(), frames::Failure::of(frames::CaptureFailure::CaptureStopped));
  // 40 bytes declared as 11 samples, which would need 44.
  const auto malformed = session.words.accept(bytes, 11, frames::SampleFormat::Float32);
  EXPECT_EQ(malformed.error(), frames::Failure::worker("An audio chunk does not match its declared format."));
  EXPECT_EQ(session.words.submitted(), 5'000);
  EXPECT_FALSE(session.words.failed());
  EXPECT_TRUE(session.feed(30'000));
}

TEST(LiveWords, ARecognizerFailureStopsTheSession) {
  Session session(false);
  // Calls count from 0, so the first decode fails. It takes 26 frames of 1,280 samples, 33,280 in
  // all, before a window is decoded, and 40,000 samples are enough for that.
  session.decoder->fail_on_call = 0;
  const auto failed = session.feed(40'000);
  EXPECT_EQ(failed.error(), frames::Failure::runtime("scripted decode failure"));
  EXPECT_TRUE(session.words.failed());
  // The cause is reported once, by the call that hit it; after that the session answers with
  // CaptureStopped.
  EXPECT_EQ(session.words.snapshot().error(), frames::Failure::of(frames::CaptureFailure::CaptureStopped));
  EXPECT_EQ(session.feed(100).error(), frames::Failure::of(frames::CaptureFailure::CaptureStopped));
}

TEST(LiveWords, AReleasedCountBehindTheBufferIsRefused) {
  Session session(true);
  // Two windows fit, needing 33,280 and 49,920 samples, so words have been released and the
  // buffer's position is past 0.
  ASSERT_TRUE(session.feed(60'000));
  ASSERT_GT(session.asr->released_word_count(), 0);
  session.asr->reset();  // the recogniser's count starts again at 0 behind the buffer
  EXPECT_EQ(session.words.snapshot().error(), frames::Failure::worker("The vocabulary release position is invalid."));
}

}  // namespace
}  // namespace speech::streaming
