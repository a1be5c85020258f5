/*
 * Maps each CryptoError to a fixed English sentence. The texts are string literals, so the
 * returned views stay valid for the life of the program.
 */
#include "core/crypto/crypto_error.hpp"

namespace talvorin::core::crypto {

std::string_view message(CryptoError error) {
  switch (error) {
    case CryptoError::KeyGeneration:
      return "Key generation failed.";
    case CryptoError::Signing:
      return "Signing failed.";
    case CryptoError::ContextTooLong:
      return "The signature context is longer than 255 bytes.";
    case CryptoError::InvalidPublicKey:
      return "The public key is malformed.";
    case CryptoError::InvalidSecretKey:
      return "The secret key is malformed.";
    case CryptoError::InvalidSignature:
      return "The signature does not verify.";
    case CryptoError::InvalidCiphertext:
      return "The ciphertext is malformed.";
    case CryptoError::Encapsulation:
      return "Key encapsulation failed.";
    case CryptoError::Decapsulation:
      return "Key decapsulation failed.";
  }
  // The switch has no default, so compilers can warn about an unhandled enumerator; this line
  // answers for a value cast from outside the enumeration.
  return "Cryptographic operation failed.";
}

}  // namespace talvorin::core::crypto
