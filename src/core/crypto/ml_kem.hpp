// ML-KEM-768 key encapsulation. Stateless functions, safe from any thread; decapsulation
// keys and shared secrets live in wiping buffers. Keys are checked as FIPS 203 asks before use.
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

namespace talvorin::core::crypto::ml_kem768 {

inline constexpr std::size_t kEncapsulationKeyBytes = 1184;
inline constexpr std::size_t kDecapsulationKeyBytes = 2400;
inline constexpr std::size_t kCiphertextBytes = 1088;
inline constexpr std::size_t kSharedSecretBytes = 32;

struct KeyPair {
  std::vector<std::uint8_t> encapsulation_key;
  SecretBytes decapsulation_key;
};

struct Encapsulated {
  std::vector<std::uint8_t> ciphertext;
  SecretBytes shared_secret;
};

CryptoResult<KeyPair> generate_key_pair();

// Refuses a key of the wrong length or whose coefficients are not reduced modulo q.
CryptoResult<Encapsulated> encapsulate(std::span<const std::uint8_t> encapsulation_key);

// Refuses a ciphertext of the wrong length and a key whose embedded hash does not match.
CryptoResult<SecretBytes> decapsulate(std::span<const std::uint8_t> decapsulation_key,
                                      std::span<const std::uint8_t> ciphertext);

bool encapsulation_key_is_valid(std::span<const std::uint8_t> encapsulation_key);

}  // namespace talvorin::core::crypto::ml_kem768
