#include "domain/notes/recap.hpp"

#include <array>
#include <string>

#include "domain/unicode_case.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::notes {

namespace {

constexpr std::array<std::string_view, 15> kAbbreviations{"dr",  "mr",  "ms",  "sr",  "jr",  "vs",   "mrs",   "e.g",
                                                          "i.e", "a.m", "p.m", "u.k", "u.s", "prof", "approx"};

bool is_terminator(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

bool is_closing(char32_t c) {
  return c == U'"' || c == U'\'' || c == U')' || c == U']' || c == U'}' || c == 0x201D || c == 0x2019;
}

bool is_letter(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= 0xAA && domain::is_alphabetic(c));
}

bool is_upper_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= 0xC0 && domain::is_uppercase(c)); }

struct Char {
  char32_t c;
  std::size_t begin, end;  // byte range
};

std::vector<Char> decode(std::string_view text) {
  std::vector<Char> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t begin = i;
    const char32_t c = domain::decode_at(text, i);
    out.push_back({c, begin, i});
  }
  return out;
}

// No boundary after the single full stop at `dot`: a numbered marker, an initial or an
// abbreviation before it.
bool dot_continues(const std::vector<Char>& chars, std::size_t dot) {
  std::size_t line_start = dot;
  while (line_start > 0 && chars[line_start - 1].c != U'\n') --line_start;
  bool digits_only = false;
  {
    std::size_t a = line_start, b = dot;
    while (a < b && domain::is_white_space(chars[a].c)) ++a;
    while (b > a && domain::is_white_space(chars[b - 1].c)) --b;
    digits_only = a < b;
    for (std::size_t k = a; k < b; ++k) digits_only = digits_only && chars[k].c >= U'0' && chars[k].c <= U'9';
  }
  if (digits_only) return true;
  std::size_t word_start = dot;
  while (word_start > 0 && (is_letter(chars[word_start - 1].c) || chars[word_start - 1].c == U'.')) --word_start;
  if (word_start == dot) return false;
  if (dot - word_start == 1 && is_upper_letter(chars[word_start].c)) return true;
  std::string word;
  for (std::size_t k = word_start; k < dot; ++k) word += domain::lower_char(chars[k].c);
  for (std::string_view abbreviation : kAbbreviations) {
    if (word == abbreviation) return true;
  }
  return false;
}

}  // namespace

std::string_view message(RecapError error) {
  switch (error) {
    case RecapError::Blank:
      return "Write a short recap before drafting a note.";
    case RecapError::TooLong:
      return "Keep the recap to 8,000 characters or fewer.";
    case RecapError::ControlCharacters:
      return "Remove unsupported control characters from the recap.";
  }
  return "Write a short recap before drafting a note.";
}

std::expected<std::vector<RecapSentence>, RecapError> split_recap(std::string_view text) {
  if (domain::char_count(text) > kRecapCharLimit) return std::unexpected(RecapError::TooLong);
  if (domain::trim(text).empty()) return std::unexpected(RecapError::Blank);
  const std::vector<Char> chars = decode(text);
  for (std::size_t k = 0; k < chars.size(); ++k) {
    const char32_t c = chars[k].c;
    const bool crlf = c == U'\r' && k + 1 < chars.size() && chars[k + 1].c == U'\n';
    if (c == U'\t' || c == U'\n' || crlf) continue;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::unexpected(RecapError::ControlCharacters);
  }

  std::vector<RecapSentence> sentences;
  std::size_t start = 0;  // byte offset of the current sentence
  const auto boundary = [&](std::size_t after) {
    // Skip the white space after the boundary; the slice ends at the next non-space character.
    std::size_t k = after;
    while (k < chars.size() && domain::is_white_space(chars[k].c)) ++k;
    const std::size_t end = k < chars.size() ? chars[k].begin : text.size();
    const std::string_view slice = text.substr(start, end - start);
    if (!domain::trim(slice).empty()) {
      sentences.push_back({slice, static_cast<std::uint32_t>(sentences.size())});
      start = end;
    }
    return k;
  };

  std::size_t k = 0;
  while (k < chars.size()) {
    const char32_t c = chars[k].c;
    if (c == U'\n') {
      k = boundary(k + 1);
      continue;
    }
    if (!is_terminator(c)) {
      ++k;
      continue;
    }
    std::size_t run_end = k + 1;
    while (run_end < chars.size() && is_terminator(chars[run_end].c)) ++run_end;
    while (run_end < chars.size() && is_closing(chars[run_end].c)) ++run_end;
    if (run_end < chars.size() && !domain::is_white_space(chars[run_end].c)) {
      ++k;
      continue;
    }
    const bool single_dot = c == U'.' && run_end == k + 1;
    if (!single_dot || !dot_continues(chars, k)) {
      k = boundary(run_end);
      continue;
    }
    k = run_end;
  }
  if (start < text.size()) {
    sentences.push_back({text.substr(start), static_cast<std::uint32_t>(sentences.size())});
  }
  return sentences;
}

}  // namespace talvorin::domain::notes
