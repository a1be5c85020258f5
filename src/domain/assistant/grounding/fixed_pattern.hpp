// A regular expression fixed at compile time of the program, compiled once on first use with
// Unicode semantics (UTF, Unicode classes and word boundaries) and shared read-only by every
// thread. A pattern that does not compile is a programming error: it stops at first use.
// The text searched must be valid UTF-8 (callers pass it through `valid_utf8_text`).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvorin::domain::assistant::grounding {

struct PatternGroup {
  std::size_t start = 0;
  std::size_t end = 0;
};
// Group 0 is the whole match; a group that took no part is empty.
using PatternMatch = std::vector<std::optional<PatternGroup>>;

class FixedPattern {
 public:
  // `failure` names the pattern in the message of a compile failure.
  FixedPattern(std::string_view pattern, std::string_view failure);
  ~FixedPattern();
  FixedPattern(const FixedPattern&) = delete;
  FixedPattern& operator=(const FixedPattern&) = delete;

  // Every non-overlapping match from left to right.
  std::vector<PatternMatch> all(std::string_view text) const;
  bool search(std::string_view text) const;

 private:
  void* code_ = nullptr;
};

}  // namespace talvorin::domain::assistant::grounding

namespace talvorin::domain::assistant::grounding {
// The text with every byte that is not part of a UTF-8 character replaced by U+FFFD.
std::string valid_utf8_text(std::string_view text);
}  // namespace talvorin::domain::assistant::grounding
