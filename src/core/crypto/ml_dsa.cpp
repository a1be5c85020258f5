/*
 * Wraps the PQClean ML-DSA-65 functions in length-checked calls that return CryptoResult, and
 * converts public keys to and from their DER form. The C functions take keys and output buffers as
 * bare pointers, so sizes are checked or allocated here before each call. A signature verifies
 * only under the context string it was made with.
 */
#include "core/crypto/ml_dsa.hpp"

#include <algorithm>
#include <array>

extern "C" {
#include "crypto_sign/ml-dsa-65/clean/api.h"
}

namespace talvorin::core::crypto::ml_dsa65 {
namespace {

// The buffers are sized by our constants but filled by the library, so a difference would mean
// writes or reads past their ends. These checks stop the build instead.
static_assert(kPublicKeyBytes == PQCLEAN_MLDSA65_CLEAN_CRYPTO_PUBLICKEYBYTES);
static_assert(kSecretKeyBytes == PQCLEAN_MLDSA65_CLEAN_CRYPTO_SECRETKEYBYTES);
static_assert(kSignatureBytes == PQCLEAN_MLDSA65_CLEAN_CRYPTO_BYTES);

// SEQUENCE { SEQUENCE { OID 2.16.840.1.101.3.4.3.18 }, BIT STRING (no unused bits) };
// the key length is fixed, so the whole header is too.
constexpr std::array<std::uint8_t, 22> kSpkiPrefix{0x30, 0x82, 0x07, 0xb2,  // outer SEQUENCE, 1970 bytes
                                                   0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48,
                                                   0x01, 0x65, 0x03, 0x04, 0x03, 0x12,  // algorithm
                                                   0x03, 0x82, 0x07, 0xa1, 0x00};       // BIT STRING, 1953 bytes

}  // namespace

CryptoResult<KeyPair> generate_key_pair() {
  KeyPair pair{std::vector<std::uint8_t>(kPublicKeyBytes), SecretBytes(kSecretKeyBytes)};
  if (PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data()) != 0) {
    return std::unexpected(CryptoError::KeyGeneration);
  }
  return pair;
}

CryptoResult<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> secret_key,
                                             std::span<const std::uint8_t> message,
                                             std::span<const std::uint8_t> context) {
  // The C function receives no key length and would read past the end of a shorter key.
  if (secret_key.size() != kSecretKeyBytes) return std::unexpected(CryptoError::InvalidSecretKey);
  if (context.size() > kMaxContextBytes) return std::unexpected(CryptoError::ContextTooLong);
  std::vector<std::uint8_t> signature(kSignatureBytes);
  std::size_t length = 0;
  // The reported length is checked too, because callers and verify rely on signatures of exactly
  // 3309 bytes.
  if (PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(signature.data(), &length, message.data(), message.size(),
                                                      context.data(), context.size(), secret_key.data()) != 0 ||
      length != kSignatureBytes) {
    return std::unexpected(CryptoError::Signing);
  }
  return signature;
}

CryptoResult<void> verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                          std::span<const std::uint8_t> signature, std::span<const std::uint8_t> context) {
  if (public_key.size() != kPublicKeyBytes) return std::unexpected(CryptoError::InvalidPublicKey);
  if (context.size() > kMaxContextBytes) return std::unexpected(CryptoError::ContextTooLong);
  // A signature of the wrong length gets the same error as one that fails the mathematics, so
  // callers handle a single case.
  if (signature.size() != kSignatureBytes) return std::unexpected(CryptoError::InvalidSignature);
  if (PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify_ctx(signature.data(), signature.size(), message.data(), message.size(),
                                                   context.data(), context.size(), public_key.data()) != 0) {
    return std::unexpected(CryptoError::InvalidSignature);
  }
  return {};
}

// The key must be 1952 bytes long: the length is not checked here, and the prefix states it as
// fixed. The result is then 22 + 1952 = 1974 bytes, of which the outer SEQUENCE covers all but its
// own 4-byte header, 1970.
std::vector<std::uint8_t> encode_public_key_spki(std::span<const std::uint8_t> public_key) {
  std::vector<std::uint8_t> der(kSpkiPrefix.size() + public_key.size());
  std::copy(kSpkiPrefix.begin(), kSpkiPrefix.end(), der.begin());
  std::copy(public_key.begin(), public_key.end(), der.begin() + static_cast<std::ptrdiff_t>(kSpkiPrefix.size()));
  return der;
}

CryptoResult<std::vector<std::uint8_t>> decode_public_key_spki(std::span<const std::uint8_t> der) {
  // The size is compared first, so the prefix comparison cannot run past a short input. With the
  // length fixed, trailing bytes are refused as well.
  if (der.size() != kSpkiPrefix.size() + kPublicKeyBytes ||
      !std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), der.begin())) {
    return std::unexpected(CryptoError::InvalidPublicKey);
  }
  return std::vector<std::uint8_t>(der.begin() + kSpkiPrefix.size(), der.end());
}

}  // namespace talvorin::core::crypto::ml_dsa65
