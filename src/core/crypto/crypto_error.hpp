// Failures of the post-quantum primitives. Their texts are short and never carry key bytes.
#pragma once

#include <expected>
#include <string_view>

namespace talvorin::core::crypto {

enum class CryptoError {
  KeyGeneration,
  Signing,
  ContextTooLong,
  InvalidPublicKey,
  InvalidSecretKey,
  InvalidSignature,
  InvalidCiphertext,
  Encapsulation,
  Decapsulation,
};

std::string_view message(CryptoError error);

template <class T>
using CryptoResult = std::expected<T, CryptoError>;

}  // namespace talvorin::core::crypto
