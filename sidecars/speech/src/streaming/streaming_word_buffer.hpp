// The tokens a streaming recogniser has handed out and not yet released as words. Each release
// returns the newly confirmed words, which never change again, and the tentative words after
// them, with the position of the first confirmed word in the whole transcript. Without
// approved vocabulary every word but the last one begun is confirmed; with it, the recogniser
// says how many of its words it has released after checking them.
// A value owned by one live session or dictation run; not shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "frames/result.hpp"
#include "protocol/live.hpp"
#include "recognition/recognition_seams.hpp"
#include "recognition/word_timing.hpp"

namespace speech::streaming {

struct LiveSnapshot {
  std::int64_t confirmed_offset = 0;  // transcript position of the first confirmed word
  std::vector<recognition::WireWord> confirmed;
  std::vector<recognition::WireWord> volatile_words;
  bool operator==(const LiveSnapshot&) const = default;
};

// The snapshot as the protocol's record (the liveText reply's keys), written by its table.
talvorin::protocol::LiveWords record_of(const LiveSnapshot&);
nlohmann::ordered_json encode(const LiveSnapshot&);

// Applies the recogniser's vocabulary replacements to released words; `raw_offset` is the
// recogniser-word position of the first of them. May return fewer words than given.
using VocabularyApplier = std::function<frames::Result<std::vector<recognition::WireWord>>(
    std::vector<recognition::WireWord> words, std::int64_t raw_offset)>;

inline constexpr std::string_view kInvalidReleasePosition = "The vocabulary release position is invalid.";

class StreamingWordBuffer {
 public:
  void append(std::span<const recognition::TokenTiming> tokens);

  // Releases every word but the last one begun, or everything when `final`.
  LiveSnapshot drain(bool final);

  // Releases the recogniser's first `released_word_count` words (counted over the whole
  // stream, before replacement). On failure the buffer is unchanged.
  frames::Result<LiveSnapshot> drain(std::int64_t released_word_count, const VocabularyApplier& apply, bool final);

  std::span<const recognition::TokenTiming> pending() const { return pending_; }
  std::int64_t emitted_words() const { return emitted_words_; }
  std::int64_t released_raw_words() const { return released_raw_words_; }

 private:
  std::vector<recognition::TokenTiming> pending_;
  std::int64_t emitted_words_ = 0;
  std::int64_t released_raw_words_ = 0;
};

}  // namespace speech::streaming
