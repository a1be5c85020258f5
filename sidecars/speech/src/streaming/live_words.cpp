/*
 * Feeds audio batches to the recogniser and turns its tokens into word snapshots, counting samples
 * against the stream limit. A session repeats `accept`, `recognize` and `snapshot`, then calls
 * `finish` and takes a last `snapshot`. Recogniser errors set `failed_`, after which `accept` and
 * `snapshot` refuse; `finish` sets `terminal_`, which also stops `accept`.
 */
#include "streaming/live_words.hpp"

#include "frames/audio_samples.hpp"

namespace speech::streaming {

std::vector<std::span<const float>> speaker_chunks(std::span<const float> samples) {
  std::vector<std::span<const float>> chunks;
  for (std::size_t at = 0; at < samples.size(); at += kSpeakerChunkSamples) {
    chunks.push_back(samples.subspan(at, std::min<std::size_t>(kSpeakerChunkSamples, samples.size() - at)));
  }
  return chunks;
}

std::int64_t speaker_chunk_count(std::int64_t samples) {
  // Agrees with the number of pieces `speaker_chunks` returns: 16,001 samples give 2, and 0 give
  // 0.
  return (samples + kSpeakerChunkSamples - 1) / kSpeakerChunkSamples;
}

frames::Result<std::vector<float>> LiveWords::accept(std::span<const std::uint8_t> payload, std::int64_t sample_count,
                                                     frames::SampleFormat format) {
  // Subtracting from the limit keeps the test free of overflow for a huge `sample_count`.
  if (failed_ || terminal_ || sample_count < 1 || sample_count > kMaxStreamSamples - submitted_) {
    return frames::Failure::of(frames::CaptureFailure::CaptureStopped);
  }
  std::vector<float> samples;
  TRY(frames::append_audio_samples(payload, sample_count, format, samples));
  submitted_ += sample_count;
  TRY(failing_session(asr_->append(samples)));
  return samples;
}

frames::Status LiveWords::recognize(std::stop_token cancel) {
  TRY(failing_session(asr_->process(cancel)));
  words_.append(asr_->take_new_tokens());
  return frames::ok();
}

frames::Result<LiveSnapshot> LiveWords::vocabulary_snapshot(bool final) {
  const VocabularyApplier replacements = asr_->take_vocabulary_replacements();
  return words_.drain(asr_->released_word_count(), replacements, final);
}

frames::Result<LiveSnapshot> LiveWords::snapshot() {
  if (failed_) return frames::Failure::of(frames::CaptureFailure::CaptureStopped);
  // The exchange empties the slot, so a second call after the end drains the word buffer instead.
  if (terminal_snapshot_) return *std::exchange(terminal_snapshot_, std::nullopt);
  if (vocabulary_enabled_ && !terminal_) return vocabulary_snapshot(false);
  return words_.drain(terminal_);
}

frames::Status LiveWords::finish(std::stop_token cancel) {
  TRY(failing_session(asr_->finish(cancel)));
  vocabulary_measurement_ = asr_->vocabulary_measurement();
  // Tokens and replacements must be taken before the `reset` below, which discards both.
  words_.append(asr_->take_new_tokens());
  terminal_ = true;
  if (vocabulary_enabled_) {
    terminal_snapshot_ = TRY(failing_session(vocabulary_snapshot(true)));
  } else {
    terminal_snapshot_ = words_.drain(true);
  }
  asr_->reset();
  return frames::ok();
}

void LiveWords::cancel() { asr_->reset(); }

}  // namespace speech::streaming
