// The OpenSSL provider that adds the TLS 1.3 key-exchange group X25519MLKEM768: a key type and
// a KEM whose shares are ML-KEM-768 || X25519 (client: encapsulation key || public key,
// server: ciphertext || public key) and whose secret is the ML-KEM secret || the X25519 secret.
// Loading is idempotent and thread-safe; the provider keeps no state of its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace talvorin::core::crypto {

inline constexpr std::string_view kHybridGroupName = "X25519MLKEM768";
inline constexpr unsigned kHybridGroupId = 0x11EC;
inline constexpr std::string_view kHybridProviderName = "talvorin-pqc";
inline constexpr std::size_t kHybridClientShareBytes = 1184 + 32;
inline constexpr std::size_t kHybridServerShareBytes = 1088 + 32;
inline constexpr std::size_t kHybridSecretBytes = 32 + 32;

// Registers the provider with the default library context and loads it next to OpenSSL's
// default provider (explicit loading would otherwise keep the default one out). False when
// either cannot be loaded.
bool load_hybrid_tls_provider();

}  // namespace talvorin::core::crypto
