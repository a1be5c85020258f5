// The app lock's pure rules: what a PIN or password must look like, and the Argon2id verifier
// that is stored instead of the secret. Synchronous; hashing costs 64 MiB and noticeable
// time, so callers run `create` and `verify` off the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "core/secret/secret_bytes.hpp"
#include "domain/app_lock/app_lock_method.hpp"

namespace talvorin::domain::app_lock {

using core::secret::SecretBytes;
using core::secret::SecretString;

inline constexpr std::size_t kMaxSecretBytes = 4096;
inline constexpr std::size_t kMaxPhcBytes = 256;

enum class SecretVerifierError { InvalidSecret, InvalidVerifier, HashFailed };

std::string_view debug_name(SecretVerifierError error);

bool validate_secret(AppLockMethod method, std::string_view secret);

struct Argon2Parameters {
  std::uint32_t memory_kib = 65536;
  std::uint32_t passes = 3;
  std::uint32_t lanes = 1;
  std::uint32_t output_length = 32;
};

inline constexpr Argon2Parameters kNewVerifierParameters{};

struct ParsedPhc {
  Argon2Parameters parameters;
  SecretBytes salt;
  SecretBytes hash;
};

// Accepts only argon2id version 19 with m, t and p inside their ranges, a 16-byte salt and a
// 32-byte hash.
std::optional<ParsedPhc> validate_phc(std::string_view phc);

// Argon2id version 19; the block memory is zeroed after use on every path.
std::expected<SecretBytes, SecretVerifierError> derive_hash(std::span<const std::uint8_t> secret,
                                                            std::span<const std::uint8_t> salt,
                                                            const Argon2Parameters& parameters);

class SecretVerifier {
 public:
  // Consumes the secret; it is wiped on every path.
  static std::expected<SecretVerifier, SecretVerifierError> create(AppLockMethod method, SecretString secret);
  // The stored string is wiped when refused.
  static std::expected<SecretVerifier, SecretVerifierError> from_phc(AppLockMethod method, SecretString phc);

  // True when the entered secret matches; a malformed entry is simply false.
  std::expected<bool, SecretVerifierError> verify(SecretString entered) const;

  AppLockMethod method() const { return method_; }
  const SecretString& phc() const { return phc_; }

 private:
  SecretVerifier(AppLockMethod method, SecretString phc) : method_(method), phc_(std::move(phc)) {}
  AppLockMethod method_;
  SecretString phc_;
};

}  // namespace talvorin::domain::app_lock
