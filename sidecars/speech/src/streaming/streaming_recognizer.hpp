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

#include "frames/result.hpp"
#include "recognition/recognition_seams.hpp"
#include "streaming/live_phrase_check.hpp"
#include "streaming/streaming_word_buffer.hpp"

namespace speech::streaming {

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

// What live transcription and dictation run with. With the shipped 24-layer model, re-decoding
// 70 frames of left context for every one-second chunk took about twice the CPU of 20 frames
// (see the live recognition benchmark), and live text is a draft that the final transcription of
// the whole recording replaces, so the shorter context is the better trade.
inline constexpr StreamingGeometry kLiveGeometry{.left_frames = 20};

// With a vocabulary check, completed words wait until their phrase is checked: at a pause of
// this length after the last token, or once the waiting words span this long, so a check sees
// whole phrases and a word waits at most a few seconds.
inline constexpr double kPhrasePauseSeconds = 0.6;
inline constexpr double kLongestPhraseSeconds = 3.0;

class StreamingRecognizer {
 public:
  explicit StreamingRecognizer(std::shared_ptr<recognition::WindowDecoder> decoder, StreamingGeometry geometry = {});

  // Buffers samples (16 kHz mono); nothing is decoded until `process`.
  frames::Status append(std::span<const float> samples);
  // Decodes every window whose right context has arrived. A failed step leaves the stream as
  // it was before that step.
  frames::Status process(std::stop_token cancel);
  // Decodes what is left, padding the missing look-ahead with silence, and releases every word.
  // The stream then takes no more audio until `reset`.
  frames::Status finish(std::stop_token cancel);
  // Forgets the stream: audio, tokens not yet taken and every count.
  void reset();

  // Tokens committed since the last call, in order, with times in seconds from the stream's
  // first sample, clamped to the audio received.
  std::vector<recognition::TokenTiming> take_new_tokens();

  // Approved vocabulary. Without a check every completed word is released at once and none is
  // replaced; with one, words are released phrase by phrase once checked. Every word is released
  // by `finish`. A check that fails fails the step with the vocabulary-check sentence.
  void set_vocabulary_check(std::shared_ptr<LivePhraseCheck> check) { check_ = std::move(check); }
  void clear_vocabulary_check() { check_.reset(); }
  // Applies the replacements of the phrases released since the last call (positions in the
  // whole transcript), to the words released since then.
  VocabularyApplier take_vocabulary_replacements();
  // Recogniser words released so far; only grows until `reset`.
  std::int64_t released_word_count() const { return released_words_; }
  LiveVocabularyMeasurement vocabulary_measurement() const;

  const StreamingGeometry& geometry() const { return geometry_; }
  std::int64_t committed_frames() const { return committed_frames_; }
  std::int64_t received_samples() const { return received_samples_; }
  bool finished() const { return finished_; }

 private:
  frames::Status check_shape() const;
  frames::Status decode_chunk(std::stop_token cancel);
  frames::Status release_words(std::stop_token cancel);
  std::size_t phrase_length(std::span<const recognition::TimedWordSpan> spans, std::size_t complete,
                            bool quiet_since) const;
  frames::Status check_phrase(std::span<const recognition::TimedWordSpan> spans, std::size_t count,
                              std::stop_token cancel);
  std::int64_t phrase_start_sample() const;
  std::int64_t frame_samples() const { return samples_per_frame_; }

  std::shared_ptr<recognition::WindowDecoder> decoder_;
  StreamingGeometry geometry_;
  std::int64_t samples_per_frame_;
  // Audio from `buffer_start_` (a sample position on a frame boundary) to the end received;
  // older samples fall out once no window can reach them.
  std::vector<float> buffer_;
  std::int64_t buffer_start_ = 0;
  std::int64_t received_samples_ = 0;
  std::int64_t committed_frames_ = 0;  // the commit cursor: tokens before it are handed out
  bool finished_ = false;
  std::vector<recognition::TokenTiming> new_tokens_;
  // Word counting over every token handed out: the tokens of the words not yet released (the
  // last word begun may still grow), and the words released before them.
  std::vector<recognition::TokenTiming> unreleased_tokens_;
  std::int64_t released_words_ = 0;
  std::shared_ptr<LivePhraseCheck> check_;
  std::vector<VocabularyApplier> replacements_;  // one per phrase, in order
};

}  // namespace speech::streaming
