/*
 * Writes text as JSON string literals one code point at a time and builds the data block from two
 * of them, both with angle brackets escaped. Two separate helpers handle source tags, one reading
 * an identifier, the other breaking up tag-shaped runs. No state is kept between calls.
 */
#include "domain/assistant/grounding/source_text.hpp"

#include "domain/unicode_case.hpp"
#include "domain/unicode_text.hpp"
#include "domain/assistant/grounding/text_fold.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

void append_escaped(std::string& out, char32_t c, bool replace_angles) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case U'"':
      out += "\\\"";
      return;
    case U'\\':
      out += "\\\\";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (c < 0x20) {
    out += "\\u00";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else if (replace_angles && c == U'<') {
    out += "\\u003c";
  } else if (replace_angles && c == U'>') {
    out += "\\u003e";
  } else {
    append_utf8(out, c);
  }
}

}  // namespace

std::string json_string(std::string_view text, bool replace_angles) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) append_escaped(out, decode_at(text, i), replace_angles);
  out.push_back('"');
  return out;
}

std::string data_block(std::string_view label, std::string_view text) {
  std::string out(kDataBlockOpen);
  out += "\n{\"label\":";
  out += json_string(label, true);
  out += ",\"text\":";
  // Line feeds in the text become \n escapes, which keeps the block at three lines.
  out += json_string(text, true);
  out += "}\n";
  out += kDataBlockClose;
  return out;
}

std::optional<std::string> lookup_source_tag(std::string_view candidate) {
  if (candidate.empty()) return std::nullopt;
  if (candidate.front() == '[') {
    if (candidate.size() == 1) return std::nullopt;
    if (candidate.back() == ']') {
      // "[S12]" leaves "S12"; an unclosed "[S12" keeps its bracket and fails the test for a
      // leading "S".
      candidate = candidate.substr(1, candidate.size() - 2);
      if (candidate.empty()) return std::nullopt;
    }
  }
  if (candidate.size() < 2 || candidate.front() != 'S') return std::nullopt;
  for (const char c : candidate.substr(1))
    if (!ascii_digit(c)) return std::nullopt;
  return std::string(candidate);
}

std::string neutral_record_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    // "[S12]" becomes "[ S12]", which lookup_source_tag refuses since " S12" starts with a space;
    // a "[S" ending the text stays unchanged.
    if (text[i] == '[' && i + 2 < text.size() && (text[i + 1] == 'S' || text[i + 1] == 's') && ascii_digit(text[i + 2]))
      out.push_back(' ');
  }
  return out;
}

}  // namespace talvorin::domain::assistant::grounding
