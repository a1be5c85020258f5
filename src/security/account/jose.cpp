/*
 * Checks EdDSA-signed compact tokens against a provider's Ed25519 keys. `KeySet::parse` filters
 * the key document down to usable keys; `verify_eddsa` then splits a token, decodes its parts,
 * picks a key through `KeySet::find` and passes the original encoded text to `ed25519_verify`.
 * Claims are parsed after the signature has held. Malformed input ends in nullopt or false, so
 * callers need one check and learn no cause.
 */
#include "security/account/jose.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

namespace talvorin::security::account::jose {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for anything outside the URL-safe alphabet, including '=', '+', '/' and whitespace, so
// padded text does not decode.
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// The last argument turns parse exceptions off; malformed text comes back as a discarded value
// instead.
std::optional<nlohmann::json> json_object(std::span<const std::uint8_t> bytes) {
  auto value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Exact unpadded length: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // A single leftover byte fills two characters, the second with four zero bits at its end: 0xFF
  // becomes 63 and 48, written "_w".
  if (bytes.size() - i == 1) {
    const std::uint32_t n = bytes[i] << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
  } else if (bytes.size() - i == 2) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  // One character beyond a group of four carries 6 bits, too few for a byte, so no encoder
  // produces this length. Empty text is valid and decodes to an empty vector.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value_of(c);
    if (v < 0) return std::nullopt;
    // Old bits shift out at the top of the unsigned buffer. That loses nothing, since at most 6
    // bits are still pending when a character arrives.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Fails only when the document has no `keys` array. Unsuitable entries are skipped, so the set can
// come back empty and the caller has to test for that.
std::optional<KeySet> KeySet::parse(const nlohmann::json& jwks) {
  if (!jwks.is_object()) return std::nullopt;
  const auto keys = jwks.find("keys");
  if (keys == jwks.end() || !keys->is_array()) return std::nullopt;
  KeySet set;
  for (const auto& key : *keys) {
    if (!key.is_object()) continue;
    const auto text = [&](const char* name) -> std::string {
      auto it = key.find(name);
      return it != key.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (text("kty") != "OKP" || text("crv") != "Ed25519") continue;
    // `use` and `alg` are optional in a key, so they exclude it only when present with another
    // value.
    const std::string use = text("use");
    if (!use.empty() && use != "sig") continue;
    const std::string alg = text("alg");
    if (!alg.empty() && alg != "EdDSA") continue;
    auto x = base64url_decode(text("x"));
    // The size check also protects the copy below, whose target is a 32-byte array.
    if (!x || x->size() != 32) continue;
    Ed25519Key parsed;
    parsed.kid = text("kid");
    std::copy(x->begin(), x->end(), parsed.public_key.begin());
    set.keys_.push_back(std::move(parsed));
  }
  return set;
}

// Returns a pointer into this set, valid while the set lives and is not moved or changed. If two
// keys share an id, the first one wins.
const Ed25519Key* KeySet::find(std::string_view kid) const {
  // Without a key id a token may name the one key of a single-key set only.
  if (kid.empty()) return keys_.size() == 1 ? &keys_.front() : nullptr;
  for (const auto& key : keys_) {
    if (key.kid == kid) return &key;
  }
  return nullptr;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!key || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing; OpenSSL requires null here and the
  // one-shot call below.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL returns 0 for a mismatch and may return a negative value for an error, so only 1
  // counts as valid.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// The returned `key` points into `keys`, which must outlive the result.
std::optional<VerifiedJws> verify_eddsa(std::string_view compact, const KeySet& keys) {
  const auto first = compact.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = compact.find('.', first + 1);
  // Exactly two dots: header, payload, signature.
  if (second == std::string_view::npos || compact.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  const auto header_bytes = base64url_decode(compact.substr(0, first));
  const auto payload_bytes = base64url_decode(compact.substr(first + 1, second - first - 1));
  const auto signature = base64url_decode(compact.substr(second + 1));
  if (!header_bytes || !payload_bytes || !signature) return std::nullopt;
  auto header = json_object(*header_bytes);
  if (!header) return std::nullopt;
  const auto alg = header->find("alg");
  // The algorithm is pinned here instead of being chosen by the header, so "none" or an HMAC name
  // ends the check.
  if (alg == header->end() || !alg->is_string() || *alg != "EdDSA") return std::nullopt;
  // `crit` lists extensions a verifier must understand. None are implemented, so its presence
  // refuses the token.
  if (header->contains("crit")) return std::nullopt;
  std::string kid;
  if (auto it = header->find("kid"); it != header->end()) {
    if (!it->is_string()) return std::nullopt;
    kid = it->get<std::string>();
  }
  const Ed25519Key* key = keys.find(kid);
  if (key == nullptr) return std::nullopt;
  // The signature covers the encoded header, the dot and the encoded payload as received;
  // re-encoding parsed JSON could change the bytes.
  const std::string_view signing_input = compact.substr(0, second);
  if (!ed25519_verify(key->public_key,
                      std::span(reinterpret_cast<const std::uint8_t*>(signing_input.data()), signing_input.size()),
                      *signature)) {
    return std::nullopt;
  }
  auto claims = json_object(*payload_bytes);
  if (!claims) return std::nullopt;
  return VerifiedJws{std::move(*header), std::move(*claims), key};
}

std::string ed25519_access_token_hash(std::string_view access_token) {
  std::array<std::uint8_t, SHA512_DIGEST_LENGTH> digest{};
  SHA512(reinterpret_cast<const unsigned char*>(access_token.data()), access_token.size(), digest.data());
  // Half of the 64-byte digest is 32 bytes, which encode to 43 characters.
  return base64url_encode(std::span(digest.data(), digest.size() / 2));
}

}  // namespace talvorin::security::account::jose
