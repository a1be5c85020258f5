/*
 * Makes and normalises UUID text by way of a 16-byte array: new_run_uuid() fills the bytes and
 * parse_uuid_id() reads them from text, and both print through format_uuid(). Equal ids therefore
 * end up as equal strings, whichever form they arrived in.
 */
#include "jobs/run_ids.hpp"

#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>

#include <openssl/rand.h>

namespace talvorin::jobs {
namespace {

// 32 digits, four hyphens and the terminating zero make 37 characters.
std::string format_uuid(const std::array<std::uint8_t, 16>& b) {
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string_view trim(std::string_view text) {
  // The cast matters because isspace is undefined for negative char values.
  const auto is_blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts the simple (32 digits), hyphenated, braced and URN forms.
bool parse_uuid(std::string_view text, std::array<std::uint8_t, 16>& out) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // The lengths follow from the 36-character form: 9 more for the URN prefix, 2 more for braces.
  if (text.size() == 45 && text.substr(0, 9) == kUrn) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return false;
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return false;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return false;
    // Even digits fill the high half of a byte and odd ones the low half: "a7" gives 0xa0, then
    // 0xa7. On failure `out` may be partly written.
    if (digit % 2 == 0) {
      out[digit / 2] = static_cast<std::uint8_t>(v << 4);
    } else {
      out[digit / 2] |= static_cast<std::uint8_t>(v);
    }
    ++digit;
  }
  return digit == 32;
}

}  // namespace

std::string new_run_uuid() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Run keys only need to be unique within this process; a counter is enough then.
    static std::atomic<std::uint64_t> fallback{0};
    const std::uint64_t n = ++fallback;
    // The counter fills bytes 8 to 15, lowest byte last; with the bits set below, the first such
    // id is 00000000-0000-4000-8000-000000000001.
    for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return format_uuid(bytes);
}

// Any version of UUID is accepted, not just version 4.
Result<std::string> parse_uuid_id(std::string_view text, std::string_view label) {
  std::array<std::uint8_t, 16> bytes{};
  if (!parse_uuid(trim(text), bytes)) {
    return std::unexpected(WorkspaceError::validation(std::string(label) + " is not a valid identifier."));
  }
  return format_uuid(bytes);
}

}  // namespace talvorin::jobs
