#include "domain/backup/recovery_key.hpp"

#include <array>
#include <optional>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace talvorin::domain::backup::recovery_key {

namespace {

// Fixed forever: backups made with it must stay readable.
constexpr std::string_view kBackupKeyLabel = "talvorin backup v1.0";
static_assert(kBackupKeyLabel.size() == 20);

// Base32 over the Crockford alphabet, most significant bit first, no padding, strict
// decoding (no case folding, no look-alikes, no ignored characters, zero trailing bits).
class Crockford {
 public:
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

  Crockford() {
    values_.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
      values_[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }

  void encode(std::span<const std::uint8_t> bytes, SecretString& out) const {
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
      buffer = (buffer << 8) | b;
      bits += 8;
      while (bits >= 5) {
        bits -= 5;
        out.push_back(kAlphabet[(buffer >> bits) & 0x1F]);
      }
      buffer &= (1u << bits) - 1;
    }
    if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
    buffer = 0;
  }

  std::optional<SecretBytes> decode(std::string_view symbols) const {
    const std::size_t total_bits = symbols.size() * 5;
    if (total_bits % 8 >= 5) return std::nullopt;  // no encoding ends this way
    SecretBytes out(total_bits / 8);
    std::size_t written = 0;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : symbols) {
      const int value = values_[static_cast<unsigned char>(c)];
      if (value < 0) return std::nullopt;
      buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        out.data()[written++] = static_cast<std::uint8_t>(buffer >> bits);
        buffer &= (1u << bits) - 1;
      }
    }
    const bool clean = buffer == 0;
    buffer = 0;
    if (!clean) return std::nullopt;
    return out;
  }

 private:
  std::array<int, 256> values_{};
};

const Crockford* crockford() {
  static const Crockford instance;
  return &instance;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A uniform number below `bound` (at most 256) without modulo bias.
std::optional<std::uint8_t> uniform_below(unsigned bound) {
  const unsigned limit = 256 - (256 % bound);
  while (true) {
    std::uint8_t byte = 0;
    if (RAND_bytes(&byte, 1) != 1) return std::nullopt;
    if (byte < limit) return static_cast<std::uint8_t>(byte % bound);
  }
}

}  // namespace

std::string_view message(RecoveryKeyError error) {
  switch (error) {
    case RecoveryKeyError::Format:
      return "Enter the recovery key exactly as it was saved.";
    case RecoveryKeyError::Checksum:
      return "The recovery key checksum does not match. Check the characters and try again.";
    case RecoveryKeyError::Preparation:
      return "The recovery key could not be prepared. Try again.";
  }
  return "The recovery key could not be prepared. Try again.";
}

std::string_view debug_name(RecoveryKeyError error) {
  switch (error) {
    case RecoveryKeyError::Format:
      return "Format";
    case RecoveryKeyError::Checksum:
      return "Checksum";
    case RecoveryKeyError::Preparation:
      return "Preparation";
  }
  return "Preparation";
}

std::expected<RecoveryKey, RecoveryKeyError> RecoveryKey::generate() {
  SecretBytes bytes(kKeyBytes);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(RecoveryKeyError::Preparation);
  }
  return RecoveryKey(std::move(bytes));
}

std::expected<RecoveryKey, RecoveryKeyError> RecoveryKey::from_bytes(SecretBytes bytes) {
  if (bytes.size() != kKeyBytes) return std::unexpected(RecoveryKeyError::Format);
  return RecoveryKey(std::move(bytes));
}

std::expected<SecretString, RecoveryKeyError> RecoveryKey::checksum(std::span<const std::uint8_t> key_bytes) {
  const Crockford* codec = crockford();
  if (codec == nullptr) return std::unexpected(RecoveryKeyError::Preparation);
  const std::uint32_t crc = crc32(key_bytes);
  std::array<std::uint8_t, 4> big_endian{static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                                         static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
  SecretString symbols = SecretString::with_capacity(7);
  codec->encode(big_endian, symbols);
  core::secret::wipe(big_endian);
  if (symbols.size() != 7) return std::unexpected(RecoveryKeyError::Preparation);
  return SecretString::copy_of(symbols.view().substr(0, 4));
}

std::expected<SecretString, RecoveryKeyError> RecoveryKey::encode_for_reveal() const {
  const Crockford* codec = crockford();
  if (codec == nullptr) return std::unexpected(RecoveryKeyError::Preparation);
  SecretString symbols = SecretString::with_capacity(52);
  codec->encode(bytes_.span(), symbols);
  if (symbols.size() != kGroupCount * 4) return std::unexpected(RecoveryKeyError::Preparation);
  auto check = checksum(bytes_.span());
  if (!check) return std::unexpected(check.error());

  SecretString text = SecretString::with_capacity(kTextLength);
  for (std::size_t group = 0; group < kGroupCount; ++group) {
    text.append(symbols.view().substr(group * 4, 4));
    text.push_back('-');
  }
  text.append(check->view());
  if (text.size() != kTextLength) return std::unexpected(RecoveryKeyError::Preparation);
  return text;
}

std::expected<RecoveryKey, RecoveryKeyError> RecoveryKey::decode(SecretString typed) {
  const Crockford* codec = crockford();
  if (codec == nullptr) return std::unexpected(RecoveryKeyError::Preparation);
  const std::string_view text = typed.view();
  if (text.size() != kTextLength) return std::unexpected(RecoveryKeyError::Format);
  SecretString symbols = SecretString::with_capacity(kGroupCount * 4);
  for (std::size_t group = 0; group < kGroupCount; ++group) {
    if (text[group * 5 + 4] != '-') return std::unexpected(RecoveryKeyError::Format);
    symbols.append(text.substr(group * 5, 4));
  }
  auto bytes = codec->decode(symbols.view());
  if (!bytes || bytes->size() != kKeyBytes) return std::unexpected(RecoveryKeyError::Format);
  auto check = checksum(bytes->span());
  if (!check) return std::unexpected(check.error());
  if (!check->equals(text.substr(65, 4))) return std::unexpected(RecoveryKeyError::Checksum);
  return RecoveryKey(std::move(*bytes));
}

std::expected<BackupKey, RecoveryKeyError> RecoveryKey::derive_backup_key() const {
  // HKDF-SHA256 without salt (a zero key of the hash's length) and the fixed label as info.
  SecretBytes out(kKeyBytes);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* context = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(bytes_.data()), bytes_.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kBackupKeyLabel.data()),
                                        kBackupKeyLabel.size()),
      OSSL_PARAM_construct_end()};
  const bool ok = context != nullptr && EVP_KDF_derive(context, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(context);  // wipes its copy of the key
  if (!ok) return std::unexpected(RecoveryKeyError::Preparation);
  return BackupKey(std::move(out));
}

std::expected<SecretString, RecoveryKeyError> BackupKey::sqlcipher_pragma_literal() const {
  constexpr std::string_view kHex = "0123456789abcdef";
  if (bytes_.size() != kKeyBytes) return std::unexpected(RecoveryKeyError::Preparation);
  SecretString literal = SecretString::with_capacity(kLiteralLength);
  literal.append("x'");
  for (std::uint8_t b : bytes_.span()) {
    literal.push_back(kHex[b >> 4]);
    literal.push_back(kHex[b & 0x0F]);
  }
  literal.push_back('\'');
  return literal;
}

std::expected<RecoveryChallenge, RecoveryKeyError> RecoveryChallenge::generate() {
  const auto first = uniform_below(kGroupCount);
  const auto c = uniform_below(kGroupCount - 1);
  if (!first || !c) return std::unexpected(RecoveryKeyError::Preparation);
  return RecoveryChallenge{*first, static_cast<std::uint8_t>(*c < *first ? *c : *c + 1)};
}

std::expected<bool, RecoveryKeyError> RecoveryChallenge::confirm(const RecoveryKey& key, SecretString first_answer,
                                                                 SecretString second_answer) const {
  if (first >= kGroupCount || second >= kGroupCount) return false;
  auto text = key.encode_for_reveal();
  if (!text) return std::unexpected(text.error());
  const bool first_matches = first_answer.equals(text->view().substr(first * 5u, 4));
  const bool second_matches = second_answer.equals(text->view().substr(second * 5u, 4));
  return first_matches && second_matches;
}

}  // namespace talvorin::domain::backup::recovery_key
