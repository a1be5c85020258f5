/*
 * Tests the app-lock rules for secrets, stored verifiers and unlock throttling. Tables of named
 * cases run through validate_secret and validate_phc, while verifiers made by
 * SecretVerifier::create or read by from_phc are tried with right and wrong secrets and, in one
 * test, against the argon2 library itself. The throttle test feeds failures to a single
 * UnlockAttempts value, so each step builds on the state left by the one before. Times are
 * millisecond numbers passed in as arguments, so nothing here waits on a real clock.
 */
#include "domain/app_lock/app_lock_secret.hpp"
#include "domain/app_lock/unlock_attempts.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

namespace talvorin::domain::app_lock {
namespace {

SecretString secret(std::string_view text) { return SecretString::copy_of(text); }

TEST(AppLockSecret, Rules) {
  struct Case {
    const char* name;
    AppLockMethod method;
    // An owning string, because some cases are built from temporary strings and a view of those
    // would dangle before the loop reads it.
    std::string secret;
    bool valid;
  };
  // A PIN is exactly eight ASCII digits; other Unicode digits do not count. A password has a lower
  // limit in characters (9 fail, 10 pass) and an upper limit in bytes (4096 pass, 4097 fail). The
  // tab and C1 cases have 11 characters, so it is the control character that fails them and not
  // the length. Off accepts no secret at all, not even an empty one.
  const Case cases[] = {
      {"eight digits", AppLockMethod::Pin, "01234567", true},
      {"seven digits", AppLockMethod::Pin, "0123456", false},
      {"nine digits", AppLockMethod::Pin, "012345678", false},
      {"seven digits and a letter", AppLockMethod::Pin, "0123456a", false},
      {"arabic-indic digits", AppLockMethod::Pin, "٠١٢٣٤٥٦٧", false},
      {"password of 10 characters", AppLockMethod::Password, "abcdefghij", true},
      {"password of 10 accented characters", AppLockMethod::Password, "éééééééééé", true},
      {"password of 9 characters", AppLockMethod::Password, "abcdefghi", false},
      {"10 spaces", AppLockMethod::Password, std::string(10, ' '), false},
      {"ideographic spaces only", AppLockMethod::Password,
       "\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000", false},
      {"with a tab", AppLockMethod::Password, "abcde\tfghij", false},
      {"with a C1 control", AppLockMethod::Password, "abcde\u0085fghij", false},
      {"4096 bytes", AppLockMethod::Password, std::string(4096, 'p'), true},
      {"4097 bytes", AppLockMethod::Password, std::string(4097, 'p'), false},
      {"off with empty text", AppLockMethod::Off, "", false},
      {"off with a good password", AppLockMethod::Off, "abcdefghijkl", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_secret(c.method, c.secret), c.valid);
  }
}

TEST(AppLockVerifier, CreateThenVerify) {
  auto verifier = SecretVerifier::create(AppLockMethod::Pin, secret("24681357"));
  ASSERT_TRUE(verifier.has_value());
  // argon2id_verify reads null-terminated text, so the view is copied into a string first.
  const std::string phc(verifier->phc().view());
  // The prefix up to the salt takes 31 characters, the 16-byte salt 22 in unpadded base64, the
  // separator 1 and the 32-byte hash 43, which makes 97.
  EXPECT_EQ(phc.size(), 97u);
  EXPECT_TRUE(phc.starts_with("$argon2id$v=19$m=65536,t=3,p=1$"));
  EXPECT_EQ(argon2id_verify(phc.c_str(), "24681357", 8), ARGON2_OK);

  EXPECT_EQ(verifier->verify(secret("24681357")), true);
  EXPECT_EQ(verifier->verify(secret("24681358")), false);
  // A guess of the wrong length gives a plain false, although create would refuse the same text as
  // a PIN.
  EXPECT_EQ(verifier->verify(secret("2468135")), false);

  EXPECT_EQ(SecretVerifier::create(AppLockMethod::Pin, secret("1234")).error(), SecretVerifierError::InvalidSecret);
  EXPECT_EQ(SecretVerifier::create(AppLockMethod::Off, secret("")).error(), SecretVerifierError::InvalidSecret);
}

TEST(AppLockVerifier, ReadsVerifiersOfTheLibraryWithStrongerParameters) {
  char encoded[160];
  const char salt[] = "0123456789abcdef";
  // The library takes passes, memory and lanes in that order. The salt length of 16 leaves out the
  // terminating null of the array. With t=4 and p=2 the text differs from what create writes, so
  // verify can only succeed if it uses the parameters stored in the text.
  ASSERT_EQ(argon2id_hash_encoded(4, 65536, 2, "correct horse", 13, salt, 16, 32, encoded, sizeof encoded), ARGON2_OK);
  auto verifier = SecretVerifier::from_phc(AppLockMethod::Password, secret(encoded));
  ASSERT_TRUE(verifier.has_value()) << encoded;
  EXPECT_EQ(verifier->verify(secret("correct horse")), true);
  EXPECT_EQ(verifier->verify(secret("correct hors3")), false);
}

TEST(AppLockVerifier, StoredFormRules) {
  const std::string salt = "MDEyMzQ1Njc4OWFiY2RlZg";                       // 16 bytes
  const std::string hash = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY";  // 32 bytes
  // Joins the fields with dollar signs. Cases that lack a whole field are spelled out by hand
  // instead.
  auto phc = [&](std::string head, std::string params, std::string s, std::string h) {
    return "$" + head + "$" + params + "$" + s + "$" + h;
  };
  struct Case {
    const char* name;
    std::string phc;
    bool accepted;
  };
  // Both ends of the accepted ranges appear here: memory 65536 to 262144, passes 3 to 10, lanes 1
  // to 4. The three parameters may come in any order, but each must be there once. The last case
  // is 97 + 200 = 297 bytes long.
  const Case cases[] = {
      {"new parameters", phc("argon2id$v=19", "m=65536,t=3,p=1", salt, hash), true},
      {"largest parameters", phc("argon2id$v=19", "m=262144,t=10,p=4", salt, hash), true},
      {"parameters in another order", phc("argon2id$v=19", "p=1,t=3,m=65536", salt, hash), true},
      {"too little memory", phc("argon2id$v=19", "m=32768,t=3,p=1", salt, hash), false},
      {"too few passes", phc("argon2id$v=19", "m=65536,t=2,p=1", salt, hash), false},
      {"too many lanes", phc("argon2id$v=19", "m=65536,t=3,p=8", salt, hash), false},
      {"version 16", phc("argon2id$v=16", "m=65536,t=3,p=1", salt, hash), false},
      {"no version", "$argon2id$m=65536,t=3,p=1$" + salt + "$" + hash, false},
      {"argon2i", phc("argon2i$v=19", "m=65536,t=3,p=1", salt, hash), false},
      {"a fourth parameter", phc("argon2id$v=19", "m=65536,t=3,p=1,x=1", salt, hash), false},
      {"a repeated parameter", phc("argon2id$v=19", "m=65536,t=3,t=3", salt, hash), false},
      {"31-byte hash", phc("argon2id$v=19", "m=65536,t=3,p=1", salt, hash.substr(0, 41)), false},
      {"12-byte salt", phc("argon2id$v=19", "m=65536,t=3,p=1", salt.substr(0, 16), hash), false},
      {"padded salt", phc("argon2id$v=19", "m=65536,t=3,p=1", salt + "==", hash), false},
      {"no hash", "$argon2id$v=19$m=65536,t=3,p=1$" + salt, false},
      {"longer than 256 bytes", phc("argon2id$v=19", "m=65536,t=3,p=1", salt, hash) + std::string(200, 'A'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_phc(c.phc).has_value(), c.accepted);
    // from_phc has to agree with validate_phc on every case, so that a text which passes the check
    // can also be loaded.
    auto verifier = SecretVerifier::from_phc(AppLockMethod::Password, secret(c.phc));
    EXPECT_EQ(verifier.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(verifier.error(), SecretVerifierError::InvalidVerifier);
    }
  }
  // The same text is accepted above for Password, so here it is the method Off that is refused.
  EXPECT_EQ(
      SecretVerifier::from_phc(AppLockMethod::Off, secret(phc("argon2id$v=19", "m=65536,t=3,p=1", salt, hash))).error(),
      SecretVerifierError::InvalidVerifier);
}

TEST(AppLockVerifier, DeriveHashRefusals) {
  const std::uint8_t salt[16] = {};
  const std::uint8_t short_salt[7] = {};
  // Seven bytes is one short of the smallest salt that Argon2 allows.
  EXPECT_EQ(derive_hash({}, short_salt, kNewVerifierParameters).error(), SecretVerifierError::HashFailed);
  EXPECT_EQ(derive_hash({}, salt, {65536, 3, 1, 16}).error(), SecretVerifierError::HashFailed);
}

TEST(UnlockThrottling, Schedule) {
  constexpr std::uint64_t T = 1'700'000'000'000;
  struct Step {
    const char* name;
    std::uint64_t now;
    std::uint8_t failures;
    std::uint64_t not_before;
  };
  // The first four failures cost nothing. The fifth starts a wait of 30 s and each later one
  // doubles it, counted from the time of that failure: the sixth at T + 30'000 gives T + 30'000 +
  // 60'000 = T + 90'000. A failure one millisecond before the end is not counted, one exactly at
  // the end is. After the tenth the state no longer changes.
  const Step steps[] = {
      {"1st", T, 1, 0},
      {"2nd", T, 2, 0},
      {"3rd", T, 3, 0},
      {"4th", T, 4, 0},
      {"5th waits 30 s", T, 5, T + 30'000},
      {"during the wait", T + 29'999, 5, T + 30'000},
      {"6th waits 60 s", T + 30'000, 6, T + 90'000},
      {"7th waits 120 s", T + 90'000, 7, T + 210'000},
      {"8th waits 240 s", T + 210'000, 8, T + 450'000},
      {"9th waits 480 s", T + 450'000, 9, T + 930'000},
      {"10th clears the wait", T + 930'000, 10, 0},
      {"11th changes nothing", T + 999'999, 10, 0},
  };
  UnlockAttempts attempts;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    attempts.record_failure(s.now);
    // The extra parentheses keep the comma inside the braces from splitting the macro arguments.
    EXPECT_EQ(attempts, (UnlockAttempts{s.failures, s.not_before}));
  }
  UnlockAttempts near_the_end{4, 0};
  // The fifth failure would set a deadline of now + 30'000, which does not fit in 64 bits. The
  // state then goes straight to ten failures without a deadline instead of wrapping to a time long
  // past.
  near_the_end.record_failure(UINT64_MAX - 10);
  EXPECT_EQ(near_the_end, (UnlockAttempts{10, 0}));
}

TEST(UnlockThrottling, Json) {
  const UnlockAttempts attempts{5, 1234};
  EXPECT_EQ(attempts.to_json().dump(), R"({"failures":5,"notBeforeMs":1234})");
  EXPECT_EQ(UnlockAttempts::from_json(nlohmann::json::parse(attempts.to_json().dump())), attempts);
  // Both keys are required and no others are allowed. The count must fit in eight bits without a
  // sign, so 256 and -1 are refused and not wrapped.
  for (std::string_view bad : {R"({"failures":5})", R"({"failures":5,"notBeforeMs":1,"x":0})",
                               R"({"failures":256,"notBeforeMs":1})", R"({"failures":-1,"notBeforeMs":1})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UnlockAttempts::from_json(nlohmann::json::parse(bad)).has_value());
  }
}

}  // namespace
}  // namespace talvorin::domain::app_lock
