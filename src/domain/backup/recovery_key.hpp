// The recovery key that every backup's key derives from: its 69-character text form with
// check characters, the two-group confirmation challenge, and the backup key with its
// SQLCipher literal. Pure values; every buffer holding key material is wiped on release.
// The shared encoding table is built once, thread-safely, on first use.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "core/secret/secret_bytes.hpp"

namespace talvorin::domain::backup::recovery_key {

using core::secret::SecretBytes;
using core::secret::SecretString;

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kTextLength = 69;
inline constexpr std::size_t kGroupCount = 13;
inline constexpr std::size_t kLiteralLength = 67;

enum class RecoveryKeyError { Format, Checksum, Preparation };

std::string_view message(RecoveryKeyError error);
std::string_view debug_name(RecoveryKeyError error);

class BackupKey {
 public:
  explicit BackupKey(SecretBytes bytes) : bytes_(std::move(bytes)) {}
  std::span<const std::uint8_t> bytes() const { return bytes_.span(); }
  // "x'" + 64 lower-case hex digits + "'".
  std::expected<SecretString, RecoveryKeyError> sqlcipher_pragma_literal() const;

 private:
  SecretBytes bytes_;
};

class RecoveryKey {
 public:
  // 32 bytes from the secure generator; the preparation error only if it fails.
  static std::expected<RecoveryKey, RecoveryKeyError> generate();
  // Exactly 32 bytes.
  static std::expected<RecoveryKey, RecoveryKeyError> from_bytes(SecretBytes bytes);
  // No normalisation: the text must be exactly as revealed. The text is wiped on every path.
  static std::expected<RecoveryKey, RecoveryKeyError> decode(SecretString typed);
  // The first 4 symbols of the CRC-32 of the key bytes.
  static std::expected<SecretString, RecoveryKeyError> checksum(std::span<const std::uint8_t> key_bytes);

  std::expected<SecretString, RecoveryKeyError> encode_for_reveal() const;
  std::expected<BackupKey, RecoveryKeyError> derive_backup_key() const;
  std::span<const std::uint8_t> bytes() const { return bytes_.span(); }

 private:
  explicit RecoveryKey(SecretBytes bytes) : bytes_(std::move(bytes)) {}
  SecretBytes bytes_;
};

// Two different group indexes (0 to 12), in the order they are asked.
struct RecoveryChallenge {
  std::uint8_t first = 0;
  std::uint8_t second = 1;

  static std::expected<RecoveryChallenge, RecoveryKeyError> generate();
  // Both answers must equal their groups exactly; the answers are wiped.
  std::expected<bool, RecoveryKeyError> confirm(const RecoveryKey& key, SecretString first_answer,
                                                SecretString second_answer) const;
  friend bool operator==(const RecoveryChallenge&, const RecoveryChallenge&) = default;
};

}  // namespace talvorin::domain::backup::recovery_key
