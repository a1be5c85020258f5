/*
 * Compiles a PCRE2 pattern at construction and runs it over text, giving back byte offsets rather
 * than copied strings. The compiled code lives as long as the object, while each search makes its
 * own match data, so concurrent searches share nothing they write to. The last function repairs
 * text to UTF-8, which the patterns need because they are compiled in UTF mode.
 */
#include "domain/assistant/grounding/fixed_pattern.hpp"

#include <cassert>
#include <cstdlib>
#include <string>

// Must come before the include: pcre2.h uses it to map its generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace talvorin::domain::assistant::grounding {
namespace {

pcre2_code* as_code(void* code) { return static_cast<pcre2_code*>(code); }

struct MatchData {
  pcre2_match_data* data;
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
};

}  // namespace

FixedPattern::FixedPattern(std::string_view pattern, std::string_view failure) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &error,
                        &offset, nullptr);
  // The failure's name is what a debugger shows at the abort.
  [[maybe_unused]] volatile const char* failed_pattern = failure.data();
  assert(code_ != nullptr);
  if (!code_) std::abort();
}

FixedPattern::~FixedPattern() { pcre2_code_free(as_code(code_)); }

std::vector<PatternMatch> FixedPattern::all(std::string_view text) const {
  std::vector<PatternMatch> out;
  MatchData match(as_code(code_));
  std::size_t at = 0;
  // Inclusive, so that a pattern that can match nothing also gets its match at the end of the
  // text.
  while (at <= text.size()) {
    const int rc =
        pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, 0, match.data, nullptr);
    if (rc <= 0) break;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
    PatternMatch groups(pcre2_get_ovector_count(match.data));
    for (std::size_t g = 0; g < groups.size(); ++g) {
      // Groups numbered from rc up were not set, and one below it may still be unset; both stay
      // nullopt.
      if (static_cast<int>(g) >= rc || ovector[2 * g] == PCRE2_UNSET) continue;
      groups[g] = PatternGroup{ovector[2 * g], ovector[2 * g + 1]};
    }
    const std::size_t start = ovector[0];
    std::size_t end = ovector[1];
    out.push_back(std::move(groups));
    // Searching again from the same offset would find the same empty match for ever. Before a
    // two-byte character at 0, end goes to 1, then past the continuation byte to 2.
    if (end == start) {
      // An empty match steps over one whole character.
      if (end >= text.size()) break;
      ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    at = end;
  }
  return out;
}

bool FixedPattern::search(std::string_view text) const {
  MatchData match(as_code(code_));
  return pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match.data,
                     nullptr) > 0;
}

}  // namespace talvorin::domain::assistant::grounding

#include "domain/unicode_case.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::assistant::grounding {

std::string valid_utf8_text(std::string_view text) {
  if (valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](char32_t c) { append_utf8(out, c); });
  return out;
}

}  // namespace talvorin::domain::assistant::grounding
