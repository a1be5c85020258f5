/*
 * Runs the app-lock commands through a real router and a real lock service, with the workspace and
 * the computer's authentication replaced by small fakes. SetUp registers the commands and puts an
 * empty service holder into the app's state; install fills it with a service over an in-memory
 * credential store. The cases then follow a command through its checks in turn: window, installed
 * service, decoding of the input, and the service's own rules. The fake workspace is shared with
 * the service, so a case can set its flags and see the effect in the next reply.
 */
#include "app/commands/account/app_lock_commands.hpp"

#include <gtest/gtest.h>

#include "app/commands/router.hpp"
#include "fakes/recording_app.hpp"
#include "platform/keychain/keychain_memory.hpp"

namespace talvorin::app::commands {
namespace {

using security::app_lock::LockResult;

// An open workspace that may be recording; the computer's prompts always pass.
struct OpenWorkspace final : security::app_lock::LockLifecycle {
  // The test writes these flags while the service reads them through the overrides below; atomics
  // keep that defined whichever thread a command runs on.
  std::atomic<bool> locked{false};
  std::atomic<bool> recording{false};
  std::atomic<bool> no_space{false};
  bool is_locked() override { return locked; }
  bool recording_active() override { return recording; }
  bool closed_for_no_space() override { return no_space; }
  // Records the state and reports success. The refusal during a recording therefore has to come
  // from the service, which asks recording_active.
  LockResult lock(std::int64_t) override {
    locked = true;
    return {};
  }
  // The failure batch is ignored and unlocking succeeds, so a wrong PIN must be stopped by the
  // service before it gets here.
  LockResult unlock(std::int64_t, const std::optional<domain::app_lock::FailureBatch>&, bool) override {
    locked = false;
    return {};
  }
  LockResult flush_pending_failures(std::int64_t, const domain::app_lock::FailureBatch&) override { return {}; }
  LockResult settings_changed(std::int64_t) override { return {}; }
};

struct Passing final : security::app_lock::SystemAuthentication {
  std::expected<security::app_lock::AuthenticationCapabilities, security::app_lock::AuthenticationFailure>
  capabilities() override {
    return security::app_lock::AuthenticationCapabilities{};
  }
  // An expected built from {} holds no error, which counts as a passed prompt.
  std::expected<void, security::app_lock::AuthenticationFailure> authenticate(bool) override { return {}; }
};

class AppLockCommandsTest : public ::testing::Test {
 protected:
  testing::RecordingApp app;
  std::optional<CommandRouter> router;
  std::shared_ptr<security::app_lock::AppLockServices> locks = std::make_shared<security::app_lock::AppLockServices>();
  std::shared_ptr<OpenWorkspace> workspace = std::make_shared<OpenWorkspace>();

  void SetUp() override {
    CommandTable table;
    ASSERT_TRUE(account::register_app_lock_commands(table).has_value());
    router.emplace(std::move(table));
    // The holder is managed while still empty, and the fixture keeps a share of it. A later
    // install is therefore seen by the commands without registering anything again.
    app.state().manage(locks);
  }

  // Kept out of SetUp so that a case can also see the commands with no service installed. The
  // store is initialised as disabled before the service is created over it, so each case begins
  // without an app lock.
  void install() {
    auto keychain = std::make_shared<platform::keychain::MemoryKeychain>();
    auto identity = *vault::SecurityIdentity::for_owner("com.example.app",
                                                        *vault::VaultOwner::create("https://id.example.test", "a"));
    auto store = std::make_shared<vault::app_lock::KeychainCredentialStore>(keychain, identity);
    ASSERT_TRUE(store->initialize_disabled().has_value());
    ASSERT_TRUE(locks
                    ->install(security::app_lock::AppLockService::create(
                        {store, std::make_shared<Passing>(), workspace,
                         std::make_shared<security::app_lock::SystemLockClock>()}))
                    .has_value());
  }

  testing::RecordingResolver::Answer call(std::string name, nlohmann::json args = nlohmann::json::object(),
                                          std::string window = "main") {
    // Each call has its own resolver, so a reply can't be mistaken for that of an earlier command.
    auto resolver = std::make_shared<testing::RecordingResolver>();
    EXPECT_TRUE(router->route(app, {std::move(name), std::move(args), std::move(window), resolver}));
    auto answer = resolver->wait();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(testing::RecordingResolver::Answer{false, nullptr});
  }
};

// Builds the complete error object; comparing against it also catches an extra field in the reply.
nlohmann::json refusal(const char* code, const char* message) { return {{"code", code}, {"message", message}}; }

// Biometrics are off here, which a later case relies on when it asks for a biometric unlock.
const nlohmann::json kSetPin = {
    {"input", {{"method", "pin"}, {"newSecret", "24681357"}, {"biometric", false}, {"idleMinutes", 5}}}};

TEST_F(AppLockCommandsTest, WindowAndInstalledServiceAreCheckedFirst) {
  struct Case {
    const char* name;
    nlohmann::json args;
  };
  const std::vector<Case> cases = {
      {"app_lock_status", nlohmann::json::object()},
      {"set_app_lock", kSetPin},
      {"unlock_with_secret", {{"input", {{"secret", "24681357"}}}}},
      {"unlock_with_biometrics", nlohmann::json::object()},
      {"unlock_with_system_authentication", nlohmann::json::object()},
      {"lock_now", nlohmann::json::object()},
  };
  // The same well-formed arguments are sent twice. From the splash window the window check
  // answers, although the service is missing too; from the main window the missing service is what
  // remains.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.name, c.args, "splash").value,
              refusal("unauthorized_window", "Workspace commands are only available from the main window."));
    EXPECT_EQ(call(c.name, c.args).value, refusal("vault_error", "The app lock is unavailable. Try again."));
  }
  EXPECT_EQ(call("report_activity", nlohmann::json::object(), "splash").value,
            refusal("unauthorized_window", "Workspace commands are only available from the main window."));
  // Unlike the commands above, an activity report without an installed service is accepted and
  // answered with null.
  auto report = call("report_activity");
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.value, nullptr);
}

TEST_F(AppLockCommandsTest, UndecodableInputIsRefusedByTheFramework) {
  install();
  struct Case {
    const char* command;
    nlohmann::json input;
    std::string reason;
  };
  // Each input has one fault. The value 4294967296 is 2 to the power of 32, one above the largest
  // u32, and the numeric secrets show that digits are not converted to text.
  const std::vector<Case> cases = {
      {"set_app_lock",
       {{"method", "pin"}, {"biometric", false}, {"idleMinutes", 5}, {"extra", 1}},
       "unknown field `extra`"},
      {"set_app_lock", {{"method", "pin"}, {"idleMinutes", 5}}, "missing field `biometric`"},
      {"set_app_lock", {{"method", "PIN"}, {"biometric", false}, {"idleMinutes", 5}}, "unknown variant `PIN`"},
      {"set_app_lock",
       {{"method", "pin"}, {"biometric", false}, {"idleMinutes", 4294967296}},
       "invalid value: integer out of range, expected u32"},
      {"set_app_lock",
       {{"method", "pin"}, {"newSecret", 12345678}, {"biometric", false}, {"idleMinutes", 5}},
       "invalid type: expected a string"},
      {"set_app_lock", "pin", "invalid type: expected struct SetAppLockInput"},
      {"unlock_with_secret", nlohmann::json::object(), "missing field `secret`"},
      {"unlock_with_secret", {{"secret", 24681357}}, "invalid type: expected a string"},
      {"unlock_with_secret", {{"secret", "24681357"}, {"pin", true}}, "unknown field `pin`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    auto answer = call(c.command, {{"input", c.input}});
    EXPECT_FALSE(answer.ok);
    // The prefix must match exactly, while the reason may stand anywhere in the message, so text
    // after the reason doesn't matter.
    const std::string prefix = std::string("invalid args `input` for command `") + c.command + "`: ";
    ASSERT_EQ(answer.value.value("code", ""), "invalid_args") << answer.value.dump();
    const std::string message = answer.value.value("message", "");
    EXPECT_EQ(message.substr(0, prefix.size()), prefix);
    EXPECT_NE(message.find(c.reason), std::string::npos) << answer.value.dump();
  }
  // Five values in order are the same record.
  EXPECT_TRUE(call("set_app_lock", {{"input", {"pin", "24681357", nullptr, false, 5}}}).ok);
}

TEST_F(AppLockCommandsTest, ServiceRefusalsReachThePageWithTheirCodes) {
  install();
  // The service is installed but no lock has been set up, so there would be no way to unlock
  // again.
  EXPECT_EQ(call("lock_now").value, refusal("conflict", "Set up an app lock first."));
  EXPECT_EQ(call("set_app_lock", {{"input", {{"method", "off"}, {"biometric", true}, {"idleMinutes", 5}}}}).value,
            refusal("validation", "The app lock settings are invalid."));
  ASSERT_TRUE(call("set_app_lock", kSetPin).ok);
  // The flag is raised after the PIN is set, so the refusal that follows can't be the one about a
  // missing lock.
  workspace->recording = true;
  EXPECT_EQ(call("lock_now").value, refusal("conflict", "Finish the recording before locking Talvorin."));
  const auto status = call("app_lock_status");
  EXPECT_EQ(status.value["recordingBlocksLock"], true);
  EXPECT_EQ(status.value["method"], "pin");
  workspace->recording = false;
  // The recording has ended, so the same command now passes and leaves the workspace locked for
  // the unlock attempts below.
  ASSERT_TRUE(call("lock_now").ok);
  const auto wrong = call("unlock_with_secret", {{"input", {{"secret", "11112222"}}}});
  EXPECT_EQ(wrong.value, refusal("vault_locked", "That PIN didn't match. Try again."));
  // The secret that was typed must not come back in the reply, not even as part of a message.
  EXPECT_EQ(wrong.value.dump().find("11112222"), std::string::npos);
  // A lock exists, but it was set with biometrics off, so this way of unlocking is answered as not
  // set up.
  EXPECT_EQ(call("unlock_with_biometrics").value, refusal("conflict", "Set up an app lock first."));
  ASSERT_TRUE(call("unlock_with_secret", {{"input", {{"secret", "24681357"}}}}).ok);
  // Shows that the accepted PIN reached the workspace's unlock and not just an ok reply.
  EXPECT_FALSE(workspace->locked);
}

// The lock card's reason: a workspace that a full disk closed says so while it is locked, and
// nothing once it is open again.
TEST_F(AppLockCommandsTest, TheStatusNamesTheFullDiskThatClosedTheLockedWorkspace) {
  install();
  ASSERT_TRUE(call("set_app_lock", kSetPin).ok);
  struct Case {
    bool locked;
    bool no_space;
    nlohmann::json closed_because;
  };
  // The four combinations of the two flags. The reason appears for locked and no space together;
  // either flag alone gives null.
  const std::vector<Case> cases = {
      {false, false, nullptr},
      {true, false, nullptr},
      {true, true, "The disk is full. Free some space, then unlock Talvorin."},
      {false, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "locked " << c.locked << ", no space " << c.no_space);
    // The flags are set directly, without lock_now, because the status asks the workspace for its
    // present state at each call.
    workspace->locked = c.locked;
    workspace->no_space = c.no_space;
    const auto status = call("app_lock_status");
    ASSERT_TRUE(status.ok) << status.value.dump();
    EXPECT_EQ(status.value["locked"], c.locked);
    EXPECT_EQ(status.value["closedBecause"], c.closed_because);
  }
}

}  // namespace
}  // namespace talvorin::app::commands
