// The word path of a live session: audio batches go to the streaming recogniser and its tokens
// are released as snapshots of confirmed and tentative words. The speaker path of the session
// runs beside it and takes the same audio in one-second chunks (`speaker_chunks`).
// Used on the worker's main thread only, one request at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "frames/result.hpp"
#include "frames/wire.hpp"
#include "streaming/streaming_recognizer.hpp"
#include "streaming/streaming_word_buffer.hpp"

namespace speech::streaming {

inline constexpr std::int64_t kSpeakerChunkSamples = 16'000;

// Consecutive one-second pieces of a batch; the last may be shorter.
std::vector<std::span<const float>> speaker_chunks(std::span<const float> samples);
// How many one-second chunks a batch amounts to, rounded up.
std::int64_t speaker_chunk_count(std::int64_t samples);

class LiveWords {
 public:
  LiveWords(std::shared_ptr<StreamingRecognizer> asr, bool vocabulary_enabled)
      : asr_(std::move(asr)), vocabulary_enabled_(vocabulary_enabled) {}

  // Decodes a batch and hands it to the recogniser; the samples come back for the speaker
  // path. Refuses with captureStopped after a failure or the end, for an empty batch or one
  // past the session's limit; a payload that does not decode changes nothing.
  frames::Result<std::vector<float>> accept(std::span<const std::uint8_t> payload, std::int64_t sample_count,
                                            frames::SampleFormat format);
  // Recognises what the accepted audio allows and keeps the new tokens.
  frames::Status recognize(std::stop_token cancel = {});
  // The terminal snapshot once, after `finish`; otherwise the words released now.
  frames::Result<LiveSnapshot> snapshot();
  // Ends the stream, releases every word into the terminal snapshot and resets the recogniser.
  frames::Status finish(std::stop_token cancel = {});
  // Resets the recogniser; a failure only marks the session failed.
  void cancel();

  std::int64_t submitted() const { return submitted_; }
  bool failed() const { return failed_; }
  bool terminal() const { return terminal_; }
  LiveVocabularyMeasurement vocabulary_measurement() const { return vocabulary_measurement_; }

 private:
  frames::Result<LiveSnapshot> vocabulary_snapshot(bool final);
  template <class T>
  frames::Result<T> failing_session(frames::Result<T> result) {
    if (!result) failed_ = true;
    return result;
  }

  std::shared_ptr<StreamingRecognizer> asr_;
  bool vocabulary_enabled_;
  StreamingWordBuffer words_;
  LiveVocabularyMeasurement vocabulary_measurement_;
  std::int64_t submitted_ = 0;
  bool failed_ = false;
  bool terminal_ = false;
  std::optional<LiveSnapshot> terminal_snapshot_;
};

}  // namespace speech::streaming
