// ML-DSA-65 signatures (pure mode with a context string of at most 255 bytes).
// Stateless functions, safe to call from any thread; secret keys live in wiping buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/crypto/crypto_error.hpp"
#include "core/secret/secret_bytes.hpp"

namespace talvorin::core::crypto {
using core::secret::SecretBytes;
}  // namespace talvorin::core::crypto

namespace talvorin::core::crypto::ml_dsa65 {

inline constexpr std::size_t kPublicKeyBytes = 1952;
inline constexpr std::size_t kSecretKeyBytes = 4032;
inline constexpr std::size_t kSignatureBytes = 3309;
inline constexpr std::size_t kMaxContextBytes = 255;

struct KeyPair {
  std::vector<std::uint8_t> public_key;
  SecretBytes secret_key;
};

CryptoResult<KeyPair> generate_key_pair();

CryptoResult<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> secret_key,
                                             std::span<const std::uint8_t> message,
                                             std::span<const std::uint8_t> context = {});

CryptoResult<void> verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                          std::span<const std::uint8_t> signature, std::span<const std::uint8_t> context = {});

// X.509 SubjectPublicKeyInfo (DER) with the ML-DSA-65 algorithm identifier.
std::vector<std::uint8_t> encode_public_key_spki(std::span<const std::uint8_t> public_key);
// The raw public key of such a structure; anything else is InvalidPublicKey.
CryptoResult<std::vector<std::uint8_t>> decode_public_key_spki(std::span<const std::uint8_t> der);

}  // namespace talvorin::core::crypto::ml_dsa65
