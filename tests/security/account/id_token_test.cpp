/*
 * Checks ID token validation against tokens signed on the spot, so no fixed key or expiry date can
 * go stale. Signer plays the provider: jwk() publishes its public key for the KeySet, and sign()
 * turns claims into a compact JWS. The test first shows that an unmodified token passes, then
 * alters one thing at a time and expects InvalidSession. A last test covers the base64url and
 * token hash helpers that the JWS code builds on.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <ctime>
#include <memory>

#include "security/account/jose.hpp"
#include "security/account/oidc_session.hpp"

namespace talvorin::security::account {
namespace {

using nlohmann::json;

// An Ed25519 key pair that signs compact JWS the way the provider does.
class Signer {
 public:
  // Each Signer generates a new key pair, so two with the same kid still hold different keys.
  explicit Signer(std::string kid)
      : kid_(std::move(kid)), key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}

  json jwk() const {
    std::array<std::uint8_t, 32> raw{};
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length);
    return {{"kty", "OKP"}, {"crv", "Ed25519"}, {"kid", kid_},
            {"use", "sig"}, {"alg", "EdDSA"},   {"x", jose::base64url_encode(raw)}};
  }

  // alg changes only the header text; the signature is made with Ed25519 regardless. The "RS256"
  // case is thus correctly signed by the provider and has to be refused for its header.
  std::string sign(const json& claims, const std::string& alg = "EdDSA") const {
    const std::string header = json{{"alg", alg}, {"kid", kid_}, {"typ", "JWT"}}.dump();
    const std::string payload = claims.dump();
    const std::string input =
        jose::base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size())) + "." +
        jose::base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    std::array<std::uint8_t, 64> signature{};
    std::size_t length = signature.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 hashes internally, so the digest argument stays null, and OpenSSL supports it only
    // through the one-shot EVP_DigestSign, not through update calls.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    return input + "." + jose::base64url_encode(signature);
  }

 private:
  std::string kid_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

constexpr const char* kIssuer = "https://id.example.test";

json claims() {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  return {{"iss", kIssuer}, {"aud", "talvorin-desktop"},    {"sub", "subject-1"},   {"exp", now + 300}, {"iat", now},
          {"nonce", "n1"},  {"email", "alex@example.test"}, {"name", "Alex Morgan"}};
}

TEST(IdToken, ChecksSignatureIssuerAudienceExpiryAndNonce) {
  const Signer provider("k1");
  // Shares the kid k1 with the provider, so key lookup succeeds and the refusal has to come from
  // the signature itself.
  const Signer foreign("k1");
  auto keys = jose::KeySet::parse(json{{"keys", json::array({provider.jwk()})}});
  ASSERT_TRUE(keys.has_value());
  auto session = OidcSession::create(*AccountConfig::parse(kIssuer, "talvorin-desktop"), "");
  ASSERT_TRUE(session.has_value());

  auto identity = session->validate_identity(provider.sign(claims()), *keys, "n1");
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->subject, "subject-1");
  EXPECT_EQ(identity->email, "alex@example.test");
  EXPECT_EQ(identity->name, "Alex Morgan");
  // Without an expected nonce the token passes although it carries n1.
  EXPECT_TRUE(session->validate_identity(provider.sign(claims()), *keys, std::nullopt).has_value());

  struct Case {
    const char* name;
    std::string token;
  };
  // Signs again after replacing the claim, so the signature is valid and only the changed claim
  // can cause the refusal.
  const auto with = [&](const char* key, json value) {
    json c = claims();
    c[key] = std::move(value);
    return provider.sign(c);
  };
  std::string corrupt = provider.sign(claims());
  // A 64-byte signature takes 86 characters, and the last one carries padding bits. The fifth from
  // the end holds six real signature bits, so swapping it leaves decodable text with a different
  // signature. Choosing B when the character is already A guarantees a change.
  corrupt[corrupt.size() - 5] = corrupt[corrupt.size() - 5] == 'A' ? 'B' : 'A';
  const Case refused[] = {
      {"wrong issuer", with("iss", "https://evil.example.test")},
      {"issuer in another case", with("iss", "https://ID.example.test")},
      {"wrong audience", with("aud", "another-client")},
      {"audience list without us", with("aud", json::array({"a", "b"}))},
      {"expired", with("exp", static_cast<std::int64_t>(std::time(nullptr)) - 1)},
      {"wrong nonce", with("nonce", "n2")},
      {"foreign signature", foreign.sign(claims())},
      {"corrupt signature", corrupt},
      {"another algorithm named", provider.sign(claims(), "RS256")},
      {"not a JWS", "a.b"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto result = session->validate_identity(c.token, *keys, "n1");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, AccountErrorKind::InvalidSession);
  }
}

TEST(Jose, Base64UrlAndAccessTokenHash) {
  const std::string text = "any carnal pleas";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(jose::base64url_encode(bytes), "YW55IGNhcm5hbCBwbGVhcw");
  auto back = jose::base64url_decode("YW55IGNhcm5hbCBwbGVhcw");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(back->begin(), back->end()), text);
  EXPECT_FALSE(jose::base64url_decode("YW5=").has_value());
  // The final w is 110000 and x is 110001; only the top two bits belong to the last byte. Refusing
  // x keeps one accepted spelling for the same bytes.
  EXPECT_FALSE(jose::base64url_decode("YW55IGNhcm5hbCBwbGVhcx").has_value());  // non-zero trailing bits
  // Left half of SHA-512 is 32 bytes: 43 characters unpadded.
  EXPECT_EQ(jose::ed25519_access_token_hash("token").size(), 43u);
}

}  // namespace
}  // namespace talvorin::security::account
