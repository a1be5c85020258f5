// The SHA-256 digest of text as 64 lower-case hexadecimal digits: the pair keys, section
// hashes and format fingerprints the notes, vocabulary and knowledge stores keep. Pure; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "core/base/hex.hpp"

namespace talvorin::vault {

inline std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return core::base::lower_hex(std::span(digest.data(), size));
}

}  // namespace talvorin::vault
