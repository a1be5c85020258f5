// A 16-byte identifier with the textual forms the page may send.
// A plain value; freely copied across threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvorin::domain {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Hyphenated 36 characters, 32 plain hex digits, either inside braces, or "urn:uuid:"
  // followed by the hyphenated form; hex digits of either case; the version is not checked.
  static std::optional<Uuid> parse(std::string_view text);
  bool is_nil() const;
  // Lower-case hyphenated.
  std::string to_string() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace talvorin::domain
