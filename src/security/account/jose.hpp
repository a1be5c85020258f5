// The parts of JOSE the sign-in needs: unpadded base64url, the provider's key set (Ed25519
// keys only), compact JWS verification with EdDSA, and the access-token hash. Pure functions
// over values; a KeySet is immutable once read and may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvorin::security::account::jose {

std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

struct Ed25519Key {
  std::string kid;
  std::array<std::uint8_t, 32> public_key{};
};

class KeySet {
 public:
  // Keeps the OKP/Ed25519 signing keys of a JWKS document; other keys are skipped.
  static std::optional<KeySet> parse(const nlohmann::json& jwks);
  const Ed25519Key* find(std::string_view kid) const;
  bool empty() const { return keys_.empty(); }

 private:
  std::vector<Ed25519Key> keys_;
};

struct VerifiedJws {
  nlohmann::json header;
  nlohmann::json claims;
  const Ed25519Key* key = nullptr;
};

// A compact JWS whose header names "EdDSA" and a key of the set, with a valid signature and
// a JSON object as payload.
std::optional<VerifiedJws> verify_eddsa(std::string_view compact, const KeySet& keys);

// Left half of SHA-512 of the access token, base64url: the `at_hash` of an Ed25519-signed token.
std::string ed25519_access_token_hash(std::string_view access_token);

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

}  // namespace talvorin::security::account::jose
