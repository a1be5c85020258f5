// The typed binding over the bridge's C interface: status codes and texts become one error value,
// arguments the bridge must never see are refused first, and the handle is given back exactly once.
// The real bridge answers, with the account password checked against a PAM configuration of the
// test's own so no real account is consulted.
#include "security/local_authentication/local_authentication.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "bridge/local-authentication/local_authentication.h"
#include "bridge/local-authentication/test_seams.hpp"
#include "support/temp_folder.hpp"

namespace la = talvorin::security::local_authentication;
using la::LAErrorKind;
using la::LAPolicy;

namespace {

// Copies the text with its closing zero byte into malloc memory. The tests do not free it, since
// each copy is handed over to the binding function that receives it.
char* owned(const char* text) {
  char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
  std::strcpy(copy, text);
  return copy;
}

// Gives each caller a new context, because settings, credentials and invalidation stay with the
// context they were made on.
la::LAContext context() {
  auto made = la::LAContext::create();
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

TEST(LocalAuthenticationBinding, EveryStatusBecomesItsErrorWithTheBridgesText) {
  const std::pair<std::int32_t, LAErrorKind> cases[] = {
      {-10000, LAErrorKind::InvalidArgument},
      {-10001, LAErrorKind::TimedOut},
      {-10002, LAErrorKind::BridgeFailed},
      {-1, LAErrorKind::AuthenticationFailed},
      {-2, LAErrorKind::UserCancel},
      {-3, LAErrorKind::UserFallback},
      {-4, LAErrorKind::SystemCancel},
      {-5, LAErrorKind::PasscodeNotSet},
      {-6, LAErrorKind::BiometryNotAvailable},
      {-7, LAErrorKind::BiometryNotEnrolled},
      {-8, LAErrorKind::BiometryLockout},
      {-9, LAErrorKind::AppCancel},
      {-10, LAErrorKind::InvalidContext},
      {-1004, LAErrorKind::NotInteractive},
      {-11, LAErrorKind::CompanionNotAvailable},
      {-12, LAErrorKind::BiometryNotPaired},
      {-13, LAErrorKind::BiometryDisconnected},
      {-14, LAErrorKind::InvalidDimensions},
      {-10099, LAErrorKind::Other},
      {-15, LAErrorKind::Other},
      {7, LAErrorKind::Other},
  };
  // The comparison covers kind, message and status together. The raw status is kept beside the
  // kind, so two codes that both read as Other, such as -15 and 7, can still be told apart. Each
  // round passes a new copy of the text because the previous one was given away.
  for (const auto& [status, kind] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(la::from_status(status, owned("text")), (la::LAError{kind, "text", status}));
  }
  EXPECT_EQ(la::from_status(-10001, owned("LocalAuthentication operation timed out")),
            (la::LAError{LAErrorKind::TimedOut, "LocalAuthentication operation timed out", -10001}));
  // A null text is allowed and becomes an empty message; the kind still follows from the status.
  EXPECT_EQ(la::from_status(-2, nullptr), (la::LAError{LAErrorKind::UserCancel, "", -2}));
  // Invalid bytes come back as replacement characters.
  EXPECT_EQ(la::from_status(-1, owned("bad \xff byte")).message, "bad \xEF\xBF\xBD byte");
}

// The arguments are the bridge's flag, the platform's code and its text. With code 0 the flag is
// the answer and a text is dropped, as with "ignored". With another code the error wins even over
// a true flag: true with -6 becomes BiometryNotAvailable.
TEST(LocalAuthenticationBinding, PreflightAnswersAreTheFlagOnlyWithoutAPlatformCode) {
  EXPECT_EQ(la::framework_bool_result(false, 0, nullptr), false);
  EXPECT_EQ(la::framework_bool_result(true, 0, owned("ignored")), true);
  EXPECT_EQ(la::framework_bool_result(true, -6, owned("No fingerprint reader.")),
            std::unexpected(la::LAError{LAErrorKind::BiometryNotAvailable, "No fingerprint reader.", -6}));
}

TEST(LocalAuthenticationBinding, PoliciesAndBiometryKindsMapByTheirTables) {
  // The Companion policies share the numbers of the Watch ones, 3 and 4, so a policy cannot be
  // recovered from its bridge value.
  const std::pair<LAPolicy, std::int32_t> policies[] = {
      {LAPolicy::DeviceOwnerAuthenticationWithBiometrics, 1},
      {LAPolicy::DeviceOwnerAuthentication, 2},
      {LAPolicy::DeviceOwnerAuthenticationWithWatch, 3},
      {LAPolicy::DeviceOwnerAuthenticationWithBiometricsOrWatch, 4},
      {LAPolicy::DeviceOwnerAuthenticationWithCompanion, 3},
      {LAPolicy::DeviceOwnerAuthenticationWithBiometricsOrCompanion, 4},
  };
  for (const auto& [policy, value] : policies) EXPECT_EQ(la::bridge_value(policy), value);
  using la::LABiometryKind;
  // The known kinds have a gap: 3 lies between FaceID and OpticID and still reads as Unknown. The
  // raw number is kept, so 3, 5 and -1 remain distinct.
  const std::pair<std::int32_t, la::LABiometryType> kinds[] = {
      {0, {LABiometryKind::None, 0}},      {1, {LABiometryKind::TouchID, 1}}, {2, {LABiometryKind::FaceID, 2}},
      {3, {LABiometryKind::Unknown, 3}},   {4, {LABiometryKind::OpticID, 4}}, {5, {LABiometryKind::Unknown, 5}},
      {-1, {LABiometryKind::Unknown, -1}},
  };
  for (const auto& [value, kind] : kinds) EXPECT_EQ(la::biometry_from_bridge(value), kind) << value;
}

TEST(LocalAuthenticationBinding, ArgumentsTheBridgeMustNotSeeAreRefusedFirst) {
  const auto ctx = context();
  // -10000 is also the status that from_status reads as InvalidArgument, so a refusal made in the
  // binding looks to callers like one that came from the bridge.
  const la::LAError empty{LAErrorKind::InvalidArgument, "localized reason must not be empty", -10000};
  EXPECT_EQ(ctx.evaluate_policy(LAPolicy::DeviceOwnerAuthentication, ""), std::unexpected(empty));
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of 10, so the zero byte reaches the check. Passed as a
  // plain C string, the text would end at "Unlock" and be accepted as an ordinary reason.
  EXPECT_EQ(ctx.evaluate_policy(LAPolicy::DeviceOwnerAuthentication, "Unlock\0now"sv),
            std::unexpected(la::LAError{LAErrorKind::InvalidArgument,
                                        "strings passed to `LocalAuthentication` must not contain interior NUL bytes",
                                        -10000}));
  const la::LAError duration{LAErrorKind::InvalidArgument,
                             "allowable reuse duration must be a finite, non-negative number", -10000};
  // The values cover both halves of the rule: -0.5 is finite but negative, positive infinity is
  // not negative but not finite. NaN compares false with everything, so a test for "less than
  // zero" alone would let it through.
  for (const double bad :
       {-0.5, std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(ctx.set_touch_id_authentication_allowable_reuse_duration(bad), std::unexpected(duration)) << bad;
  }
  // -0.0 compares equal to 0.0, so it counts as non-negative despite its sign bit.
  for (const double good : {0.0, -0.0, 30.0})
    EXPECT_TRUE(ctx.set_touch_id_authentication_allowable_reuse_duration(good).has_value()) << good;
}

// One context is taken through states that build on each other, so the order of the steps matters:
// questions first, then the ban on interaction, and invalidation last because the context answers
// with InvalidContext from then on.
TEST(LocalAuthenticationBinding, ThePlatformsAnswersComeThroughTheBridge) {
  const auto ctx = context();
  EXPECT_EQ(ctx.can_evaluate_policy(LAPolicy::DeviceOwnerAuthentication), true);
  // No companion device is offered: the platform's code wins over its flag.
  const auto companion = ctx.can_evaluate_policy(LAPolicy::DeviceOwnerAuthenticationWithCompanion);
  ASSERT_FALSE(companion.has_value());
  EXPECT_EQ(companion.error().kind, LAErrorKind::CompanionNotAvailable);
  EXPECT_FALSE(companion.error().message.empty());
  // With interaction forbidden, the evaluation below must return an error at once instead of
  // opening a dialog that nobody would answer.
  EXPECT_TRUE(ctx.set_interaction_not_allowed(true).has_value());
  const auto refused = ctx.evaluate_policy(LAPolicy::DeviceOwnerAuthentication, "Unlock the workspace");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, LAErrorKind::NotInteractive);
  ASSERT_TRUE(ctx.invalidate().has_value());
  const auto after = ctx.can_evaluate_policy(LAPolicy::DeviceOwnerAuthentication);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, LAErrorKind::InvalidContext);
}

TEST(LocalAuthenticationBinding, TheAccountPasswordIsEvaluatedThroughTheBridge) {
  talvorin::test_support::TempFolder pam;
  // The entry must carry the name of the account that runs the test, since that is the account
  // whose password gets checked.
  const std::string user = getpwuid(getuid())->pw_name;
  const auto passdb = (pam / "passdb").string();
  const std::string matrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
  // A pam_matrix line holds user, password and service, separated by colons. The service field has
  // to match the name of the configuration file written next.
  std::ofstream(passdb) << user << ":correct horse:talvorin\n";
  std::ofstream(pam / "talvorin") << "auth required " << matrix << " passdb=" << passdb << "\n"
                                  << "account required " << matrix << " passdb=" << passdb << "\n";
  // PAM falls back to the service "other" when a service has no file of its own. Denying there
  // means that a lookup under an unexpected service name fails instead of passing.
  std::ofstream(pam / "other") << "auth required pam_deny.so\naccount required pam_deny.so\n";
  for (const auto& [password, accepted] : {std::pair{"correct horse", true}, std::pair{"wrong horse", false}}) {
    SCOPED_TRACE(password);
    // A new context for each password, so the accepted credential of the first round cannot answer
    // for the wrong one in the second.
    const auto ctx = context();
    // Must come before the evaluation, which would otherwise consult the machine's own PAM
    // configuration and a real account.
    local_authentication::use_pam_config_dir(ctx.handle(), pam.path().string());
    std::uint8_t taken = 0;
    // The password is put on the context beforehand, so the evaluation has something to check
    // without a dialog. Its length leaves out the closing zero byte: 13 for "correct horse", 11
    // for "wrong horse".
    ASSERT_EQ(la_context_set_credential(ctx.handle(), reinterpret_cast<const std::uint8_t*>(password),
                                        std::strlen(password), LA_CREDENTIAL_APPLICATION_PASSWORD, 1, &taken, nullptr),
              0);
    const auto result = ctx.evaluate_policy(LAPolicy::DeviceOwnerAuthentication, "Unlock the workspace");
    if (accepted) {
      EXPECT_EQ(result, true);
    } else {
      // A rejected password arrives as an error, not as a false value.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, LAErrorKind::AuthenticationFailed);
      EXPECT_EQ(result.error().message, "Your computer account password was not accepted.");
    }
  }
}

// The release callback is a plain function with no state of its own, so the count lives at
// namespace scope and the test sets it back to 0 before use.
int releases = 0;
// Counts the call and still passes the handle on to the real release, so counting does not leak
// it.
void counted_release(LAContextHandle* handle) {
  ++releases;
  la_context_release(handle);
}

TEST(LocalAuthenticationBinding, TheHandleIsGivenBackOnceAlsoAfterInvalidateAndMoves) {
  releases = 0;
  {
    LAContextHandle* raw = nullptr;
    ASSERT_EQ(la_context_new(&raw, nullptr), 0);
    la::LAContext first{la::OwnedHandle(raw, counted_release)};
    ASSERT_TRUE(first.invalidate().has_value());
    la::LAContext moved = std::move(first);
    // Still 0: neither invalidating nor moving gives the handle back. Both objects end at the
    // closing brace, and if the moved-from one had kept the handle the count would reach 2.
    EXPECT_EQ(releases, 0);
  }
  EXPECT_EQ(releases, 1);
}

}  // namespace
