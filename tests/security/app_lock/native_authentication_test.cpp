// The platform's authentication as the app lock sees it, over the real bridge: what it offers and
// how the bridge's codes read. The account password itself is checked in the bridge's own tests and
// end to end (it needs the dialog).
#include "security/app_lock/native_authentication.hpp"

#include <gtest/gtest.h>

#include "bridge/local-authentication/local_authentication.h"

namespace talvorin::security::app_lock {
namespace {

TEST(NativeAuthentication, OffersNoFingerprintOrCompanionAndNeverPromptsForThem) {
  NativeAuthentication authentication;
  auto capabilities = authentication.capabilities();
  ASSERT_TRUE(capabilities.has_value());
  EXPECT_FALSE(capabilities->fingerprint);
  EXPECT_FALSE(capabilities->companion);
  // A fingerprint prompt is unavailable before anyone is asked.
  EXPECT_EQ(authentication.authenticate(false).error(), AuthenticationFailure::Unavailable);
}

TEST(NativeAuthentication, BridgeCodesReadAsTheServiceNeedsThem) {
  struct Case {
    int code;
    AuthenticationFailure failure;
  };
  const Case cases[] = {
      {LA_STATUS_TIMED_OUT, AuthenticationFailure::Cancelled},
      {LA_ERROR_USER_CANCEL, AuthenticationFailure::Cancelled},
      {-3, AuthenticationFailure::Cancelled},
      {-4, AuthenticationFailure::Cancelled},
      {-9, AuthenticationFailure::Cancelled},
      {LA_ERROR_AUTHENTICATION_FAILED, AuthenticationFailure::Failed},
      {LA_STATUS_INVALID_ARGUMENT, AuthenticationFailure::Unavailable},
      {LA_STATUS_BRIDGE_FAILED, AuthenticationFailure::Unavailable},
      {LA_ERROR_PASSCODE_NOT_SET, AuthenticationFailure::Unavailable},
      {LA_ERROR_BIOMETRY_NOT_AVAILABLE, AuthenticationFailure::Unavailable},
      {LA_ERROR_INVALID_CONTEXT, AuthenticationFailure::Unavailable},
      {LA_ERROR_COMPANION_NOT_AVAILABLE, AuthenticationFailure::Unavailable},
      {LA_ERROR_NOT_INTERACTIVE, AuthenticationFailure::Unavailable},
      {LA_STATUS_UNKNOWN, AuthenticationFailure::Unavailable},
  };
  for (const Case& c : cases) EXPECT_EQ(map_failure(c.code), c.failure) << c.code;
}

}  // namespace
}  // namespace talvorin::security::app_lock
