// Dictation's numbered text segments: each word release becomes at most a final event that
// closes the open segment with its confirmed text and a partial event that shows the tentative
// text of the next one. Checks word positions and the length and characters of every text.
// A value owned by one dictation run; not shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "frames/result.hpp"
#include "frames/wire.hpp"

namespace speech::streaming {

inline constexpr std::int64_t kMaxDictationTextCharactersLimit = (std::int64_t{1} << 60) - 1;

struct DictationUpdate {
  std::string generation;  // lower-case UUID
  std::vector<frames::DictationDelta> events;
  bool stopped = false;
};

nlohmann::ordered_json encode(const DictationUpdate&);

// At most `maximum_characters` scalars and four times as many UTF-8 bytes, valid UTF-8, and no
// control character but tab and line feed.
bool is_valid_dictation_text(std::string_view text, std::int64_t maximum_characters);

class DictationSegments {
 public:
  // `first_segment` is 0 for a run; another start serves tests of the numbering's end.
  explicit DictationSegments(std::int64_t maximum_text_characters, std::uint32_t first_segment = 0)
      : maximum_text_characters_(maximum_text_characters), segment_(first_segment) {}

  // Fails with invalidPosition or invalidText; on failure nothing changes.
  frames::Result<std::vector<frames::DictationDelta>> update(std::int64_t confirmed_offset,
                                                             const std::vector<std::string>& confirmed_texts,
                                                             const std::vector<std::string>& volatile_texts);

  // A new phrase: word positions start again at 0 while segment numbers go on.
  void start_phrase() {
    confirmed_words_ = 0;
    previous_partial_.clear();
  }
  // A stopped or cancelled run.
  void clear() {
    start_phrase();
    segment_ = 0;
  }

  std::int64_t confirmed_words() const { return confirmed_words_; }
  std::uint32_t segment() const { return segment_; }
  const std::string& previous_partial() const { return previous_partial_; }

 private:
  std::int64_t maximum_text_characters_;
  std::int64_t confirmed_words_ = 0;
  std::uint32_t segment_ = 0;
  std::string previous_partial_;
};

}  // namespace speech::streaming
