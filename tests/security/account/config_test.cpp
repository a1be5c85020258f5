/*
 * Pins the account settings, the JSON shapes of the account records and the freshness rule for
 * tokens held in memory. A parsed issuer becomes the one origin that allows_url accepts, so the
 * first two tests cover which URLs pass and which issuers are taken at all. The other two compare
 * exact text and exact time limits.
 */
#include "security/account/config.hpp"

#include <gtest/gtest.h>

#include "security/account/account_types.hpp"

namespace talvorin::security::account {
namespace {

TEST(AccountConfig, AllowsOnlyTheIssuersOrigin) {
  auto config = AccountConfig::parse("https://id.example.test", "talvorin-desktop");
  ASSERT_TRUE(config.has_value());
  struct Case {
    const char* url;
    bool allowed;
  };
  // Origins are compared by scheme, host and port, not as text: :443 equals the https default, and
  // the host may differ in letter case. User info or a fragment is refused even on the right host,
  // down to a bare trailing #.
  const Case cases[] = {
      {"https://id.example.test/token", true},
      {"https://id.example.test/auth?x=1", true},
      {"https://id.example.test:443/jwks", true},
      {"https://ID.Example.Test/jwks", true},
      {"http://id.example.test/token", false},
      {"https://other.example.test/token", false},
      {"https://id.example.test:8443/token", false},
      {"https://sub.id.example.test/token", false},
      {"https://user@id.example.test/token", false},
      {"https://user:pw@id.example.test/token", false},
      {"https://id.example.test/token#", false},
      {"https://id.example.test/token#frag", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(config->allows_url(c.url), c.allowed);
  }
}

TEST(AccountConfig, RefusesIssuersThatAreNotOrigins) {
  for (const char* issuer : {"", "ftp://id.example.test", "https://id.example.test/path", "http://id.example.test",
                             "https://id.example.test?x", "https://u@id.example.test"}) {
    SCOPED_TRACE(issuer);
    EXPECT_FALSE(AccountConfig::parse(issuer, "talvorin-desktop").has_value());
  }
  // Plain http is accepted for the loopback address, while the list above refuses it for a named
  // host.
  EXPECT_TRUE(AccountConfig::parse("http://127.0.0.1:8080", "talvorin-desktop").has_value());
}

TEST(AccountRecords, PageShapes) {
  EXPECT_TRUE(StartSignInInput::from_json(nlohmann::json::parse(R"({"intent":"createAccount"})")).has_value());
  EXPECT_EQ(StartSignInInput::from_json(nlohmann::json::object()).error(), "missing field `intent`");
  EXPECT_EQ(StartSignInInput::from_json(nlohmann::json::parse(R"({"intent":"signIn","x":1})")).error(),
            "unknown field `x`");
  EXPECT_EQ(StartSignInInput::from_json(nlohmann::json::parse(R"({"intent":"signUp"})")).error(),
            "unknown variant `signUp`");
  EXPECT_EQ(sign_in_event(SignInPhase::Finishing).dump(), R"({"phase":"finishing"})");
  EXPECT_EQ(AccountStatus::signed_out().to_json().dump(), R"({"status":"signedOut"})");
  // status precedes phase here, and nlohmann's default json sorts its keys, so to_json has to
  // return an insertion-ordered object for this text to match.
  EXPECT_EQ(AccountStatus::signing_in(SignInPhase::Waiting).to_json().dump(),
            R"({"status":"signingIn","phase":"waiting"})");
  EXPECT_EQ(AccountStatus::signed_in("a@x", "A").to_json().dump(), R"({"status":"signedIn","email":"a@x","name":"A"})");
}

TEST(MemoryTokens, FreshForNeedsSixtySecondsOfTheSameGrant) {
  const auto now = Clock::now();
  GrantFingerprint grant{};
  grant[0] = 1;
  MemoryTokens tokens{core::secret::SecretString::copy_of("access"), std::nullopt, now + std::chrono::seconds(60),
                      grant};
  EXPECT_TRUE(tokens.fresh_for(grant, now).has_value());
  // 100 ms short of a minute is already too little, while exactly 60 s passed above. An unknown
  // expiry, tried next, counts as not fresh.
  tokens.expires_at = now + std::chrono::milliseconds(59'900);
  EXPECT_FALSE(tokens.fresh_for(grant, now).has_value());
  tokens.expires_at = std::nullopt;
  EXPECT_FALSE(tokens.fresh_for(grant, now).has_value());
  tokens.expires_at = now + std::chrono::hours(1);
  // A full hour is left, so the differing grant alone causes this refusal.
  EXPECT_FALSE(tokens.fresh_for(GrantFingerprint{}, now).has_value());
}

}  // namespace
}  // namespace talvorin::security::account
