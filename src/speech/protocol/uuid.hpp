// Uuid: a 128-bit identifier as the worker protocol carries it (dictation generations).
// Written as 36-character lowercase hyphenated text; read from that form in either case.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvorin::speech::protocol {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static std::optional<Uuid> parse(std::string_view text);
  std::string to_string() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace talvorin::speech::protocol
