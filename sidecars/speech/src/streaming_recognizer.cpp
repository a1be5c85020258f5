/*
 * Turns a growing stream of samples into tokens by decoding overlapping windows and keeping from
 * each only the tokens whose frame lies in its chunk. append just buffers; process and finish call
 * decode_chunk, which advances committed_frames_, feeds count_words and trims buffer_. Frame and
 * sample positions count from the start of the stream, so an index into buffer_ must first
 * subtract buffer_start_. Tokens gather in new_tokens_ until take_new_tokens, while the completed
 * word count runs separately.
 */
#include "streaming_recognizer.hpp"

#include <algorithm>

namespace speech {

nlohmann::ordered_json encode(const LiveVocabularyMeasurement& measurement) {
  nlohmann::ordered_json out;
  out["segments"] = measurement.segments;
  out["milliseconds"] = measurement.milliseconds;
  return out;
}

// Reads the frame size through the member, since the parameter has been moved from by then;
// decoder_ is declared before samples_per_frame_ and so is set first. The decoder must not be
// null.
StreamingRecognizer::StreamingRecognizer(std::shared_ptr<WindowDecoder> decoder, StreamingGeometry geometry)
    : decoder_(std::move(decoder)), geometry_(geometry), samples_per_frame_(decoder_->samples_per_frame()) {}

// A frame or chunk of no length would never advance the cursor.
Status StreamingRecognizer::check_shape() const {
  if (samples_per_frame_ <= 0 || geometry_.chunk_frames <= 0 || geometry_.left_frames < 0 ||
      geometry_.right_frames < 0) {
    return Failure::worker("The speech model's frame layout is not usable for live recognition.");
  }
  return ok();
}

Status StreamingRecognizer::append(std::span<const float> samples) {
  TRY(check_shape());
  if (finished_) return Failure::worker("Speech recognition was already finished for this audio.");
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  received_samples_ += static_cast<std::int64_t>(samples.size());
  return ok();
}

Status StreamingRecognizer::process(std::stop_token cancel) {
  const auto right_edge = [&] {
    // Evaluated anew on each pass because decode_chunk moves the cursor. With the default geometry
    // the first chunk needs 26 frames and the second 39; at 1,280 samples a frame (80 ms) that is
    // 33,280 and then 49,920 samples.
    return (committed_frames_ + geometry_.chunk_frames + geometry_.right_frames) * frame_samples();
  };
  TRY(check_shape());
  while (right_edge() <= received_samples_) TRY(decode_chunk(cancel));
  return ok();
}

Status StreamingRecognizer::finish(std::stop_token cancel) {
  if (finished_) return ok();
  TRY(check_shape());
  TRY(process(cancel));
  while (committed_frames_ * frame_samples() < received_samples_) TRY(decode_chunk(cancel));
  // Set only once every chunk has decoded, so after a failure or cancellation finish can be called
  // again and goes on from the cursor. It must precede count_words, which then counts the last
  // open word as complete.
  finished_ = true;
  count_words({});
  return ok();
}

// The decoder, geometry and frame size stay, so the object can take a new stream at once.
void StreamingRecognizer::reset() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  buffer_start_ = 0;
  received_samples_ = 0;
  committed_frames_ = 0;
  finished_ = false;
  new_tokens_.clear();
  open_word_tokens_.clear();
  completed_words_ = 0;
  measurement_ = {};
}

Status StreamingRecognizer::decode_chunk(std::stop_token cancel) {
  if (cancel.stop_requested()) return Failure::cancellation();
  // With the cursor at 91 and default geometry the window covers frames 21 to 116. At the start of
  // the stream there is no left context, so the first window has only 26 frames.
  const std::int64_t first_frame = std::max<std::int64_t>(0, committed_frames_ - geometry_.left_frames);
  const std::int64_t end_frame = committed_frames_ + geometry_.chunk_frames + geometry_.right_frames;
  const std::int64_t window_start = first_frame * frame_samples();
  const std::int64_t window_end = end_frame * frame_samples();

  // Beyond the audio received (only at the end of the stream) the window is silence.
  std::vector<float> window(static_cast<std::size_t>(window_end - window_start), 0.0F);
  const std::int64_t available_end = std::min(window_end, received_samples_);
  // Both callers decode only while the cursor lies before the end of the audio, so available_end
  // is past window_start. Trimming never passes the left context, so window_start is not before
  // buffer_start_.
  std::copy(buffer_.begin() + (window_start - buffer_start_), buffer_.begin() + (available_end - buffer_start_),
            window.begin());

  std::vector<WindowToken> decoded = TRY(decoder_->decode(window, cancel));

  const double offset_seconds = static_cast<double>(window_start) / kSpeechSampleRate;
  const double audio_end_seconds = static_cast<double>(received_samples_) / kSpeechSampleRate;
  // Decoder times count from the window's start; the offset makes them stream times. The clamp
  // pulls back times that fall in the padded silence.
  const auto absolute = [&](double t) { return std::clamp(t + offset_seconds, 0.0, audio_end_seconds); };
  std::vector<TokenTiming> committed;
  for (WindowToken& decoded_token : decoded) {
    const std::int64_t frame = first_frame + decoded_token.frame;
    // Frames before the cursor were committed by earlier windows, and those past the chunk are
    // decoded again with more look-ahead. Keeping either would hand out duplicates.
    if (frame < committed_frames_ || frame >= committed_frames_ + geometry_.chunk_frames) continue;
    TokenTiming token = std::move(decoded_token.token);
    token.start = absolute(token.start);
    token.end = std::max(token.start, absolute(token.end));
    committed.push_back(std::move(token));
  }
  // The stream's state changes only from here on, after the decoder has succeeded.
  committed_frames_ += geometry_.chunk_frames;
  count_words(committed);
  new_tokens_.insert(new_tokens_.end(), committed.begin(), committed.end());

  // The next window starts at most left context before the new cursor.
  const std::int64_t keep_from = std::max<std::int64_t>(0, committed_frames_ - geometry_.left_frames) * frame_samples();
  // Near the end of the stream the cursor can pass the audio received, so the minimum keeps the
  // erase inside buffer_.
  const std::int64_t drop = std::min<std::int64_t>(keep_from, received_samples_) - buffer_start_;
  if (drop > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + drop);
    buffer_start_ += drop;
  }
  return ok();
}

void StreamingRecognizer::count_words(std::span<const TokenTiming> tokens) {
  open_word_tokens_.insert(open_word_tokens_.end(), tokens.begin(), tokens.end());
  const std::vector<TimedWordSpan> spans = timed_word_spans(open_word_tokens_);
  // Also covers the empty call from finish when no word is open.
  if (spans.empty()) return;
  // After the end of the stream the last word cannot grow any more.
  const std::size_t complete = finished_ ? spans.size() : spans.size() - 1;
  if (complete == 0) return;
  completed_words_ += static_cast<std::int64_t>(complete);
  // With three spans and the stream still open, two words are complete and the tokens from
  // spans[2] on are kept, so a later token can still extend that word without it being counted
  // twice.
  const std::size_t keep_from = complete == spans.size() ? open_word_tokens_.size() : spans[complete].first_token;
  open_word_tokens_.erase(open_word_tokens_.begin(),
                          open_word_tokens_.begin() + static_cast<std::ptrdiff_t>(keep_from));
}

// The exchange leaves an empty list behind, so each token is handed out once.
std::vector<TokenTiming> StreamingRecognizer::take_new_tokens() { return std::exchange(new_tokens_, {}); }

VocabularyApplier StreamingRecognizer::take_vocabulary_replacements() {
  return [](std::vector<WireWord> words, std::int64_t) -> Result<std::vector<WireWord>> { return words; };
}

// A running total since the last reset, not the words since the last call;
// StreamingWordBuffer::drain takes a count of this kind.
std::int64_t StreamingRecognizer::released_word_count() const { return completed_words_; }

}  // namespace speech
