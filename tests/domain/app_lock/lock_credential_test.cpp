// The app-lock credential record: its exact text, the strict reader and the attempt throttle.
#include "domain/app_lock/lock_credential.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvorin::domain::app_lock {
namespace {

// Puts the same byte in every position, so that owner_text can spell the same owner as JSON.
OwnerDigest owner_of(std::uint8_t fill) {
  OwnerDigest owner;
  owner.fill(fill);
  return owner;
}

// Argon2 hashing is slow by design, so the verifier is made once, on first use, and shared by the
// tests of this process.
const SecretVerifier& pin_verifier() {
  static const SecretVerifier verifier = *SecretVerifier::create(AppLockMethod::Pin, SecretString::copy_of("24681357"));
  return verifier;
}

// Builds a second verifier from a clone of the stored text, so a credential can own its verifier
// while the shared one stays as it is.
std::optional<SecretVerifier> copy_of(const SecretVerifier& verifier) {
  return *SecretVerifier::from_phc(verifier.method(), verifier.phc().clone());
}

// An enabled credential at revision 3, which means that its next valid encode is encode(4).
LockCredential pin_credential() {
  LockCredential c = LockCredential::disabled(owner_of(7));
  c.revision = 3;
  c.method = AppLockMethod::Pin;
  c.verifier = copy_of(pin_verifier());
  return c;
}

std::string owner_text(std::uint8_t fill) {
  std::string text;
  // Writes 32 numbers with commas between them and none in front of the first, since a trailing or
  // leading comma would break the JSON array.
  for (int i = 0; i < 32; ++i) text += (i ? "," : "") + std::to_string(fill);
  return text;
}

// Wraps a body in the version and owner keys. The body comes without braces, so a case can add,
// drop or repeat keys in it.
std::string record(const std::string& body, std::uint8_t owner = 7) {
  return "{\"version\":1,\"owner\":[" + owner_text(owner) + "]," + body + "}";
}

// The reader test cuts this text by position and by key name. It relies on revision being the
// first key with a one-digit value, and on biometric, idleMinutes and pending being the last three
// in this order.
const std::string kDisabledBody =
    "\"revision\":1,\"method\":\"off\",\"verifier\":null,\"attempts\":{\"failures\":0,\"notBeforeMs\":0},"
    "\"biometric\":false,\"idleMinutes\":5,\"pending\":null";

TEST(LockCredential, DisabledRecordHasItsExactText) {
  // The argument of encode is the revision that ends up in the text, hence the 1 in the expected
  // body.
  const auto text = LockCredential::disabled(owner_of(7)).encode(1);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->view(), record(kDisabledBody));
}

TEST(LockCredential, RoundTripKeepsEveryField) {
  LockCredential c = pin_credential();
  c.biometric = true;
  c.idle_minutes = IdleMinutes::Thirty;
  c.attempts = UnlockAttempts{2, 0};
  c.pending = FailureBatch{*Uuid::parse("0b3e8b1c-7e6a-4d8a-9f1e-2a1b3c4d5e6f"), 2, 100, 200};
  auto text = c.encode(4);
  ASSERT_TRUE(text);
  // The text is moved into decode, so it must not be read after this call.
  auto back = LockCredential::decode(owner_of(7), std::move(*text));
  ASSERT_TRUE(back);
  // The record comes back with the revision given to encode, not the 3 that the credential held.
  EXPECT_EQ(back->revision, 4u);
  EXPECT_EQ(back->method, AppLockMethod::Pin);
  EXPECT_EQ(back->verifier->phc().view(), pin_verifier().phc().view());
  EXPECT_EQ(back->attempts, c.attempts);
  EXPECT_TRUE(back->biometric);
  EXPECT_EQ(back->idle_minutes, IdleMinutes::Thirty);
  ASSERT_TRUE(back->pending);
  EXPECT_EQ(back->pending->id, c.pending->id);
  EXPECT_EQ(back->pending->count, 2u);
}

TEST(LockCredential, ReaderRefusesBrokenRecords) {
  const std::string id = "\"0b3e8b1c-7e6a-4d8a-9f1e-2a1b3c4d5e6f\"";
  const std::string phc = std::string(pin_verifier().phc().view());
  // Ends in a comma, so each case that uses it must go on with the pending key.
  const std::string pin_head = "\"revision\":1,\"method\":\"pin\",\"verifier\":\"" + phc +
                               "\",\"attempts\":{\"failures\":0,\"notBeforeMs\":0},\"biometric\":false,"
                               "\"idleMinutes\":5,";
  struct Case {
    const char* name;
    std::string text;
    std::optional<CredentialDecodeError> want;  // none: accepted
  };
  // The owner is judged before the version: a record wrong in both reports DifferentOwner, while
  // version 2 with the right owner is Invalid. The keys verifier and pending may be left out when
  // the method is off, but biometric may not. In the revision case substr(12) drops the 12
  // characters of the first key and its value, leaving the comma that follows. A verifier text
  // does not say which method it belongs to, so a PIN's verifier in a password record is accepted.
  const Case cases[] = {
      {"without pending",
       record("\"revision\":1,\"method\":\"off\",\"attempts\":{\"failures\":0,\"notBeforeMs\":0},"
              "\"biometric\":false,\"idleMinutes\":5"),
       std::nullopt},
      {"another owner and version", "{\"version\":2,\"owner\":[" + owner_text(9) + "]," + kDisabledBody + "}",
       CredentialDecodeError::DifferentOwner},
      {"version 2", "{\"version\":2,\"owner\":[" + owner_text(7) + "]," + kDisabledBody + "}",
       CredentialDecodeError::Invalid},
      {"revision 0", record("\"revision\":0" + kDisabledBody.substr(12)), CredentialDecodeError::Invalid},
      {"idle 10",
       record(kDisabledBody.substr(0, kDisabledBody.find("\"idleMinutes")) + "\"idleMinutes\":10,\"pending\":null"),
       CredentialDecodeError::Invalid},
      {"off with biometric",
       record(kDisabledBody.substr(0, kDisabledBody.find("\"biometric")) +
              "\"biometric\":true,\"idleMinutes\":5,\"pending\":null"),
       CredentialDecodeError::Invalid},
      {"extra key", record(kDisabledBody + ",\"extra\":1"), CredentialDecodeError::Invalid},
      {"key twice", record(kDisabledBody + ",\"pending\":null"), CredentialDecodeError::Invalid},
      {"no biometric",
       record("\"revision\":1,\"method\":\"off\",\"attempts\":{\"failures\":0,\"notBeforeMs\":0},"
              "\"idleMinutes\":5"),
       CredentialDecodeError::Invalid},
      {"pin batch ok", record(pin_head + "\"pending\":{\"id\":" + id + ",\"count\":1,\"firstAtMs\":1,\"lastAtMs\":2}"),
       std::nullopt},
      {"batch count 0", record(pin_head + "\"pending\":{\"id\":" + id + ",\"count\":0,\"firstAtMs\":1,\"lastAtMs\":2}"),
       CredentialDecodeError::Invalid},
      {"batch count 1001",
       record(pin_head + "\"pending\":{\"id\":" + id + ",\"count\":1001,\"firstAtMs\":1,\"lastAtMs\":2}"),
       CredentialDecodeError::Invalid},
      {"nil batch id",
       record(pin_head + "\"pending\":{\"id\":\"00000000-0000-0000-0000-000000000000\","
                         "\"count\":1,\"firstAtMs\":1,\"lastAtMs\":2}"),
       CredentialDecodeError::Invalid},
      {"batch first after last",
       record(pin_head + "\"pending\":{\"id\":" + id + ",\"count\":1,\"firstAtMs\":3,\"lastAtMs\":2}"),
       CredentialDecodeError::Invalid},
      {"verifier for another method",
       record("\"revision\":1,\"method\":\"password\",\"verifier\":\"" + phc +
              "\",\"attempts\":{\"failures\":0,\"notBeforeMs\":0},"
              "\"biometric\":false,\"idleMinutes\":5"),
       std::nullopt},
      {"not json", "{", CredentialDecodeError::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = LockCredential::decode(owner_of(7), SecretString::copy_of(c.text));
    if (c.want) {
      // Stops the test on an unexpected success, because error() may only be read after a failed
      // decode.
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), *c.want);
    } else {
      EXPECT_TRUE(decoded);
    }
  }
}

TEST(LockCredential, TextOfMaximumSizeIsReadAndOneMoreByteIsNot) {
  std::string text = record(kDisabledBody);
  // JSON allows spaces after the closing brace, so the padded text has the same meaning and only
  // its size can decide. The limit itself is still accepted.
  const std::string padded = text + std::string(kMaxCredentialBytes - text.size(), ' ');
  EXPECT_TRUE(LockCredential::decode(owner_of(7), SecretString::copy_of(padded)));
  EXPECT_FALSE(LockCredential::decode(owner_of(7), SecretString::copy_of(padded + " ")));
}

TEST(LockCredential, EncodeRefusesWrongRevisionOrMismatchedVerifier) {
  LockCredential c = pin_credential();
  // encode takes only the revision that directly follows the stored one. From 3 that is 4;
  // repeating 3 or skipping to 5 is refused, which keeps a writer from reusing or jumping a
  // revision.
  EXPECT_FALSE(c.encode(0));
  EXPECT_FALSE(c.encode(3));
  EXPECT_FALSE(c.encode(5));
  EXPECT_TRUE(c.encode(4));
  // Unlike the stored text, the verifier object knows its method, so encode can see that a PIN
  // verifier does not fit a password credential.
  c.method = AppLockMethod::Password;
  EXPECT_FALSE(c.encode(4));
}

TEST(LockCredential, GateRoundsWaitsUp) {
  LockCredential c = pin_credential();
  c.attempts.not_before_ms = 10'000;
  struct Case {
    std::uint64_t now;
    UnlockGate want;
  };
  // The remaining milliseconds are rounded up to whole seconds: 1 ms and 1000 ms both give 1, 1001
  // ms gives 2. A wait therefore never shows as 0 seconds, and at the deadline itself the gate is
  // open.
  const Case cases[] = {{9'999, {UnlockGate::Kind::Wait, 1}},
                        {9'000, {UnlockGate::Kind::Wait, 1}},
                        {8'999, {UnlockGate::Kind::Wait, 2}},
                        {10'000, {UnlockGate::Kind::Allowed}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.now);
    EXPECT_EQ(c.gate(k.now), k.want);
  }
}

TEST(LockCredential, FailuresThrottleAndOnlySystemAuthenticationOpensAfterTen) {
  LockCredential c = pin_credential();
  std::uint64_t now = 1'000'000;
  // Four failures at the same moment leave the gate open, but each is already counted in the
  // pending batch, as the count of 5 after the next failure shows.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(*c.failed_secret(now), UnlockGate{UnlockGate::Kind::Allowed});
  EXPECT_EQ(*c.failed_secret(now), (UnlockGate{UnlockGate::Kind::Wait, 30}));
  ASSERT_TRUE(c.pending);
  EXPECT_EQ(c.pending->count, 5u);
  // A wrong secret during the wait changes nothing.
  EXPECT_EQ(*c.failed_secret(now + 10'000), (UnlockGate{UnlockGate::Kind::Wait, 20}));
  EXPECT_EQ(c.pending->count, 5u);
  EXPECT_EQ(c.attempts.failures, 5);
  for (std::uint32_t wait : {60u, 120u, 240u, 480u}) {
    // The end of the wait is the earliest time at which a failure counts again. An earlier time
    // would leave the state alone and return the rest of the current wait.
    now = c.attempts.not_before_ms;
    EXPECT_EQ(*c.failed_secret(now), (UnlockGate{UnlockGate::Kind::Wait, wait}));
  }
  now = c.attempts.not_before_ms;
  // This is the tenth failure: one to start the first wait after four free ones, four in the loop,
  // and this one. No wait follows it, because time alone no longer opens the gate.
  EXPECT_EQ(*c.failed_secret(now), UnlockGate{UnlockGate::Kind::SystemOnly});
  EXPECT_EQ(c.pending->count, 10u);
  // An eleventh failure is answered in the same way and is not added to the batch.
  EXPECT_EQ(*c.failed_secret(now), UnlockGate{UnlockGate::Kind::SystemOnly});
  EXPECT_EQ(c.pending->count, 10u);
}

TEST(LockCredential, FullBatchAllowsOnlySystemAuthentication) {
  LockCredential c = pin_credential();
  c.pending = FailureBatch{*Uuid::parse("0b3e8b1c-7e6a-4d8a-9f1e-2a1b3c4d5e6f"), kMaxBatchFailures, 1, 2};
  // There are no failures in attempts and no wait is set, so the full batch alone closes the gate
  // to secrets.
  EXPECT_EQ(c.gate(5), UnlockGate{UnlockGate::Kind::SystemOnly});
  // With no room left in the batch the failure is not recorded anywhere: neither the batch nor the
  // attempts move.
  EXPECT_EQ(*c.failed_secret(5), UnlockGate{UnlockGate::Kind::SystemOnly});
  EXPECT_EQ(c.pending->count, kMaxBatchFailures);
  EXPECT_EQ(c.attempts.failures, 0);
  LockCredential off = LockCredential::disabled(owner_of(7));
  // With the method off there is no secret that could fail, so the call yields no gate at all.
  EXPECT_FALSE(off.failed_secret(5));
}

TEST(LockCredential, SettingsCannotChangeWhileFailuresArePending) {
  LockCredential c = pin_credential();
  // One failure is enough to open a pending batch, and that batch blocks any change of settings.
  ASSERT_TRUE(c.failed_secret(100));
  const auto before = c.attempts;
  EXPECT_EQ(c.replace_verifier(AppLockMethod::Off, std::nullopt, false, IdleMinutes::One).error(),
            ReplaceRefusal::FailuresPending);
  // A refused replacement must leave the credential untouched; none of the new values may be half
  // applied.
  EXPECT_EQ(c.method, AppLockMethod::Pin);
  EXPECT_EQ(c.attempts, before);
  EXPECT_EQ(c.idle_minutes, IdleMinutes::Five);

  LockCredential fresh = pin_credential();
  // Three failures but no pending batch: it is the batch that blocks a change, not the count. A
  // successful replacement also sets the attempts back to zero.
  fresh.attempts = UnlockAttempts{3, 0};
  ASSERT_TRUE(fresh.replace_verifier(AppLockMethod::Off, std::nullopt, false, IdleMinutes::One));
  EXPECT_EQ(fresh.attempts, UnlockAttempts{});
  EXPECT_FALSE(fresh.verifier);
  // Refused because the verifier was made for a PIN and the requested method is Password.
  EXPECT_EQ(fresh.replace_verifier(AppLockMethod::Password, copy_of(pin_verifier()), false, IdleMinutes::One).error(),
            ReplaceRefusal::InvalidCombination);
}

}  // namespace
}  // namespace talvorin::domain::app_lock
