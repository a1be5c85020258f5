/*
 * Sends account commands through a real router to a signed-out account workspace and compares the
 * replies as JSON. SetUp builds the command table, the account manager and the workspace parts
 * around one in-memory keychain, and places the workspace in the app's state where the commands
 * find it. Each case then goes through call, which waits for the reply. Sign-in phases reported by
 * the workspace collect in a shared vector that a case can compare after a command.
 */
#include "app/commands/account/account_commands.hpp"

#include <gtest/gtest.h>

#include "security/account_workspace/account_workspace.hpp"
#include "app/commands/router.hpp"
#include "fakes/recording_app.hpp"
#include "platform/keychain/keychain_memory.hpp"
#include "support/temp_folder.hpp"
#include "vault/vault_key.hpp"

namespace talvorin::app::commands {
namespace {

// A provider that is never reached: these cases end before any request.
class AccountCommandsTest : public ::testing::Test {
 protected:
  testing::RecordingApp app;
  test_support::TempFolder folder;
  std::optional<CommandRouter> router;
  std::shared_ptr<std::vector<security::account::SignInPhase>> phases =
      std::make_shared<std::vector<security::account::SignInPhase>>();

  // The fatal assertion on the manager has to come before it is dereferenced for the parts. The
  // keychain is shared by the manager, the vault's key provider and the security factory, so they
  // see the same entries.
  void SetUp() override {
    CommandTable table;
    ASSERT_TRUE(account::register_account_commands(table).has_value());
    router.emplace(std::move(table));
    auto keychain = std::make_shared<platform::keychain::MemoryKeychain>();
    security::account::ProviderSettings settings{"https://127.0.0.1:9", "talvorin-desktop", "", "/bin/false"};
    auto manager = security::account::AccountManager::for_application(keychain, "com.example.talvorin", settings);
    ASSERT_TRUE(manager.has_value());
    security::account_workspace::WorkspaceParts parts;
    parts.account = *manager;
    parts.vault = std::make_shared<vault::Vault>(
        folder / "vault", vault::KeychainKeyProvider::for_application(keychain, "com.example.talvorin"));
    parts.seal = std::make_shared<security::account_seal::SignOutSeal>(folder / "account-state");
    parts.security =
        std::make_shared<security::account_workspace::NativeWorkspaceSecurityFactory>(keychain, "com.example.talvorin");
    // The callback holds its own share of the vector, so it stays valid for as long as the
    // workspace keeps the callback.
    parts.sign_in_phase = [phases = phases](security::account::SignInPhase phase) { phases->push_back(phase); };
    app.state().manage(security::account_workspace::AccountWorkspace::create(std::move(parts)));
  }

  // A missing reply fails the test, but the fallback still returns a refused null answer, so the
  // caller's comparisons fail in turn and nothing dereferences an empty optional.
  testing::RecordingResolver::Answer call(std::string name, nlohmann::json args, std::string window = "main") {
    auto resolver = std::make_shared<testing::RecordingResolver>();
    EXPECT_TRUE(router->route(app, {std::move(name), std::move(args), std::move(window), resolver}));
    auto answer = resolver->wait();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(testing::RecordingResolver::Answer{false, nullptr});
  }
};

TEST_F(AccountCommandsTest, EveryCommandChecksTheWindowFirst) {
  const nlohmann::json unauthorized = {{"code", "unauthorized_window"},
                                       {"message", "Workspace commands are only available from the main window."}};
  for (const char* name : {"account_status", "cancel_sign_in", "reopen_sign_in_page", "sign_out", "bootstrap_workspace",
                           "retry_workspace_unlock"}) {
    SCOPED_TRACE(name);
    auto answer = call(name, nlohmann::json::object(), "splash");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, unauthorized);
  }
  // This command takes an input, so it is sent with a well-formed one outside the loop; the
  // refusal then comes from the window and not from decoding.
  EXPECT_EQ(call("start_sign_in", {{"input", {{"intent", "signIn"}}}}, "splash").value, unauthorized);
}

TEST_F(AccountCommandsTest, SignedOutAnswers) {
  EXPECT_EQ(call("account_status", nlohmann::json::object()).value, (nlohmann::json{{"status", "signedOut"}}));
  auto cancelled = call("cancel_sign_in", nlohmann::json::object());
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.value, (nlohmann::json{{"status", "signedOut"}}));
  // The vector holds the phases since SetUp, so this shows that account_status reported none and
  // that cancelling without a running sign-in reported Idle once.
  EXPECT_EQ(*phases, std::vector{security::account::SignInPhase::Idle});
  EXPECT_EQ(call("reopen_sign_in_page", nlohmann::json::object()).value,
            (nlohmann::json{{"code", "validation"}, {"message", "Sign-in couldn't be confirmed. Try again."}}));
  EXPECT_EQ(call("bootstrap_workspace", nlohmann::json::object()).value,
            (nlohmann::json{{"code", "account_required"}, {"message", "Sign in to open this computer's workspace."}}));
  // The intent is valid, which leaves the extra key as the one reason to refuse.
  const auto invalid = call("start_sign_in", {{"input", {{"intent", "signIn"}, {"x", 1}}}});
  EXPECT_FALSE(invalid.ok);
  EXPECT_EQ(invalid.value,
            (nlohmann::json{{"code", "invalid_args"},
                            {"message", "invalid args `input` for command `start_sign_in`: unknown field `x`"}}));
}

}  // namespace
}  // namespace talvorin::app::commands
