// The bridge's C interface: argument checks, ownership and the account-password evaluation,
// checked against a PAM configuration of the test's own so no real account is consulted.
#include "bridge/local-authentication/local_authentication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "bridge/local-authentication/test_seams.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_folder.hpp"

namespace {

// A PAM module that looks logins up in the text file named by `passdb=` instead of the system's
// accounts. The path is absolute and specific to x86-64, so the password tests need the module
// installed at this place.
constexpr const char* kMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

// The account behind the real user id. The passdb line has to carry this name, or no password
// would match.
std::string current_user() { return getpwuid(getuid())->pw_name; }

struct Status {
  int32_t code;
  std::string text;
};

// Takes the error text the bridge hands out and frees it.
Status taken(int32_t code, char* text) {
  // A null text becomes an empty string, so a case that wants "" passes whether or not the bridge
  // wrote a text.
  Status status{code, text != nullptr ? text : ""};
  // The text was copied above, so the buffer can go; `free` accepts null, which spares callers a
  // test.
  std::free(text);
  return status;
}

// Owns one bridge handle for a scope, so the handle is released even when a failed ASSERT leaves
// the test early.
class Context {
 public:
  // EXPECT and not ASSERT, because a fatal assertion returns from its function in a way a
  // constructor does not allow.
  Context() { EXPECT_EQ(la_context_new(&handle_, nullptr), 0); }
  ~Context() { la_context_release(handle_); }
  LAContextHandle* get() const { return handle_; }

 private:
  LAContextHandle* handle_ = nullptr;
};

// A PAM folder with a `talvorin` service that accepts one password for the current user.
class PamFolder {
 public:
  explicit PamFolder(const std::string& password) {
    const auto passdb = folder_ / "passdb";
    // The fields are user, password and service, so the password "secret" gives
    // `<user>:secret:talvorin`. The temporary stream closes at the end of the statement, so the
    // file is complete before PAM reads it.
    std::ofstream(passdb) << current_user() << ":" << password << ":talvorin\n";
    std::ofstream(folder_ / "talvorin") << "auth required " << kMatrix << " passdb=" << passdb.string() << "\n"
                                        << "account required " << kMatrix << " passdb=" << passdb.string() << "\n";
    // PAM falls back to `other` for a service without a file of its own. Denying there makes a
    // wrong service name fail instead of passing unnoticed.
    std::ofstream(folder_ / "other") << "auth required pam_deny.so\naccount required pam_deny.so\n";
  }
  std::string path() const { return folder_.path().string(); }

 private:
  talvorin::test_support::TempFolder folder_;
};

// Stores the password in the context ahead of an evaluation, so nobody has to be prompted. The
// bytes are passed with their length and need no terminator. A failed ASSERT returns only from
// this helper, and the calling test goes on.
void set_password(LAContextHandle* context, const std::string& password) {
  uint8_t accepted = 0;
  ASSERT_EQ(la_context_set_credential(context, reinterpret_cast<const uint8_t*>(password.data()), password.size(),
                                      LA_CREDENTIAL_APPLICATION_PASSWORD, 1, &accepted, nullptr),
            0);
  ASSERT_EQ(accepted, 1);
}

Status evaluate(LAContextHandle* context, int32_t policy, const char* reason, uint8_t* success) {
  char* text = nullptr;
  // The call needs a statement of its own: written as an argument beside `text`, it could run
  // after `text` was read, since the order in which arguments are evaluated is unspecified.
  const int32_t code = la_context_evaluate_policy(context, policy, reason, success, &text);
  return taken(code, text);
}

TEST(LocalAuthenticationBridge, AccountPasswordIsCheckedThroughPam) {
  PamFolder pam("correct horse");
  struct Case {
    const char* name;
    const char* password;
    int32_t want_code;
  };
  // The last password differs from the right one by a single trailing space, 14 characters against
  // 13, so trimming the input or comparing only a prefix would let it through and fail the case.
  const Case cases[] = {
      {"the account's password", "correct horse", 0},
      {"another password", "wrong horse", LA_ERROR_AUTHENTICATION_FAILED},
      {"a longer password", "correct horse ", LA_ERROR_AUTHENTICATION_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context context;
    // The folder is set on one context, so each new context needs this call before it evaluates.
    local_authentication::use_pam_config_dir(context.get(), pam.path());
    set_password(context.get(), c.password);
    // Neither 0 nor 1, so the check for 1 below can pass only if the bridge wrote the result.
    uint8_t success = 7;
    const Status status = evaluate(context.get(), LA_POLICY_DEVICE_OWNER, "Unlock the workspace", &success);
    EXPECT_EQ(status.code, c.want_code);
    if (c.want_code == 0) {
      EXPECT_EQ(success, 1);
      EXPECT_EQ(status.text, "");
    } else {
      EXPECT_EQ(status.text, "Your computer account password was not accepted.");
    }
  }
}

TEST(LocalAuthenticationBridge, EvaluationWithoutPromptOrAfterInvalidateFails) {
  PamFolder pam("secret");
  {
    Context context;
    local_authentication::use_pam_config_dir(context.get(), pam.path());
    // No credential is set and prompting is now forbidden, so the evaluation has no way to get a
    // password.
    ASSERT_EQ(la_context_set_interaction_not_allowed(context.get(), 1, nullptr), 0);
    uint8_t success = 0;
    EXPECT_EQ(evaluate(context.get(), LA_POLICY_DEVICE_OWNER, "Unlock", &success).code, LA_ERROR_NOT_INTERACTIVE);
  }
  {
    Context context;
    local_authentication::use_pam_config_dir(context.get(), pam.path());
    set_password(context.get(), "secret");
    // The stored password is the right one, so the failure below can come only from the
    // invalidation.
    ASSERT_EQ(la_context_invalidate(context.get(), nullptr), 0);
    uint8_t success = 0;
    EXPECT_EQ(evaluate(context.get(), LA_POLICY_DEVICE_OWNER, "Unlock", &success).code, LA_ERROR_INVALID_CONTEXT);
  }
}

TEST(LocalAuthenticationBridge, ArgumentChecksComeInOrder) {
  Context context;
  uint8_t success = 0;
  struct Case {
    const char* name;
    LAContextHandle* context;
    int32_t policy;
    const char* reason;
    uint8_t* out;
    Status want;
  };
  // The first two cases have several bad arguments at once, and the text shows which is checked
  // first: the output pointer, then the context, then the rest. Policies 0 and 6 are unknown
  // values and give -10000, while 5 is recognised but refused with -10002, because this computer
  // cannot offer it.
  const Case cases[] = {
      {"missing out before missing context",
       nullptr,
       9,
       nullptr,
       nullptr,
       {-10000, "missing output pointer for policy evaluation"}},
      {"missing context", nullptr, 9, nullptr, &success, {-10000, "missing `LAContext` handle"}},
      {"policy zero", context.get(), 0, "r", &success, {-10000, "unsupported policy value: 0"}},
      {"policy six", context.get(), 6, "r", &success, {-10000, "unsupported policy value: 6"}},
      {"negative policy", context.get(), -3, "r", &success, {-10000, "unsupported policy value: -3"}},
      {"wrist detection",
       context.get(),
       5,
       "r",
       &success,
       {-10002, "wrist-detection authentication is not available on this computer"}},
      {"null reason", context.get(), 2, nullptr, &success, {-10000, "localized reason must not be null"}},
      {"empty reason", context.get(), 2, "", &success, {-10000, "localized reason must not be empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status status = evaluate(c.context, c.policy, c.reason, c.out);
    EXPECT_EQ(status.code, c.want.code);
    EXPECT_EQ(status.text, c.want.text);
  }
  // With no pointer for the error text the code must still come back.
  EXPECT_EQ(la_context_invalidate(nullptr, nullptr), -10000);
  // There is no status to check; the step passes by returning.
  la_context_release(nullptr);
  const Status duration =
      taken(la_context_set_touch_id_authentication_allowable_reuse_duration(nullptr, -1.0, nullptr), nullptr);
  EXPECT_EQ(duration.code, -10000);
  char* text = nullptr;
  // The context is null and the duration negative, yet the text checked next names the duration:
  // the value is checked before the handle.
  EXPECT_EQ(la_context_set_touch_id_authentication_allowable_reuse_duration(nullptr, -1.0, &text), -10000);
  EXPECT_EQ(taken(0, text).text, "allowable reuse duration must be a finite, non-negative number");
}

TEST(LocalAuthenticationBridge, PreflightReportsWhatThisComputerOffers) {
  // No system bus, so no fingerprint reader, whatever this computer has.
  talvorin::test_support::TempFolder empty;
  talvorin::test_support::ScopedEnvironment no_bus{
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (empty / "none").string()}};
  Context context;
  struct Case {
    int32_t policy;
    uint8_t can;
    int32_t code;
  };
  // When neither a reader nor a companion is available, the combined policy reports the biometry
  // code, not the companion one. The account password policy can be evaluated although no
  // credential was set.
  const Case cases[] = {
      {LA_POLICY_DEVICE_OWNER, 1, 0},
      {LA_POLICY_BIOMETRICS, 0, LA_ERROR_BIOMETRY_NOT_AVAILABLE},
      {LA_POLICY_COMPANION, 0, LA_ERROR_COMPANION_NOT_AVAILABLE},
      {LA_POLICY_BIOMETRICS_OR_COMPANION, 0, LA_ERROR_BIOMETRY_NOT_AVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    uint8_t can = 9;
    int32_t code = 9;
    char* description = nullptr;
    // A policy that cannot be evaluated is an answer and not a failure of the call: it returns 0,
    // and the reason goes to `code`.
    ASSERT_EQ(la_context_can_evaluate_policy(context.get(), c.policy, &can, &code, &description, nullptr), 0);
    EXPECT_EQ(can, c.can);
    EXPECT_EQ(code, c.code);
    // The description is null exactly when the code is 0; otherwise the caller owns it and frees
    // it.
    EXPECT_EQ(description == nullptr, c.code == 0);
    std::free(description);
    // Without the description pointer the code is still written.
    ASSERT_EQ(la_context_can_evaluate_policy(context.get(), c.policy, &can, &code, nullptr, nullptr), 0);
    EXPECT_EQ(code, c.code);
  }
  int32_t kind = 9;
  ASSERT_EQ(la_context_get_biometry_type(context.get(), &kind, nullptr), 0);
  EXPECT_EQ(kind, LA_BIOMETRY_NONE);
}

TEST(LocalAuthenticationBridge, AsyncEvaluationCallsBackExactlyOnce) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    uint8_t success = 9;
    std::string text;
  } outcome;
  // The lambda captures nothing, so it converts to the plain function pointer a C interface takes;
  // the test's state travels through `user` instead.
  const auto callback = [](uint8_t success, const char* text, void* user) {
    auto* o = static_cast<Outcome*>(user);
    std::lock_guard lock(o->mutex);
    ++o->calls;
    o->success = success;
    o->text = text != nullptr ? text : "";
    // Notifying under the lock matters because `outcome` lives on the test's stack: the waiting
    // test cannot wake, return and destroy the condition variable while it is still in use here.
    o->changed.notify_all();
  };
  // A null context is reported through the callback, with success 0 and the error text.
  la_context_evaluate_policy_async(nullptr, LA_POLICY_DEVICE_OWNER, "Unlock", callback, &outcome);
  std::unique_lock lock(outcome.mutex);
  // The predicate covers a callback that ran before the wait began, and the time limit keeps a
  // callback that never comes from hanging the test.
  ASSERT_TRUE(outcome.changed.wait_for(lock, std::chrono::seconds(30), [&] { return outcome.calls > 0; }));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.success, 0);
  EXPECT_EQ(outcome.text, "missing `LAContext` handle");
}

TEST(LocalAuthenticationBridge, TitlesCredentialsAndDomainState) {
  Context context;
  // Starts as a made-up non-null pointer, so the null below proves that the bridge wrote it: a
  // title that was never set reads as null with code 0.
  char* title = reinterpret_cast<char*>(1);
  ASSERT_EQ(la_context_get_localized_cancel_title(context.get(), &title, nullptr), 0);
  EXPECT_EQ(title, nullptr);
  ASSERT_EQ(la_context_set_localized_cancel_title(context.get(), "Not now", nullptr), 0);
  ASSERT_EQ(la_context_get_localized_cancel_title(context.get(), &title, nullptr), 0);
  EXPECT_STREQ(title, "Not now");
  std::free(title);
  // The byte 0xFF cannot occur in valid UTF-8. It is accepted and reads back as U+FFFD, the
  // replacement character, so one byte becomes the three bytes EF BF BD.
  ASSERT_EQ(la_context_set_localized_reason(context.get(), "bad \xff byte", nullptr), 0);
  char* reason = nullptr;
  ASSERT_EQ(la_context_get_localized_reason(context.get(), &reason, nullptr), 0);
  EXPECT_STREQ(reason, "bad \xef\xbf\xbd byte");
  std::free(reason);

  uint8_t accepted = 0;
  char* text = nullptr;
  EXPECT_EQ(la_context_set_credential(context.get(), nullptr, 0, 1, 1, &accepted, &text), -10000);
  EXPECT_EQ(taken(0, text).text, "unsupported credential type: 1");
  uint8_t set = 9;
  set_password(context.get(), "pw");
  ASSERT_EQ(la_context_is_credential_set(context.get(), LA_CREDENTIAL_APPLICATION_PASSWORD, &set, nullptr), 0);
  EXPECT_EQ(set, 1);
  const uint8_t ignored[] = {1, 2};
  // With the argument after the type at 0 the bytes are ignored and the credential is cleared: two
  // bytes are passed, yet the check below goes from 1 to 0.
  ASSERT_EQ(la_context_set_credential(context.get(), ignored, 2, 0, 0, &accepted, nullptr), 0);
  ASSERT_EQ(la_context_is_credential_set(context.get(), LA_CREDENTIAL_APPLICATION_PASSWORD, &set, nullptr), 0);
  EXPECT_EQ(set, 0);

  // All three output pointers may be null here and the call still returns 0. The hash export below
  // differs: it gives -10000 without a context and -10002 with one.
  EXPECT_EQ(la_context_get_evaluated_policy_domain_state(context.get(), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(la_context_get_domain_state_hash(nullptr, nullptr, nullptr, &text), -10000);
  EXPECT_EQ(taken(0, text).text, "missing `LAContext` handle");
  EXPECT_EQ(la_context_get_domain_state_hash(context.get(), nullptr, nullptr, nullptr), -10002);
}

}  // namespace
