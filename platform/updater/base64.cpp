/*
 * Converts both ways with OpenSSL's block functions, and proves a decoded text canonical by
 * encoding the result again and comparing.
 */
#include "platform/updater/base64.hpp"

#include <openssl/evp.h>

namespace talvorin::platform::updater {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Four characters per started group of three: 4 bytes give 4 * (6 / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  // The size limit keeps the cast to int below in range.
  if (text.size() % 4 != 0 || text.size() > (1u << 30)) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  if (text.empty()) return out;
  const int decoded =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (decoded < 0) return std::nullopt;
  // The decoder counts padding as zero bytes: "QQ==" yields 3, less 2 leaves 1.
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(decoded) - padding);
  // The decoder skips blanks and tolerates stray bits; only the canonical text is accepted.
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

}  // namespace talvorin::platform::updater
