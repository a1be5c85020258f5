/*
 * Decodes UTF-8 one scalar at a time and builds the length, control-character and trimming rules
 * on that single strict decoder. The counting and control checks go through for_each_scalar, which
 * stops at the first malformed sequence, so a bad byte fails the whole text instead of being
 * skipped.
 */
#include "ondevice/worker_codec/text_rules.hpp"

#include "domain/unicode_text.hpp"

namespace talvorin::ondevice::worker_codec {
namespace detail {

// Needs i < text.size(), since the lead byte is read unchecked; i moves only on success. The
// minimum rejects overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values above
// U+10FFFF are refused as well.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  i += length;
  return c;
}

}  // namespace detail

std::optional<std::size_t> scalar_count(std::string_view text) {
  std::size_t count = 0;
  if (!for_each_scalar(text, [&](char32_t) { return ++count, true; })) return std::nullopt;
  return count;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool has_no_control(std::string_view text) {
  return for_each_scalar(text, [](char32_t c) { return !is_control(c); });
}

bool is_clean_text(std::string_view text, std::size_t min_bytes, std::size_t max_bytes) {
  return text.size() >= min_bytes && text.size() <= max_bytes && has_no_control(text);
}

// content_end marks the end of the last non-whitespace scalar, so inner spaces survive. If a
// malformed sequence turns up, everything from begin on is returned with its trailing whitespace.
std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const auto c = detail::next_scalar(text, next);
    if (!c || !domain::is_white_space(*c)) break;
    begin = next;
  }
  std::size_t end = begin;
  std::size_t content_end = begin;
  while (end < text.size()) {
    const auto c = detail::next_scalar(text, end);
    if (!c) return text.substr(begin);
    if (!domain::is_white_space(*c)) content_end = end;
  }
  return text.substr(begin, content_end - begin);
}

}  // namespace talvorin::ondevice::worker_codec
