/*
 * Decodes buffered audio window by window, commits the tokens of each window's middle chunk, and
 * groups them into words for release. `append` only stores audio; `process` and `finish` run
 * `decode_chunk`, which moves the commit cursor, trims the buffer and calls `release_words`. With
 * a vocabulary check set, release goes phrase by phrase through `check_phrase`, which needs the
 * audio of the waiting words still in the buffer. Sample positions count from the start of the
 * stream, so indexing the buffer means subtracting `buffer_start_`.
 */
#include "streaming/streaming_recognizer.hpp"

#include <algorithm>
#include <cmath>

#include "frames/reply_records.hpp"

namespace speech::streaming {

StreamingRecognizer::StreamingRecognizer(std::shared_ptr<recognition::WindowDecoder> decoder,
                                         StreamingGeometry geometry)
    : decoder_(std::move(decoder)), geometry_(geometry), samples_per_frame_(decoder_->samples_per_frame()) {}

// A frame or chunk of no length would never advance the cursor.
frames::Status StreamingRecognizer::check_shape() const {
  if (samples_per_frame_ <= 0 || geometry_.chunk_frames <= 0 || geometry_.left_frames < 0 ||
      geometry_.right_frames < 0) {
    return frames::Failure::worker("The speech model's frame layout is not usable for live recognition.");
  }
  return frames::ok();
}

frames::Status StreamingRecognizer::append(std::span<const float> samples) {
  TRY(check_shape());
  if (finished_) return frames::Failure::worker("Speech recognition was already finished for this audio.");
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  received_samples_ += static_cast<std::int64_t>(samples.size());
  return frames::ok();
}

frames::Status StreamingRecognizer::process(std::stop_token cancel) {
  // Evaluated afresh on each pass, because every decoded chunk moves the cursor. With 1,280-sample
  // frames and 13 frames each for chunk and look-ahead, the first window needs 26 frames, or
  // 33,280 samples; each later one needs 16,640 more.
  const auto right_edge = [&] {
    return (committed_frames_ + geometry_.chunk_frames + geometry_.right_frames) * frame_samples();
  };
  TRY(check_shape());
  while (right_edge() <= received_samples_) TRY(decode_chunk(cancel));
  return frames::ok();
}

frames::Status StreamingRecognizer::finish(std::stop_token cancel) {
  if (finished_) return frames::ok();
  TRY(check_shape());
  TRY(process(cancel));
  while (committed_frames_ * frame_samples() < received_samples_) TRY(decode_chunk(cancel));
  // Set before the release, which reads it to treat the last word as complete and to let a short
  // final phrase through.
  finished_ = true;
  return release_words(cancel);
}

// The decoder, the geometry and the vocabulary check stay in place, so the next stream runs with
// the same check.
void StreamingRecognizer::reset() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  buffer_start_ = 0;
  received_samples_ = 0;
  committed_frames_ = 0;
  finished_ = false;
  new_tokens_.clear();
  unreleased_tokens_.clear();
  released_words_ = 0;
  replacements_.clear();
}

frames::Status StreamingRecognizer::decode_chunk(std::stop_token cancel) {
  if (cancel.stop_requested()) return frames::Failure::cancellation();
  // Near the start there is less left context than asked for, so the first windows are shorter.
  const std::int64_t first_frame = std::max<std::int64_t>(0, committed_frames_ - geometry_.left_frames);
  const std::int64_t end_frame = committed_frames_ + geometry_.chunk_frames + geometry_.right_frames;
  const std::int64_t window_start = first_frame * frame_samples();
  const std::int64_t window_end = end_frame * frame_samples();

  // Beyond the audio received (only at the end of the stream) the window is silence.
  std::vector<float> window(static_cast<std::size_t>(window_end - window_start), 0.0F);
  const std::int64_t available_end = std::min(window_end, received_samples_);
  // `buffer_start_` is never past `window_start`: the trimming at the end of the previous step
  // keeps everything from the next window's first frame.
  std::copy(buffer_.begin() + (window_start - buffer_start_), buffer_.begin() + (available_end - buffer_start_),
            window.begin());

  std::vector<recognition::WindowToken> decoded = TRY(decoder_->decode(window, cancel));

  const double offset_seconds = static_cast<double>(window_start) / recognition::kSpeechSampleRate;
  const double audio_end_seconds = static_cast<double>(received_samples_) / recognition::kSpeechSampleRate;
  const auto absolute = [&](double t) { return std::clamp(t + offset_seconds, 0.0, audio_end_seconds); };
  std::vector<recognition::TokenTiming> committed;
  for (recognition::WindowToken& decoded_token : decoded) {
    const std::int64_t frame = first_frame + decoded_token.frame;
    // Token frames count from the window's start. With a cursor at 39, a left context of 20 and a
    // chunk of 13, the window starts at frame 19 and only its frames 20 to 32 are kept. Earlier
    // ones belong to chunks already committed, later ones to the next chunk, so no frame is
    // committed twice.
    if (frame < committed_frames_ || frame >= committed_frames_ + geometry_.chunk_frames) continue;
    recognition::TokenTiming token = std::move(decoded_token.token);
    // The clamp matters at the end of the stream, where a token's time may reach into the padded
    // silence.
    token.start = absolute(token.start);
    token.end = std::max(token.start, absolute(token.end));
    committed.push_back(std::move(token));
  }
  committed_frames_ += geometry_.chunk_frames;
  new_tokens_.insert(new_tokens_.end(), committed.begin(), committed.end());
  unreleased_tokens_.insert(unreleased_tokens_.end(), committed.begin(), committed.end());

  // The next window starts at most left context before the new cursor; audio of words waiting
  // for their vocabulary check stays too.
  std::int64_t keep_from = std::max<std::int64_t>(0, committed_frames_ - geometry_.left_frames) * frame_samples();
  if (check_) keep_from = std::min(keep_from, phrase_start_sample());
  // At the end of the stream the cursor can pass the last sample, so the cut is limited to the
  // audio held.
  const std::int64_t drop = std::min<std::int64_t>(keep_from, received_samples_) - buffer_start_;
  if (drop > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + drop);
    buffer_start_ += drop;
  }
  return release_words(cancel);
}

// The earliest start among the unreleased tokens, or the end of the audio when none wait, in which
// case the check holds back no extra samples. The lower bound keeps later buffer indexes from
// going negative.
std::int64_t StreamingRecognizer::phrase_start_sample() const {
  std::int64_t start = received_samples_;
  for (const recognition::TokenTiming& token : unreleased_tokens_) {
    start = std::min(start, static_cast<std::int64_t>(token.start * recognition::kSpeechSampleRate));
  }
  return std::max(start, buffer_start_);
}

// Each pass regroups the tokens still waiting and releases words from their front. With a check it
// repeats until no further phrase is ready, as one chunk can complete several; without one, a
// single pass releases every complete word.
frames::Status StreamingRecognizer::release_words(std::stop_token cancel) {
  for (;;) {
    const std::vector<recognition::TimedWordSpan> spans = recognition::timed_word_spans(unreleased_tokens_);
    if (spans.empty()) return frames::ok();
    const double committed_seconds =
        static_cast<double>(committed_frames_ * frame_samples()) / recognition::kSpeechSampleRate;
    const bool quiet_since = committed_seconds - unreleased_tokens_.back().end >= kPhrasePauseSeconds;
    // The last word begun may still grow, unless the stream ended or went quiet after it.
    const std::size_t complete = (finished_ || (check_ && quiet_since)) ? spans.size() : spans.size() - 1;
    if (complete == 0) return frames::ok();
    const std::size_t count = check_ ? phrase_length(spans, complete, quiet_since) : complete;
    if (count == 0) return frames::ok();
    if (check_) TRY(check_phrase(spans, count, cancel));
    // Advanced only after the check, which receives the old count as the transcript position of
    // the phrase's first word.
    released_words_ += static_cast<std::int64_t>(count);
    const std::size_t keep_from = count == spans.size() ? unreleased_tokens_.size() : spans[count].first_token;
    unreleased_tokens_.erase(unreleased_tokens_.begin(),
                             unreleased_tokens_.begin() + static_cast<std::ptrdiff_t>(keep_from));
    if (!check_) return frames::ok();
  }
}

// Words of the next phrase to check among the first `complete` waiting words, or 0 to wait:
// up to a pause between words, else as many as fit the longest phrase once that much waits,
// else every complete word once the stream ended or went quiet.
std::size_t StreamingRecognizer::phrase_length(std::span<const recognition::TimedWordSpan> spans, std::size_t complete,
                                               bool quiet_since) const {
  // The following word may be the unfinished one, since only its start is needed. If a word ends
  // at 1.2 s and the next starts at 1.9 s, the 0.7 s gap ends the phrase.
  for (std::size_t i = 0; i + 1 < spans.size() && i < complete; ++i) {
    if (spans[i + 1].word.start - spans[i].word.end >= kPhrasePauseSeconds) return i + 1;
  }
  const double start = spans.front().word.start;
  if (spans[complete - 1].word.end - start >= kLongestPhraseSeconds) {
    // Starting at 1 lets a single word longer than the limit through instead of holding it back.
    // For words starting at 0 and ending at 1.0, 2.4 and 3.3 s, the first two are taken and the
    // third waits.
    std::size_t fitting = 1;
    while (fitting < complete && spans[fitting].word.end - start <= kLongestPhraseSeconds) ++fitting;
    return fitting;
  }
  return finished_ || quiet_since ? complete : 0;
}

frames::Status StreamingRecognizer::check_phrase(std::span<const recognition::TimedWordSpan> spans, std::size_t count,
                                                 std::stop_token cancel) {
  std::vector<recognition::WireWord> words;
  for (std::size_t i = 0; i < count; ++i) words.push_back(spans[i].word);
  const std::size_t end_token = count == spans.size() ? unreleased_tokens_.size() : spans[count].first_token;

  const std::int64_t first_sample = phrase_start_sample();
  const double offset = static_cast<double>(first_sample) / recognition::kSpeechSampleRate;
  std::vector<recognition::TokenTiming> tokens(unreleased_tokens_.begin(),
                                               unreleased_tokens_.begin() + static_cast<std::ptrdiff_t>(end_token));
  for (recognition::TokenTiming& token : tokens) {
    token.start = std::max(0.0, token.start - offset);
    token.end = std::max(token.start, token.end - offset);
  }
  // Rounding up keeps the last partly covered sample, and the clamp keeps the span inside the
  // buffered audio.
  const auto last_sample =
      std::clamp(static_cast<std::int64_t>(std::ceil(words.back().end * recognition::kSpeechSampleRate)), first_sample,
                 received_samples_);
  // A view into `buffer_`, valid only during the check: later appending or trimming can move the
  // samples.
  const std::span<const float> samples(buffer_.data() + (first_sample - buffer_start_),
                                       static_cast<std::size_t>(last_sample - first_sample));

  frames::Result<VocabularyApplier> applier = check_->check(words, released_words_, tokens, samples, cancel);
  if (!applier) {
    // Cancellation keeps its own kind, so the caller does not see it as a failed vocabulary check.
    if (applier.error().kind == frames::FailureKind::Cancelled) return std::move(applier).error();
    return frames::Failure::worker(std::string(kVocabularyCheckFailedDuringRun));
  }
  replacements_.push_back(std::move(*applier));
  return frames::ok();
}

std::vector<recognition::TokenTiming> StreamingRecognizer::take_new_tokens() { return std::exchange(new_tokens_, {}); }

// The returned function owns the phrases' appliers, so it still works after `reset`. With no
// phrase released since the last call, it returns the words unchanged.
VocabularyApplier StreamingRecognizer::take_vocabulary_replacements() {
  // Later phrases first: replacing their words leaves the positions of earlier ones as they were.
  return [phrases = std::exchange(replacements_, {})](
             std::vector<recognition::WireWord> words,
             std::int64_t raw_offset) -> frames::Result<std::vector<recognition::WireWord>> {
    for (auto phrase = phrases.rbegin(); phrase != phrases.rend(); ++phrase) {
      words = TRY((*phrase)(std::move(words), raw_offset));
    }
    return words;
  };
}

LiveVocabularyMeasurement StreamingRecognizer::vocabulary_measurement() const {
  return check_ ? check_->measurement() : LiveVocabularyMeasurement{};
}

nlohmann::ordered_json encode(const LiveVocabularyMeasurement& measurement) { return frames::body_of(measurement); }

}  // namespace speech::streaming
