/*
 * Wraps the PQClean ML-KEM-768 functions, adding the input checks that the C calls, which take
 * bare pointers, cannot make. A key or ciphertext is checked before it reaches the library, and
 * OpenSSL supplies the SHA3-256 and the constant-time comparison for the key check.
 */
#include "core/crypto/ml_kem.hpp"

#include <array>

#include <openssl/crypto.h>
#include <openssl/evp.h>

extern "C" {
#include "crypto_kem/ml-kem-768/clean/api.h"
}

namespace talvorin::core::crypto::ml_kem768 {
namespace {

// Buffers sized by our constants are filled by the library, so a mismatch must stop the build.
static_assert(kEncapsulationKeyBytes == PQCLEAN_MLKEM768_CLEAN_CRYPTO_PUBLICKEYBYTES);
static_assert(kDecapsulationKeyBytes == PQCLEAN_MLKEM768_CLEAN_CRYPTO_SECRETKEYBYTES);
static_assert(kCiphertextBytes == PQCLEAN_MLKEM768_CLEAN_CRYPTO_CIPHERTEXTBYTES);
static_assert(kSharedSecretBytes == PQCLEAN_MLKEM768_CLEAN_CRYPTO_BYTES);

constexpr std::size_t kPolyVecBytes = 1152;  // three polynomials of 256 twelve-bit coefficients
constexpr unsigned kModulus = 3329;

bool sha3_256(std::span<const std::uint8_t> data, std::array<std::uint8_t, 32>& out) {
  unsigned int length = 0;
  return EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha3_256(), nullptr) == 1 && length == 32;
}

}  // namespace

bool encapsulation_key_is_valid(std::span<const std::uint8_t> key) {
  if (key.size() != kEncapsulationKeyBytes) return false;
  // Three bytes hold two twelve-bit coefficients, low bits first. Bytes 01 0d 00 give a = 0x01 +
  // 0xd00 = 3329 and b = 0; a is not below the modulus, so the key is refused. The last 32 bytes
  // are a seed, where any value is allowed, so the loop stops before them.
  for (std::size_t i = 0; i < kPolyVecBytes; i += 3) {
    unsigned a = key[i] | ((key[i + 1] & 0x0fu) << 8);
    unsigned b = (key[i + 1] >> 4) | (static_cast<unsigned>(key[i + 2]) << 4);
    if (a >= kModulus || b >= kModulus) return false;
  }
  return true;
}

CryptoResult<KeyPair> generate_key_pair() {
  KeyPair pair{std::vector<std::uint8_t>(kEncapsulationKeyBytes), SecretBytes(kDecapsulationKeyBytes)};
  if (PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair(pair.encapsulation_key.data(), pair.decapsulation_key.data()) != 0) {
    return std::unexpected(CryptoError::KeyGeneration);
  }
  return pair;
}

CryptoResult<Encapsulated> encapsulate(std::span<const std::uint8_t> encapsulation_key) {
  if (!encapsulation_key_is_valid(encapsulation_key)) return std::unexpected(CryptoError::InvalidPublicKey);
  Encapsulated out{std::vector<std::uint8_t>(kCiphertextBytes), SecretBytes(kSharedSecretBytes)};
  if (PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc(out.ciphertext.data(), out.shared_secret.data(),
                                            encapsulation_key.data()) != 0) {
    return std::unexpected(CryptoError::Encapsulation);
  }
  return out;
}

CryptoResult<SecretBytes> decapsulate(std::span<const std::uint8_t> decapsulation_key,
                                      std::span<const std::uint8_t> ciphertext) {
  if (decapsulation_key.size() != kDecapsulationKeyBytes) return std::unexpected(CryptoError::InvalidSecretKey);
  if (ciphertext.size() != kCiphertextBytes) return std::unexpected(CryptoError::InvalidCiphertext);
  // The key carries its encapsulation key and that key's hash; a mismatch means a corrupted key.
  auto embedded = decapsulation_key.subspan(kPolyVecBytes, kEncapsulationKeyBytes);
  std::array<std::uint8_t, 32> hash{};
  // The 2400 bytes are the secret vector (1152), the encapsulation key (1184), its hash (32) and a
  // final 32-byte value. The stored hash therefore starts at 1152 + 1184 = 2336.
  if (!sha3_256(embedded, hash) ||
      CRYPTO_memcmp(hash.data(), decapsulation_key.data() + kPolyVecBytes + kEncapsulationKeyBytes, hash.size()) != 0) {
    return std::unexpected(CryptoError::InvalidSecretKey);
  }
  SecretBytes shared(kSharedSecretBytes);
  // An altered ciphertext of the right length is not reported as an error: ML-KEM's implicit
  // rejection yields an unrelated secret instead. Callers notice only when the two sides' secrets
  // differ.
  if (PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(shared.data(), ciphertext.data(), decapsulation_key.data()) != 0) {
    return std::unexpected(CryptoError::Decapsulation);
  }
  return shared;
}

}  // namespace talvorin::core::crypto::ml_kem768
