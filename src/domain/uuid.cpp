/*
 * Converts identifiers between text and 16 bytes. Parsing first strips braces or a URN prefix,
 * picks the layout by length, then reads digit pairs; printing writes the one canonical form.
 */
#include "domain/uuid.hpp"

#include <algorithm>

namespace talvorin::domain {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  Uuid out;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Offsets of the hyphens in the 8-4-4-4-12 layout. Each group has an even length, so a digit
    // pair never straddles a hyphen.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0 || byte >= 16) return std::nullopt;
    out.bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  if (byte != 16) return std::nullopt;
  return out;
}

std::optional<Uuid> parse_plain(std::string_view text) {
  if (text.size() == 36) return parse_digits(text, true);
  if (text.size() == 32) return parse_digits(text, false);
  return std::nullopt;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    return parse_plain(text.substr(1, text.size() - 2));
  }
  // The length must be exactly 9 + 36 = 45, so a URN followed by 32 plain digits is refused. The
  // prefix is matched case-sensitively.
  if (text.size() == kUrn.size() + 36 && text.starts_with(kUrn)) {
    return parse_digits(text.substr(kUrn.size()), true);
  }
  return parse_plain(text);
}

bool Uuid::is_nil() const {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::string Uuid::to_string() const {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at characters 8, 13, 18 and 23, where parse_digits
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace talvorin::domain
