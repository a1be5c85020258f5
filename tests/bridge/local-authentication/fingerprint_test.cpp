// Fingerprints through the bridge against the real fprintd with its virtual reader, on a system
// bus of the test's own (scripts/lib/fingerprint-bus), so no real reader or account is touched.
#include "bridge/local-authentication/local_authentication.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/bridge/local-authentication/fingerprint_bus.hpp"
#include "support/run_program.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_folder.hpp"

namespace {

using talvorin::test_support::FingerprintBus;
using talvorin::test_support::read_text;
using talvorin::test_support::run_program;
using talvorin::test_support::ScopedEnvironment;
using talvorin::test_support::source_dir;
using talvorin::test_support::TempFolder;

// Gathers what one bridge call reports, so a test can compare the pieces after the C string has
// been freed.
struct Status {
  int32_t code = 0;
  std::string text;
  // Starts at 9, which is neither answer, so a call that leaves the byte unwritten cannot pass for
  // 0 or 1.
  uint8_t value = 9;
};

// Ties a context handle to a scope, so it is released even when a failed ASSERT returns early from
// a test.
class Context {
 public:
  Context() { EXPECT_EQ(la_context_new(&handle_, nullptr), 0); }
  ~Context() { la_context_release(handle_); }
  LAContextHandle* get() const { return handle_; }

 private:
  LAContextHandle* handle_ = nullptr;
};

// The export's own return value must be 0 even when the policy cannot be evaluated; the reason
// arrives through the code and description out-parameters instead.
Status preflight(int32_t policy) {
  Context context;
  Status status;
  char* description = nullptr;
  EXPECT_EQ(la_context_can_evaluate_policy(context.get(), policy, &status.value, &status.code, &description, nullptr),
            0);
  // A null description becomes an empty string, which is what the enrolled case expects.
  status.text = description != nullptr ? description : "";
  std::free(description);
  return status;
}

int32_t biometry_kind() {
  Context context;
  int32_t kind = 9;
  EXPECT_EQ(la_context_get_biometry_type(context.get(), &kind, nullptr), 0);
  return kind;
}

// Unlike the preflight, the export's return value is itself the outcome here. The context stays
// the caller's, so another thread can invalidate it while this call waits.
Status evaluate(LAContextHandle* context, int32_t policy) {
  Status status;
  char* text = nullptr;
  status.code = la_context_evaluate_policy(context, policy, "Unlock your Talvorin workspace.", &status.value, &text);
  status.text = text != nullptr ? text : "";
  std::free(text);
  return status;
}

// The three states build on one another: no bus, then a reader without fingers, then one enrolled
// finger.
TEST(FingerprintBridge, PreflightFollowsTheReaderAndTheEnrolledFingers) {
  const char* kNoReader = "Fingerprint authentication is not available.";
  const char* kNotEnrolled = "No fingerprint is enrolled for your computer account.";
  struct Expected {
    uint8_t can;
    int32_t code;
    const char* text;
    int32_t kind;
  };
  const auto check = [](const Expected& want) {
    for (const int32_t policy : {LA_POLICY_BIOMETRICS, LA_POLICY_BIOMETRICS_OR_COMPANION}) {
      SCOPED_TRACE(policy);
      const Status status = preflight(policy);
      EXPECT_EQ(status.value, want.can);
      EXPECT_EQ(status.code, want.code);
      EXPECT_EQ(status.text, want.text);
    }
    EXPECT_EQ(biometry_kind(), want.kind);
    // The account password never depends on the reader.
    EXPECT_EQ(preflight(LA_POLICY_DEVICE_OWNER).value, 1);
  };
  TempFolder empty;
  {
    SCOPED_TRACE("no system bus");
    // The path lies in a fresh folder where nothing creates a socket, so connecting fails. The
    // override's scope closes before FingerprintBus is constructed.
    ScopedEnvironment no_bus{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (empty / "none").string()}};
    check({0, LA_ERROR_BIOMETRY_NOT_AVAILABLE, kNoReader, LA_BIOMETRY_NONE});
  }
  FingerprintBus bus;
  {
    SCOPED_TRACE("a reader, no finger enrolled");
    check({0, LA_ERROR_BIOMETRY_NOT_ENROLLED, kNotEnrolled, LA_BIOMETRY_NONE});
  }
  ASSERT_TRUE(bus.enrol("finger-one"));
  {
    SCOPED_TRACE("a finger enrolled");
    check({1, 0, "", LA_BIOMETRY_FINGERPRINT});
  }
}

TEST(FingerprintBridge, VerificationAnswersTheFingerOnTheReader) {
  FingerprintBus bus;
  ASSERT_TRUE(bus.enrol("finger-one"));
  struct Case {
    const char* finger;
    int32_t policy;
    uint8_t success;
    int32_t code;
    const char* text;
  };
  // The unrecognised finger sits between two matches, so the last case also shows that a failed
  // verification frees the reader.
  const Case cases[] = {
      {"finger-one", LA_POLICY_BIOMETRICS, 1, 0, ""},
      {"finger-two", LA_POLICY_BIOMETRICS, 0, LA_ERROR_AUTHENTICATION_FAILED, "Your fingerprint was not recognised."},
      {"finger-one", LA_POLICY_BIOMETRICS_OR_COMPANION, 1, 0, ""},
  };
  // One after another: each verification must give the reader back for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finger);
    Context context;
    // The evaluation waits for a finger, so it runs on its own thread while this one scans. A
    // deferred launch would not start until get(), after the scan. The future is declared after
    // the context and so destroyed first, which keeps the handle alive until the thread ends.
    auto evaluation = std::async(std::launch::async, [&] { return evaluate(context.get(), c.policy); });
    ASSERT_TRUE(bus.scan(c.finger));
    const Status status = evaluation.get();
    if (c.success) {
      EXPECT_EQ(status.code, 0) << status.text;
      EXPECT_EQ(status.value, 1);
    } else {
      EXPECT_EQ(status.code, c.code);
      EXPECT_EQ(status.text, c.text);
    }
  }
}

TEST(FingerprintBridge, VerificationStopsWithoutAPromptOrOnInvalidation) {
  FingerprintBus bus;
  ASSERT_TRUE(bus.enrol("finger-one"));
  {
    Context context;
    // With interaction off, the call runs on this thread and no scan is made, so it has to return
    // without waiting for a finger.
    ASSERT_EQ(la_context_set_interaction_not_allowed(context.get(), 1, nullptr), 0);
    EXPECT_EQ(evaluate(context.get(), LA_POLICY_BIOMETRICS).code, LA_ERROR_NOT_INTERACTIVE);
  }
  {
    Context context;
    auto evaluation = std::async(std::launch::async, [&] { return evaluate(context.get(), LA_POLICY_BIOMETRICS); });
    // Waiting for the claim makes the invalidation hit a verification in progress, not one that
    // has yet to start.
    ASSERT_TRUE(bus.await_claim());
    ASSERT_EQ(la_context_invalidate(context.get(), nullptr), 0);
    const Status status = evaluation.get();
    EXPECT_EQ(status.code, LA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(status.text, "The authentication request was invalidated.");
  }
  // The invalidated verification released the reader.
  Context context;
  auto evaluation = std::async(std::launch::async, [&] { return evaluate(context.get(), LA_POLICY_BIOMETRICS); });
  ASSERT_TRUE(bus.scan("finger-one"));
  EXPECT_EQ(evaluation.get().code, 0);
}

}  // namespace
