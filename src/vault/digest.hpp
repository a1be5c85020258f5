// The SHA-256 digest of text as 64 lower-case hexadecimal digits: the pair keys, section
// hashes and format fingerprints the notes, vocabulary and knowledge stores keep. Pure; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace talvorin::vault {

inline std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace talvorin::vault
