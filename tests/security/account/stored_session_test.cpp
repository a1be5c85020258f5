/*
 * Covers the signed-in account record from its field limits to its place in the keychain. Tests
 * start from valid() and change single fields, then call validate(), the JSON functions or
 * grant_fingerprint(). The store test runs KeychainAccountStore over an in-memory keychain whose
 * mode can be switched to simulate a failing or locked keyring. Loading has three results to keep
 * apart: a session, no session, and an error.
 */
#include "security/account/stored_session.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "security/account/account_store.hpp"
#include "platform/keychain/keychain_memory.hpp"

namespace talvorin::security::account {
namespace {

using core::secret::SecretString;

StoredSession valid() {
  return *StoredSession::create("https://id.example.test", "subject-1", "alex@example.test", "Alex Morgan",
                                SecretString::copy_of("refresh-token"));
}

TEST(StoredSession, FieldLimitsDecideValidity) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each edits the
    // session it is handed.
    void (*change)(StoredSession&);
    bool valid;
  };
  // Lengths are counted in bytes, with the largest accepted size and the next one up tested as a
  // pair. An empty name is valid, but an email of spaces is not. The C1 control arrives as the two
  // UTF-8 bytes C2 85, so a check for single bytes below 0x20 would miss it.
  const Case cases[] = {
      {"sub of 255 ASCII bytes", [](StoredSession& s) { s.sub = std::string(255, 'a'); }, true},
      {"sub of 256 bytes", [](StoredSession& s) { s.sub = std::string(256, 'a'); }, false},
      {"sub with a non-ASCII letter", [](StoredSession& s) { s.sub = "sub\xC3\xA9"; }, false},
      {"email of 320 bytes", [](StoredSession& s) { s.email = std::string(320, 'e'); }, true},
      {"email of 321 bytes", [](StoredSession& s) { s.email = std::string(321, 'e'); }, false},
      {"email of three spaces", [](StoredSession& s) { s.email = "   "; }, false},
      {"name of 1024 bytes", [](StoredSession& s) { s.name = std::string(1024, 'n'); }, true},
      {"name of 1025 bytes", [](StoredSession& s) { s.name = std::string(1025, 'n'); }, false},
      {"empty name", [](StoredSession& s) { s.name.clear(); }, true},
      {"name with a C1 control", [](StoredSession& s) { s.name = "Alex\xC2\x85"; }, false},
      {"refresh token of 16384 bytes",
       [](StoredSession& s) { s.refresh_token = SecretString::copy_of(std::string(16384, 't')); }, true},
      {"refresh token of 16385 bytes",
       [](StoredSession& s) { s.refresh_token = SecretString::copy_of(std::string(16385, 't')); }, false},
      {"refresh token with a line feed", [](StoredSession& s) { s.refresh_token = SecretString::copy_of("a\nb"); },
       false},
      {"receipt sequence 0",
       [](StoredSession& s) {
         s.sign_in_receipt = PendingSignInReceipt{*domain::Uuid::parse("6f0c4a52-3f1e-4b1a-9d2e-0a1b2c3d4e5f"), 0, 1};
       },
       false},
      {"receipt sequence 64",
       [](StoredSession& s) {
         // Together with the rows for 0 and 63 this fixes the upper end: 63 is the last sequence
         // accepted.
         s.sign_in_receipt = PendingSignInReceipt{*domain::Uuid::parse("6f0c4a52-3f1e-4b1a-9d2e-0a1b2c3d4e5f"), 64, 1};
       },
       false},
      {"receipt sequence 63",
       [](StoredSession& s) {
         s.sign_in_receipt = PendingSignInReceipt{*domain::Uuid::parse("6f0c4a52-3f1e-4b1a-9d2e-0a1b2c3d4e5f"), 63, 1};
       },
       true},
      {"receipt with the nil batch",
       [](StoredSession& s) {
         // Sequence and time are acceptable here, so the nil batch id alone makes the receipt
         // invalid.
         s.sign_in_receipt = PendingSignInReceipt{domain::Uuid{}, 1, 1};
       },
       false},
      {"receipt in the year 10000",
       [](StoredSession& s) {
         // The time is in milliseconds since 1970, and this value is the first instant of the year
         // 10000 in UTC; one less would still fall in 9999.
         s.sign_in_receipt =
             PendingSignInReceipt{*domain::Uuid::parse("6f0c4a52-3f1e-4b1a-9d2e-0a1b2c3d4e5f"), 1, 253'402'300'800'000};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each row keeps one row's change from reaching the next.
    StoredSession session = valid();
    c.change(session);
    EXPECT_EQ(session.validate().has_value(), c.valid);
  }
}

TEST(StoredSession, JsonRoundTripsAndRefusesOtherShapes) {
  StoredSession session = valid();
  session.sign_in_receipt = PendingSignInReceipt{*domain::Uuid::parse("6f0c4a52-3f1e-4b1a-9d2e-0a1b2c3d4e5f"), 3, 1700};
  const auto text = session.to_json_text();
  // Compares the whole text, so key names and key order are both fixed; renaming a key would also
  // stop sessions already saved from loading.
  EXPECT_EQ(
      text.view(),
      R"({"issuer":"https://id.example.test","sub":"subject-1","email":"alex@example.test","name":"Alex Morgan",)"
      R"("refreshToken":"refresh-token","rejected":false,"signInReceipt":{"batchId":"6f0c4a52-3f1e-4b1a-9d2e-0a1b2c3d4e5f","sequence":3,"atMs":1700}})");
  auto back = StoredSession::from_json_text(text.view());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->grant_fingerprint(), session.grant_fingerprint());
  EXPECT_EQ(back->sign_in_receipt, session.sign_in_receipt);

  // Holds six of the seven required keys and no braces, so each case can add the receipt key and
  // its own defect.
  const std::string base =
      R"("issuer":"https://id.example.test","sub":"s","email":"e@x","name":"","refreshToken":"r","rejected":false)";
  struct Case {
    const char* name;
    std::string text;
  };
  // The receipt key has to be present even when its value is null. A second sub is refused instead
  // of one value winning. The oversized text is valid JSON followed by spaces, and kMaxSessionText
  // spaces plus the object exceed the limit whatever its value, so only the size can be the
  // reason.
  const Case refused[] = {
      {"eighth key", "{" + base + R"(,"signInReceipt":null,"extra":1})"},
      {"receipt key missing", "{" + base + "}"},
      {"repeated key", "{" + base + R"(,"signInReceipt":null,"sub":"t"})"},
      {"array form", R"(["https://id.example.test","s","e@x","","r",false,null])"},
      {"oversized", "{" + base + R"(,"signInReceipt":null})" + std::string(kMaxSessionText, ' ')},
  };
  // The same base with a null receipt loads, which shows that the refusals below come from the
  // added defects.
  EXPECT_TRUE(StoredSession::from_json_text("{" + base + R"(,"signInReceipt":null})").has_value());
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto parsed = StoredSession::from_json_text(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind, AccountErrorKind::InvalidSession);
  }
}

TEST(StoredSession, GrantFingerprintSeparatesItsFields) {
  StoredSession a = valid();
  StoredSession rotated = valid();
  rotated.refresh_token = SecretString::copy_of("refresh-token-2");
  StoredSession other_subject = valid();
  other_subject.sub = "subject-2";
  EXPECT_NE(a.grant_fingerprint(), rotated.grant_fingerprint());
  EXPECT_NE(a.grant_fingerprint(), other_subject.grant_fingerprint());
  // "ab" + "c" and "a" + "bc" both join to "abc", and the refresh tokens are equal. A fingerprint
  // over plainly joined fields would be the same for both, so the field boundaries have to be part
  // of it.
  StoredSession ab_c = valid();
  ab_c.issuer = "ab";
  ab_c.sub = "c";
  StoredSession a_bc = valid();
  a_bc.issuer = "a";
  a_bc.sub = "bc";
  EXPECT_NE(ab_c.grant_fingerprint(), a_bc.grant_fingerprint());
}

TEST(KeychainAccountStore, LoadsSavesAndDeletesOneItem) {
  // Shared with the store so that the test can read the stored item directly and switch the
  // keychain's mode.
  auto keychain = std::make_shared<platform::keychain::MemoryKeychain>();
  auto config = *AccountConfig::parse("https://id.example.test", "talvorin-desktop");
  // The issuer passed separately has to agree with the configured one; otherwise no store is
  // created.
  EXPECT_EQ(
      KeychainAccountStore::create(keychain, config, "https://other.example.test", "com.example.app").error().kind,
      AccountErrorKind::InvalidConfiguration);
  auto store = *KeychainAccountStore::create(keychain, config, "https://id.example.test", "com.example.app");
  // An empty keychain is not an error: load() succeeds with an empty optional. Removing an absent
  // item succeeds as well.
  EXPECT_FALSE(store->load()->has_value());
  EXPECT_TRUE(store->remove().has_value());
  ASSERT_TRUE(store->save(valid()).has_value());
  // The service name is the given prefix plus ".account". Changing it or the item name would leave
  // existing sessions unfound.
  EXPECT_TRUE(keychain->read("com.example.app.account", "session-v1")->has_value());
  EXPECT_EQ((*store->load())->email, "alex@example.test");
  StoredSession invalid = valid();
  invalid.email = " ";
  // save() validates the session itself, so a caller cannot store a record that loading would
  // refuse.
  EXPECT_EQ(store->save(invalid).error().kind, AccountErrorKind::InvalidSession);
  ASSERT_TRUE(store->remove().has_value());
  EXPECT_FALSE(store->load()->has_value());
  keychain->set_mode(platform::keychain::MemoryKeychain::Mode::Unavailable);
  EXPECT_EQ(store->load().error().kind, AccountErrorKind::StoreUnavailable);
  EXPECT_EQ(store->save(valid()).error().kind, AccountErrorKind::StoreUnavailable);
  // A locked keyring is told apart: unlocking it is the fix, not a retry.
  keychain->set_mode(platform::keychain::MemoryKeychain::Mode::Locked);
  EXPECT_EQ(store->load().error().kind, AccountErrorKind::StoreLocked);
  EXPECT_EQ(store->save(valid()).error().kind, AccountErrorKind::StoreLocked);
  // A locked keyring makes remove() fail, unlike an absent item, so a caller is not told that the
  // session is gone while it may still be stored.
  EXPECT_EQ(store->remove().error().kind, AccountErrorKind::StoreLocked);
}

}  // namespace
}  // namespace talvorin::security::account
