// Lower-case hexadecimal text of bytes: how digests, fingerprints and file names made from
// them are written, stored and compared.
#pragma once

#include <span>
#include <string>

namespace talvorin::core::base {

inline std::string lower_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

}  // namespace talvorin::core::base
