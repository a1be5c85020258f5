// One dictation run: audio batches go to the streaming recogniser, its tokens are released as
// words and the words become numbered text segments. A flush closes the current phrase and
// keeps the run open; a stop closes it and ends the run. Every failure after the run began
// ends it: later requests are refused as stopped.
// Used on the worker's main thread only, one request at a time; no background work.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "frames/result.hpp"
#include "frames/wire.hpp"
#include "streaming/dictation_segments.hpp"
#include "streaming/dictation_session.hpp"
#include "streaming/streaming_recognizer.hpp"
#include "streaming/streaming_word_buffer.hpp"

namespace speech::streaming {

// The lower-case form of a UUID written as 8-4-4-4-12 hexadecimal digits, or nothing.
std::optional<std::string> canonical_uuid(std::string_view text);

class DictationEngine final : public DictationSession {
 public:
  // Refuses with invalidRequest when `generation` is not a UUID or the maximum is not 1 to
  // 2^60 - 1; starts the recogniser afresh.
  static frames::Result<std::unique_ptr<DictationEngine>> begin(std::shared_ptr<StreamingRecognizer> asr,
                                                                std::string_view generation,
                                                                std::int64_t maximum_text_characters,
                                                                bool vocabulary_enabled);

  frames::Result<DictationUpdate> append(std::string_view generation, std::span<const std::uint8_t> payload,
                                         std::int64_t sample_count, frames::SampleFormat format,
                                         std::stop_token cancel = {});
  frames::Result<DictationUpdate> flush_segment(std::string_view generation, std::stop_token cancel = {});
  // Answers with `stopped` set; the run then refuses everything.
  frames::Result<DictationUpdate> finish(std::string_view generation, std::stop_token cancel = {});
  frames::Status cancel() override;

  const std::string& generation() const { return generation_; }

 private:
  DictationEngine(std::shared_ptr<StreamingRecognizer> asr, std::string generation,
                  std::int64_t maximum_text_characters, bool vocabulary_enabled)
      : asr_(std::move(asr)),
        generation_(std::move(generation)),
        vocabulary_enabled_(vocabulary_enabled),
        segments_(maximum_text_characters) {}

  frames::Status check_run(std::string_view generation) const;
  frames::Result<DictationUpdate> make_update(bool final, bool stopped);
  frames::Result<DictationUpdate> close_phrase(std::string_view generation, bool stopping, std::stop_token cancel);
  template <class T>
  frames::Result<T> failing_run(frames::Result<T> result) {
    if (!result) failed_ = true;
    return result;
  }

  std::shared_ptr<StreamingRecognizer> asr_;
  std::string generation_;  // lower case
  bool vocabulary_enabled_;
  StreamingWordBuffer words_;
  DictationSegments segments_;
  std::int64_t submitted_ = 0;
  bool terminal_ = false;
  bool failed_ = false;
  bool has_pending_audio_ = false;
};

}  // namespace speech::streaming
