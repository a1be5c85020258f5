/*
 * Guards and drives one dictation run. A request first passes check_run; append then feeds audio
 * to the recogniser, moves its new tokens into words_ and lets make_update turn the released words
 * into segment events. close_phrase ends a phrase through the same path with the final flag set,
 * then resets the recogniser and word buffer for the next phrase or marks the run terminal.
 */
#include "streaming/dictation_engine.hpp"

#include <cctype>
#include <vector>

#include "frames/audio_samples.hpp"

namespace speech::streaming {

std::optional<std::string> canonical_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // isxdigit and tolower are undefined for negative values, which a plain char may hold for
    // non-ASCII bytes.
    const auto c = static_cast<unsigned char>(out[i]);
    if (hyphen_place ? c != '-' : !std::isxdigit(c)) return std::nullopt;
    out[i] = static_cast<char>(std::tolower(c));
  }
  return out;
}

frames::Result<std::unique_ptr<DictationEngine>> DictationEngine::begin(std::shared_ptr<StreamingRecognizer> asr,
                                                                        std::string_view generation,
                                                                        std::int64_t maximum_text_characters,
                                                                        bool vocabulary_enabled) {
  std::optional<std::string> id = canonical_uuid(generation);
  if (!id || maximum_text_characters < 1 || maximum_text_characters > kMaxDictationTextCharactersLimit) {
    return frames::Failure::of(frames::DictationFailure::InvalidRequest);
  }
  // Comes after the checks, so a refused request leaves the shared recogniser untouched, and
  // before asr is moved away.
  asr->reset();
  return std::unique_ptr<DictationEngine>(
      new DictationEngine(std::move(asr), std::move(*id), maximum_text_characters, vocabulary_enabled));
}

frames::Status DictationEngine::check_run(std::string_view generation) const {
  // The incoming id is normalised first, so upper-case spelling still matches. A malformed id
  // gives an empty optional, which differs from generation_, and is refused as stopped.
  if (terminal_ || failed_ || canonical_uuid(generation) != generation_)
    return frames::Failure::of(frames::DictationFailure::Stopped);
  return frames::ok();
}

frames::Result<DictationUpdate> DictationEngine::append(std::string_view generation,
                                                        std::span<const std::uint8_t> payload,
                                                        std::int64_t sample_count, frames::SampleFormat format,
                                                        std::stop_token cancel) {
  TRY(check_run(generation));
  // Compares against the samples still left, so adding a huge sample_count to submitted_ cannot
  // overflow. The count runs over the whole run; closing a phrase does not reset it.
  if (sample_count < 1 || sample_count > kMaxStreamSamples - submitted_) {
    return frames::Failure::of(frames::DictationFailure::InvalidRequest);
  }
  std::vector<float> samples;
  TRY(frames::append_audio_samples(payload, sample_count, format, samples));

  TRY(failing_run(asr_->append(samples)));
  submitted_ += sample_count;
  has_pending_audio_ = true;
  TRY(failing_run(asr_->process(cancel)));
  words_.append(asr_->take_new_tokens());
  return failing_run(make_update(false, false));
}

// With vocabulary on, the recogniser's replacements and released word count go into the drain;
// otherwise the buffer decides from its own tokens. `final` marks the end of a phrase.
frames::Result<DictationUpdate> DictationEngine::make_update(bool final, bool stopped) {
  LiveSnapshot release;
  if (vocabulary_enabled_) {
    const VocabularyApplier replacements = asr_->take_vocabulary_replacements();
    release = TRY(words_.drain(asr_->released_word_count(), replacements, final));
  } else {
    release = words_.drain(final);
  }
  const auto texts = [](const std::vector<recognition::WireWord>& words) {
    std::vector<std::string> out;
    out.reserve(words.size());
    for (const recognition::WireWord& word : words) out.push_back(word.text);
    return out;
  };
  DictationUpdate update{.generation = generation_, .stopped = stopped};
  update.events =
      TRY(segments_.update(release.confirmed_offset, texts(release.confirmed), texts(release.volatile_words)));
  return update;
}

frames::Result<DictationUpdate> DictationEngine::close_phrase(std::string_view generation, bool stopping,
                                                              std::stop_token cancel) {
  TRY(check_run(generation));
  // No audio since the last close, so the recogniser is not run and the answer carries no events.
  // Two flushes in a row are therefore harmless.
  if (!has_pending_audio_) {
    if (stopping) {
      terminal_ = true;
      segments_.clear();
    }
    return DictationUpdate{.generation = generation_, .stopped = stopping};
  }
  TRY(failing_run(asr_->finish(cancel)));
  words_.append(asr_->take_new_tokens());
  DictationUpdate update = TRY(failing_run(make_update(true, stopping)));
  // Only after the last tokens and the final update have been taken from the recogniser, as both
  // belong to the phrase being closed.
  asr_->reset();

  has_pending_audio_ = false;
  words_ = {};
  segments_.start_phrase();
  if (stopping) {
    segments_.clear();
    terminal_ = true;
  }
  return update;
}

frames::Result<DictationUpdate> DictationEngine::flush_segment(std::string_view generation, std::stop_token cancel) {
  return close_phrase(generation, false, cancel);
}

frames::Result<DictationUpdate> DictationEngine::finish(std::string_view generation, std::stop_token cancel) {
  return close_phrase(generation, true, cancel);
}

// Takes no generation and skips check_run, so it also works on a run that has already failed or
// ended.
frames::Status DictationEngine::cancel() {
  terminal_ = true;
  words_ = {};
  segments_.clear();
  asr_->reset();
  return frames::ok();
}

}  // namespace speech::streaming
