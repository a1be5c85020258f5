// Live and dictation recognition over a model that only decodes whole windows: the audio is
// decoded in overlapping windows of left context, one chunk and right context, and only the
// tokens emitted in each chunk are kept, so what has been handed out never changes. Each step
// re-decodes its window from scratch; `finish` decodes the rest with silence as look-ahead.
// One object per recogniser; used by one thread at a time (the worker's main thread).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include <nlohmann/json.hpp>

#include "recognition_seams.hpp"
#include "result.hpp"
#include "streaming_word_buffer.hpp"

namespace speech {

// Samples a live session or a dictation run takes in all: 9,010 s at 16 kHz.
inline constexpr std::int64_t kMaxStreamSamples = 144'160'000;

// Window shape in encoder frames. The model was trained on long utterances, so the left
// context gives each chunk most of the acoustic context a whole-file decode would see; the
// right context is the look-ahead a chunk waits for before its tokens are final (13 frames of
// 80 ms, about one second of latency). A shorter left context trades accuracy for less
// re-decoding per chunk.
struct StreamingGeometry {
  std::int64_t left_frames = 70;
  std::int64_t chunk_frames = 13;
  std::int64_t right_frames = 13;
  std::int64_t window_frames() const { return left_frames + chunk_frames + right_frames; }
};

// The recogniser's approved-vocabulary work, reported when a live session ends.
struct LiveVocabularyMeasurement {
  std::int64_t segments = 0;
  double milliseconds = 0;
  bool operator==(const LiveVocabularyMeasurement&) const = default;
};

nlohmann::ordered_json encode(const LiveVocabularyMeasurement&);

class StreamingRecognizer {
 public:
  explicit StreamingRecognizer(std::shared_ptr<WindowDecoder> decoder, StreamingGeometry geometry = {});

  // Buffers samples (16 kHz mono); nothing is decoded until `process`.
  Status append(std::span<const float> samples);
  // Decodes every window whose right context has arrived. A failed step leaves the stream as
  // it was before that step.
  Status process(std::stop_token cancel);
  // Decodes what is left, padding the missing look-ahead with silence, and releases every word.
  // The stream then takes no more audio until `reset`.
  Status finish(std::stop_token cancel);
  // Forgets the stream: audio, tokens not yet taken and every count.
  void reset();

  // Tokens committed since the last call, in order, with times in seconds from the stream's
  // first sample, clamped to the audio received.
  std::vector<TokenTiming> take_new_tokens();

  // Approved-vocabulary hooks. Without a vocabulary check every completed word is released at
  // once (every word after `finish`) and no word is replaced.
  VocabularyApplier take_vocabulary_replacements();
  std::int64_t released_word_count() const;
  LiveVocabularyMeasurement vocabulary_measurement() const { return measurement_; }

  const StreamingGeometry& geometry() const { return geometry_; }
  std::int64_t committed_frames() const { return committed_frames_; }
  std::int64_t received_samples() const { return received_samples_; }
  bool finished() const { return finished_; }

 private:
  Status check_shape() const;
  Status decode_chunk(std::stop_token cancel);
  void count_words(std::span<const TokenTiming> tokens);
  std::int64_t frame_samples() const { return samples_per_frame_; }

  std::shared_ptr<WindowDecoder> decoder_;
  StreamingGeometry geometry_;
  std::int64_t samples_per_frame_;
  // Audio from `buffer_start_` (a sample position on a frame boundary) to the end received;
  // older samples fall out once no window can reach them.
  std::vector<float> buffer_;
  std::int64_t buffer_start_ = 0;
  std::int64_t received_samples_ = 0;
  std::int64_t committed_frames_ = 0;  // the commit cursor: tokens before it are handed out
  bool finished_ = false;
  std::vector<TokenTiming> new_tokens_;
  // Word counting over every token handed out: the tokens of the last word begun, which may
  // still grow, and the words completed before it.
  std::vector<TokenTiming> open_word_tokens_;
  std::int64_t completed_words_ = 0;
  LiveVocabularyMeasurement measurement_;
};

}  // namespace speech
