// The account workspace against the development identity provider, a real vault and the
// keyring stand-in: sign-in, opening, restart, sign-out, their faults, and the opening after a
// process died inside an anchored commit.
#include "security/account_workspace/account_workspace.hpp"

#include "domain/client/client_inputs.hpp"
#include "security/account_workspace/account_lock_lifecycle.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "domain/errors/sign_in_error.hpp"
#include "platform/keychain/keychain_memory.hpp"
#include "platform/process/child_process.hpp"
#include "support/dev_provider.hpp"
#include "tests/vault/audit/dying_anchor_store.hpp"
#include "tests/vault/file_keychain.hpp"
#include "vault/audit/activity_log.hpp"
#include "vault/audit/keychain_audit_anchor_store.hpp"
#include "vault/audited_write.hpp"
#include "vault/clients/clients.hpp"
#include "vault/open.hpp"
#include "vault/vault_key.hpp"

namespace talvorin::security::account_workspace {
namespace {

namespace fs = std::filesystem;
using account::AccountStatus;
using account::SignInIntent;
using test_support::DevProvider;
using test_support::ScriptedBrowser;

constexpr const char* kBundle = "com.example.talvorin";
constexpr const char* kAlex = "alex@example.test";
constexpr const char* kSam = "sam@example.test";

// A keyring whose writes to services with one suffix can be refused after a number of them.
class SwitchableKeychain final : public platform::keychain::Keychain {
 public:
  std::expected<std::optional<platform::keychain::WipingString>, platform::keychain::KeychainError> read(
      std::string_view service, std::string_view account) override {
    if (refuse_item_reads && account == refuse_item) {
      return std::unexpected(
          platform::keychain::KeychainError{platform::keychain::KeychainFailure::AccessFailed, "refused"});
    }
    if (refuse_account_reads && service.ends_with(".account")) {
      refused_reads += 1;
      return std::unexpected(
          platform::keychain::KeychainError{platform::keychain::KeychainFailure::AccessFailed, "refused"});
    }
    return inner->read(service, account);
  }
  std::expected<void, platform::keychain::KeychainError> write(std::string_view service, std::string_view account,
                                                               std::string_view secret) override {
    if (!refuse_item.empty() && account == refuse_item) {
      return std::unexpected(
          platform::keychain::KeychainError{platform::keychain::KeychainFailure::AccessFailed, "refused"});
    }
    if (!refuse_suffix.empty() && service.ends_with(refuse_suffix) && writes_allowed-- <= 0) {
      return std::unexpected(
          platform::keychain::KeychainError{platform::keychain::KeychainFailure::AccessFailed, "refused"});
    }
    return inner->write(service, account, secret);
  }
  std::expected<bool, platform::keychain::KeychainError> remove(std::string_view service,
                                                                std::string_view account) override {
    return inner->remove(service, account);
  }
  // A file-backed one where a child process must share the items.
  std::shared_ptr<platform::keychain::Keychain> inner = std::make_shared<platform::keychain::MemoryKeychain>();
  std::string refuse_suffix;
  int writes_allowed = 0;
  // Writes to the item of this account name are refused while it is set, and reads too with
  // `refuse_item_reads`.
  std::string refuse_item;
  std::atomic<bool> refuse_item_reads = false;
  // Reads of the stored account fail while it is set; `refused_reads` counts them.
  std::atomic<bool> refuse_account_reads = false;
  std::atomic<int> refused_reads = 0;
};

// Its calls come from the workspace's own threads too (a deferred sign-out).
class FakeServices final : public PrivateServices {
 public:
  bool recording_active() override { return recording; }
  bool busy() override { return working; }
  // A recording that `recording_starts_in_drain` begins here held the recording service's place
  // before the lock's step could look: the step refuses, as the recording service does.
  Status prepare_recording_lock() override {
    called("drain");
    drained_while_restoring.push_back(restoring.load());
    if (at_drain) at_drain();
    if (recording_starts_in_drain) recording = true;
    if (recording) return std::unexpected(WorkspaceError::conflict("Finish the recording before locking Talvorin."));
    in_drain = true;
    return {};
  }
  // Dictation and voice setup are drain steps, and released on their own by the sign-outs too.
  Status drain_step(DrainStep step) override {
    if (!in_drain) {
      if (step == DrainStep::ReleaseDictation) called("release_dictation");
      if (step == DrainStep::ReleaseVoiceSetup) called("release_voice");
      return {};
    }
    steps.push_back(step);
    if (vault) open_for_access.push_back(vault->ready());
    if (step == kDrainSteps[std::size(kDrainSteps) - 1]) {
      in_drain = false;
      if (working_after_drain) working = true;
    }
    if (failing_step == step) return std::unexpected(WorkspaceError::internal("Dictation could not be stopped."));
    return {};
  }
  Status abort_recording() override {
    called("abort");
    recording = false;
    return {};
  }
  void pause_indexing() override { called("pause_indexing"); }
  Status release_step(ReleaseStep step) override {
    released.push_back(step);
    if (fail_release && step == ReleaseStep::Jobs)
      return std::unexpected(WorkspaceError::internal("The job table could not be cleared."));
    return {};
  }
  // The jobs a lock or a refused close paused resume on threads of their own, which take the
  // vault's access at once.
  void resume() override {
    if (vault) {
      EXPECT_TRUE(vault->try_access().has_value()) << "the services resumed while the vault took no readers";
    }
    called("resume");
  }
  void cancel_paused_sessions() override { called("cancel_sessions"); }
  void restore_running(bool running) override {
    restoring = running;
    restore_ended += running ? 0 : 1;
  }
  bool wait_for_call(const std::string& name) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60),
                            [&] { return std::find(calls.begin(), calls.end(), name) != calls.end(); });
  }
  std::vector<std::string> calls_now() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::vector<std::string> calls;
  std::vector<DrainStep> steps;
  std::vector<ReleaseStep> released;
  std::atomic<bool> in_drain = false;
  std::function<void()> at_drain;
  // Whether the vault took commands while each step ran.
  std::vector<bool> open_for_access;
  std::shared_ptr<vault::Vault> vault;
  std::optional<DrainStep> failing_step;
  std::atomic<bool> recording = false;
  std::atomic<bool> recording_starts_in_drain = false;
  std::atomic<bool> working = false;
  std::atomic<bool> working_after_drain = false;
  std::atomic<bool> fail_release = false;
  // Whether a restore was running, as the workspace tells it, at each drain; and how often one ended.
  std::atomic<bool> restoring = false;
  std::vector<bool> drained_while_restoring;
  std::atomic<int> restore_ended = 0;

 private:
  void called(const std::string& name) {
    std::lock_guard lock(mutex);
    calls.push_back(name);
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
};

// The computer accepts every prompt (the account password that a PIN is set after), unless the
// person cancels it; `asked` counts the prompts for the device owner.
class AcceptingAuthentication final : public app_lock::SystemAuthentication {
 public:
  std::expected<app_lock::AuthenticationCapabilities, app_lock::AuthenticationFailure> capabilities() override {
    return app_lock::AuthenticationCapabilities{};
  }
  std::expected<void, app_lock::AuthenticationFailure> authenticate(bool system) override {
    if (system) asked += 1;
    if (cancel) return std::unexpected(app_lock::AuthenticationFailure::Cancelled);
    return {};
  }
  std::atomic<int> asked = 0;
  std::atomic<bool> cancel = false;
};

// The value of one query parameter of a URL, percent-decoded.
std::string query_value(const std::string& url, const std::string& name) {
  const auto at =
      url.find("?" + name + "=") != std::string::npos ? url.find("?" + name + "=") : url.find("&" + name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  const std::string raw = url.substr(start, url.find('&', start) - start);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(raw[i] == '+' ? ' ' : raw[i]);
    }
  }
  return out;
}

// Sends one GET to the loopback callback and closes the connection without reading.
void send_callback(const std::string& redirect_uri, const std::string& query) {
  const auto port_at = redirect_uri.find(':', 7) + 1;
  const int port = std::stoi(redirect_uri.substr(port_at, redirect_uri.find('/', port_at) - port_at));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /oauth/callback?" + query +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] auto sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

// An issuer on loopback that takes connections and never answers: a request to it waits for
// its time-out unless it is cut short.
class SilentIssuer {
 public:
  SilentIssuer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("the silent issuer could not listen");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentIssuer() {
    for (int client : clients_) ::close(client);
    ::close(fd_);
  }
  std::string issuer() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // True once a request has connected, within the deadline.
  bool connected(std::chrono::seconds deadline) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(deadline).count())) != 1) return false;
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return false;
    clients_.push_back(client);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
};

// One provider for the program, stopped when it exits.
DevProvider& provider() {
  static DevProvider instance;
  return instance;
}

// One run of the application: its manager, vault and workspace over the shared keyring and folder.
struct App {
  // Without `provider_configured`, a build with no identity provider: the workspace has no manager.
  // With `app_lock`, the app lock is installed as the application installs it.
  App(const fs::path& data, std::shared_ptr<SwitchableKeychain> keychain, const std::string& user,
      const std::string& password, bool provider_configured = true, bool app_lock = false)
      : browser(std::make_shared<ScriptedBrowser>(provider(), user, password)),
        services(std::make_shared<FakeServices>()) {
    auto config = *account::AccountConfig::parse(provider().issuer(), "talvorin-desktop");
    auto store = *account::KeychainAccountStore::create(keychain, config, provider().issuer(), kBundle);
    manager = *account::AccountManager::create(config, provider().ca_pem(), store, browser);
    vault =
        std::make_shared<vault::Vault>(data / "vault", vault::KeychainKeyProvider::for_application(keychain, kBundle));
    services->vault = vault;
    WorkspaceParts parts;
    if (provider_configured) parts.account = manager;
    parts.vault = vault;
    parts.services = services;
    parts.seal = std::make_shared<account_seal::SignOutSeal>(data / "account-state");
    parts.security = std::make_shared<NativeWorkspaceSecurityFactory>(keychain, kBundle);
    if (app_lock) {
      locks = std::make_shared<app_lock::AppLockServices>();
      parts.locks = locks;
      authentication = std::make_shared<AcceptingAuthentication>();
      parts.authentication = authentication;
      parts.lock_clock = std::make_shared<app_lock::SystemLockClock>();
    }
    parts.sign_in_phase = [this](account::SignInPhase phase) {
      std::lock_guard lock(mutex);
      phases.push_back(phase);
      changed.notify_all();
    };
    parts.app_lock_state = [this](bool locked) {
      std::lock_guard lock(mutex);
      lock_events.push_back(locked);
      changed.notify_all();
    };
    parts.recover_pending_restore = [this](const vault::VaultOwner& owner, const SecurityMaterial&,
                                           std::function<bool()> authority) -> Status {
      std::lock_guard lock(mutex);
      recoveries.push_back(owner.subject());
      authorities.push_back(authority);
      EXPECT_TRUE(authority());
      if (recovery_error) return std::unexpected(*recovery_error);
      return {};
    };
    workspace = AccountWorkspace::create(std::move(parts));
  }
  // An operation's thread may still hold the workspace (and so the open vault) for a moment after
  // its caller has the answer: closing waits for it, so nothing of the run outlives the test.
  ~App() {
    if (workspace) workspace->close();
  }

  bool wait_for_lock_event(bool locked) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::find(lock_events.begin(), lock_events.end(), locked) != lock_events.end();
    });
  }
  bool wait_for_phase(account::SignInPhase phase) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60),
                            [&] { return std::find(phases.begin(), phases.end(), phase) != phases.end(); });
  }

  std::shared_ptr<ScriptedBrowser> browser;
  std::shared_ptr<FakeServices> services;
  std::shared_ptr<account::AccountManager> manager;
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<app_lock::AppLockServices> locks;
  std::shared_ptr<AcceptingAuthentication> authentication;
  std::shared_ptr<AccountWorkspace> workspace;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<account::SignInPhase> phases;
  std::vector<bool> lock_events;
  // The owners the pending-restore stage ran for, and its answer.
  std::vector<std::string> recoveries;
  std::vector<std::function<bool()>> authorities;
  std::optional<WorkspaceError> recovery_error;
};

class AccountWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override { provider().reset(); }
  std::unique_ptr<App> start(const std::string& user = kAlex, const std::string& password = "alex-password") {
    return std::make_unique<App>(folder.path() / "data", keychain, user, password);
  }
  std::unique_ptr<App> start_with_app_lock() {
    return std::make_unique<App>(folder.path() / "data", keychain, kAlex, "alex-password", true, true);
  }
  std::unique_ptr<App> start_without_provider() {
    return std::make_unique<App>(folder.path() / "data", keychain, kAlex, "alex-password", false);
  }
  test_support::TempFolder folder;
  std::shared_ptr<SwitchableKeychain> keychain = std::make_shared<SwitchableKeychain>();
};

std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

std::string head_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(16, '\0');
  in.read(head.data(), 16);
  return head;
}

TEST_F(AccountWorkspaceTest, FirstOwnerSignsInOpensANewVaultAndReopensAfterARestart) {
  {
    auto app = start();
    auto opened = app->workspace->open_workspace();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), WorkspaceError(WorkspaceErrorCode::AccountRequired, std::string(kSignInRequired)));

    auto status = app->workspace->start_sign_in(SignInIntent::SignIn);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(*status, AccountStatus::signed_in(kAlex, "Alex Morgan"));
    EXPECT_EQ(app->phases, (std::vector{account::SignInPhase::Waiting, account::SignInPhase::Finishing,
                                        account::SignInPhase::Idle}));
    EXPECT_EQ(app->browser->last_url.find("prompt="), std::string::npos);
    EXPECT_NE(app->browser->last_url.find("code_challenge_method=S256"), std::string::npos);
    auto stored = *app->manager->load();
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->sign_in_receipt.has_value());

    auto opening = app->workspace->open_workspace();
    ASSERT_TRUE(opening.has_value()) << opening.error();
    EXPECT_EQ(opening->snapshot.status.state, vault::VaultStateKind::Ready);
    ASSERT_TRUE(opening->snapshot.settings.has_value());
    EXPECT_EQ(opening->snapshot.settings->profile.name, "Alex Morgan");
    opening->access.reset();
    const fs::path db = folder.path() / "data" / "vault" / vault::kDatabaseFileName;
    EXPECT_NE(head_of(db).substr(0, 15), "SQLite format 3");
    EXPECT_EQ(mode_of(folder.path() / "data" / "vault"), 0700u);
    EXPECT_EQ(mode_of(db), 0600u);
    EXPECT_EQ(app->lock_events, std::vector<bool>{false});
    EXPECT_TRUE(app->workspace->claim_bootstrap_refresh());
    EXPECT_FALSE(app->workspace->claim_bootstrap_refresh());
  }
  auto again = start();
  auto opening = again->workspace->open_workspace();
  ASSERT_TRUE(opening.has_value()) << opening.error();
  EXPECT_EQ(opening->snapshot.status.state, vault::VaultStateKind::Ready);
  EXPECT_EQ(again->browser->opened, 0);
  EXPECT_EQ(*again->workspace->status(), AccountStatus::signed_in(kAlex, "Alex Morgan"));
}

// A build without a provider over a workspace an earlier build signed in to: nobody signs in,
// every account operation says so, and the workspace stays closed.
TEST_F(AccountWorkspaceTest, WithoutAProviderNobodySignsInAndTheWorkspaceStaysClosed) {
  {
    auto app = start();
    ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
    ASSERT_TRUE(app->workspace->open_workspace().has_value());
  }
  auto app = start_without_provider();
  const WorkspaceError no_service = domain::to_workspace_error(domain::SignInError::NoSignInService);
  EXPECT_EQ(*app->workspace->status(), AccountStatus::unavailable());
  EXPECT_EQ(app->workspace->start_sign_in(SignInIntent::CreateAccount).error(), no_service);
  EXPECT_EQ(app->workspace->reopen_sign_in_page().error(), no_service);
  EXPECT_EQ(*app->workspace->cancel_sign_in(), AccountStatus::unavailable());
  EXPECT_EQ(*app->workspace->sign_out(), AccountStatus::unavailable());
  EXPECT_EQ(app->workspace->open_workspace().error(),
            WorkspaceError(WorkspaceErrorCode::AccountRequired, std::string(kSignInRequired)));
  EXPECT_FALSE(app->vault->ready());
  EXPECT_EQ(app->browser->opened, 0);
  EXPECT_EQ(AccountStatus::unavailable().to_json().dump(),
            R"({"status":"unavailable","message":")" + std::string(no_service.message()) + R"("})");
}

TEST_F(AccountWorkspaceTest, SignOutSealsAndTheNextStartAsksForSignIn) {
  {
    auto app = start();
    ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
    ASSERT_TRUE(app->workspace->open_workspace().has_value());
    app->services->recording = true;
    EXPECT_EQ(app->workspace->sign_out().error().message(), "Finish the current recording before signing out.");
    app->services->recording = false;
    auto signed_out = app->workspace->sign_out();
    ASSERT_TRUE(signed_out.has_value()) << signed_out.error();
    EXPECT_EQ(*signed_out, AccountStatus::signed_out());
    EXPECT_FALSE(app->vault->ready());
    EXPECT_FALSE(fs::exists(folder.path() / "data" / "account-state" / "sign-out-pending"));
    EXPECT_FALSE((*app->manager->load()).has_value());
  }
  auto again = start();
  EXPECT_EQ(*again->workspace->status(), AccountStatus::signed_out());
  EXPECT_EQ(again->workspace->open_workspace().error().code(), WorkspaceErrorCode::AccountRequired);
  // The same owner signs in again and finds the same vault.
  ASSERT_TRUE(again->workspace->start_sign_in(SignInIntent::SignIn).has_value());
  auto opening = again->workspace->open_workspace();
  ASSERT_TRUE(opening.has_value()) << opening.error();
}

// A sign-out stops dictation and voice setup before background work can refuse it (and a refusal
// leaves them stopped, the app lock in place); otherwise it uninstalls the app lock before its
// drain, so no idle lock runs inside it, and lets go of the services in their order. A drain that
// fails leaves the workspace as it was, app lock included.
TEST_F(AccountWorkspaceTest, ASignOutStopsVoiceWorkFirstAndUninstallsTheLockBeforeItsDrain) {
  auto app = start_with_app_lock();
  ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
  auto opening = app->workspace->open_workspace();
  ASSERT_TRUE(opening.has_value()) << opening.error();
  opening->access.reset();
  const auto installed = app->locks->installed();
  ASSERT_NE(installed, nullptr);

  app->services->calls.clear();
  app->services->working = true;
  EXPECT_EQ(app->workspace->sign_out().error().message(), "Wait for background work to finish before signing out.");
  EXPECT_EQ(app->services->calls, (std::vector<std::string>{"release_dictation", "release_voice"}));
  EXPECT_EQ(app->locks->installed(), installed);
  app->services->working = false;

  app->services->calls.clear();
  app->services->failing_step = DrainStep::ReleaseEngine;
  EXPECT_EQ(app->workspace->sign_out().error().message(), "Dictation could not be stopped.");
  EXPECT_EQ(app->services->calls, (std::vector<std::string>{"release_dictation", "release_voice", "drain", "resume"}));
  EXPECT_TRUE(app->vault->ready());
  ASSERT_NE(app->locks->installed(), nullptr) << "the app lock is back";
  EXPECT_TRUE((*app->manager->load()).has_value());
  app->services->failing_step.reset();

  std::optional<bool> lock_at_drain;
  app->services->at_drain = [&] { lock_at_drain = app->locks->installed() != nullptr; };
  ASSERT_TRUE(app->workspace->sign_out().has_value());
  EXPECT_EQ(lock_at_drain, false);
  EXPECT_EQ(app->services->released, std::vector<ReleaseStep>(std::begin(kReleaseSteps), std::end(kReleaseSteps)));
  EXPECT_EQ(app->locks->installed(), nullptr);
}

// A recording that starts while the sign-out begins to drain: the sign-out is refused before
// anything is paused, and the vault stays open for the recording.
TEST_F(AccountWorkspaceTest, ARecordingStartedAsTheSignOutDrainsIsRefusedBeforeAnythingIsPaused) {
  auto app = start();
  ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
  ASSERT_TRUE(app->workspace->open_workspace().has_value());
  app->services->calls.clear();
  app->services->recording_starts_in_drain = true;
  EXPECT_EQ(app->workspace->sign_out().error().message(), "Finish the current recording before signing out.");
  EXPECT_EQ(app->services->calls, (std::vector<std::string>{"release_dictation", "release_voice", "drain"}));
  EXPECT_TRUE(app->services->steps.empty());
  EXPECT_TRUE(app->vault->ready());
  EXPECT_TRUE((*app->manager->load()).has_value());
}

// Background work that came up while the sign-out drained: the sign-out is refused, and the
// workspace the drain closed for access takes commands again with its paused work resumed.
TEST_F(AccountWorkspaceTest, ASignOutRefusedAfterItsDrainOpensTheWorkspaceAgain) {
  auto app = start();
  ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
  auto opening = app->workspace->open_workspace();
  ASSERT_TRUE(opening.has_value()) << opening.error();
  opening->access.reset();
  app->services->calls.clear();
  app->services->working_after_drain = true;
  EXPECT_EQ(app->workspace->sign_out().error().message(), "Wait for background work to finish before signing out.");
  EXPECT_EQ(app->services->calls, (std::vector<std::string>{"release_dictation", "release_voice", "drain",
                                                            "release_dictation", "pause_indexing", "resume"}));
  EXPECT_TRUE(app->vault->ready());
  auto access = app->vault->try_access();
  EXPECT_TRUE(access.has_value()) << access.error();
  EXPECT_TRUE((*app->manager->load()).has_value());
}

TEST_F(AccountWorkspaceTest, AnotherAccountIsRefusedAndNothingOfItIsSaved) {
  {
    auto app = start();
    ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
    ASSERT_TRUE(app->workspace->open_workspace().has_value());
    app->browser->set_user(kSam, "sam-password");
    EXPECT_EQ(app->workspace->start_sign_in(SignInIntent::SignIn).error(),
              WorkspaceError::conflict("Sign out before signing in with another account."));
    ASSERT_TRUE(app->workspace->sign_out().has_value());
  }
  auto sam = start(kSam, "sam-password");
  auto refused = sam->workspace->start_sign_in(SignInIntent::SignIn);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            WorkspaceError::validation(
                "Talvorin couldn't verify this workspace's security records. The workspace remains locked."));
  EXPECT_EQ(*sam->workspace->status(), AccountStatus::signed_out());
  EXPECT_EQ(sam->phases.back(), account::SignInPhase::Idle);
}

TEST_F(AccountWorkspaceTest, AnAccountThatIsNotTheBoundOwnerIsSignedOutWithTheMismatch) {
  auto app = start();
  ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
  ASSERT_TRUE(app->workspace->open_workspace().has_value());
  // Another account's session takes the keyring item while the workspace is bound to Alex.
  auto stored = **app->manager->load();
  stored.sub = "someone-else";
  auto config = *account::AccountConfig::parse(provider().issuer(), "talvorin-desktop");
  ASSERT_TRUE((*account::KeychainAccountStore::create(keychain, config, provider().issuer(), kBundle))->save(stored));
  auto opened = app->workspace->open_workspace();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), vault::account_mismatch());
  EXPECT_FALSE((*app->manager->load()).has_value());
  EXPECT_FALSE(app->vault->ready());
}

TEST_F(AccountWorkspaceTest, ProviderAndCallbackFaultsLeaveNothingSaved) {
  auto app = start();
  struct Case {
    const char* name;
    const char* fault;
    std::string_view sentence;
  };
  const std::string unreachable = "Talvorin can't reach 127.0.0.1. Check your internet connection and try again.";
  const Case cases[] = {
      {"provider down", R"({"down":"close"})", unreachable},
      {"wrong issuer", R"({"idToken":{"claims":{"iss":"https://127.0.0.1:1"}}})",
       "Sign-in couldn't be confirmed. Try again."},
      {"wrong audience", R"({"idToken":{"claims":{"aud":"another-client"}}})",
       "Sign-in couldn't be confirmed. Try again."},
      {"wrong nonce", R"({"idToken":{"claims":{"nonce":"not-ours"}}})", "Sign-in couldn't be confirmed. Try again."},
      {"expired", R"({"idToken":{"claims":{"exp":1000}}})", "Sign-in couldn't be confirmed. Try again."},
      {"foreign signature", R"({"idToken":{"signature":"foreign"}})", "Sign-in couldn't be confirmed. Try again."},
      {"corrupt signature", R"({"idToken":{"signature":"corrupt"}})", "Sign-in couldn't be confirmed. Try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider().reset();
    provider().fault(c.fault);
    auto result = app->workspace->start_sign_in(SignInIntent::SignIn);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), WorkspaceError::validation(std::string(c.sentence)));
    EXPECT_FALSE((*app->manager->load()).has_value());
    EXPECT_FALSE(app->manager->signing_in());
    EXPECT_FALSE(app->vault->ready());
  }
  provider().reset();

  // A code bound to another PKCE challenge is refused at the token endpoint.
  app->browser->rewrite = [](const std::string& url) {
    const auto at = url.find("code_challenge=") + std::string_view("code_challenge=").size();
    std::string changed = url;
    changed.replace(at, 43, std::string(43, 'A'));
    return changed;
  };
  EXPECT_EQ(app->workspace->start_sign_in(SignInIntent::SignIn).error().message(),
            "Sign-in couldn't be confirmed. Try again.");
  app->browser->rewrite = nullptr;

  // Denied in the browser.
  app->browser->deny = true;
  EXPECT_EQ(app->workspace->start_sign_in(SignInIntent::SignIn).error().message(),
            "Sign-in was cancelled in the browser. Nothing on this computer changed.");
  app->browser->deny = false;

  // A redirect with another state is ignored; the sign-in waits until it is cancelled.
  provider().fault(R"({"state":"mismatch"})");
  app->phases.clear();
  auto waiting = std::async(std::launch::async, [&] { return app->workspace->start_sign_in(SignInIntent::SignIn); });
  ASSERT_TRUE(app->wait_for_phase(account::SignInPhase::Waiting));
  EXPECT_EQ(app->workspace->status()->kind, AccountStatus::Kind::SigningIn);
  EXPECT_EQ(*app->workspace->cancel_sign_in(), AccountStatus::signed_out());
  EXPECT_EQ(waiting.get().error().message(), "Sign-in was cancelled. Nothing on this computer changed.");
  EXPECT_EQ(app->workspace->reopen_sign_in_page().error().message(), "Sign-in couldn't be confirmed. Try again.");

  // After all that, the real sign-in still works.
  ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
}

TEST_F(AccountWorkspaceTest, AReplayedCallbackIsRefusedAtTheTokenEndpoint) {
  auto app = start();
  ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
  const std::string used_code = query_value(app->browser->last_output, "code");
  ASSERT_FALSE(used_code.empty()) << app->browser->last_output;
  ASSERT_TRUE(app->workspace->sign_out().has_value());

  // The next attempt's browser replays the spent code with the new attempt's state.
  app->browser->rewrite = [&](const std::string& url) {
    send_callback(query_value(url, "redirect_uri"), "code=" + used_code + "&state=" + query_value(url, "state"));
    return std::string();
  };
  auto replayed = app->workspace->start_sign_in(SignInIntent::SignIn);
  ASSERT_FALSE(replayed.has_value());
  EXPECT_EQ(replayed.error(), WorkspaceError::validation("Sign-in couldn't be confirmed. Try again."));
  EXPECT_FALSE((*app->manager->load()).has_value());
}

TEST_F(AccountWorkspaceTest, TheLockLifecycleLocksAndUnlocksTheBoundWorkspace) {
  auto app = start();
  ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
  ASSERT_TRUE(app->workspace->open_workspace().has_value());
  auto owner = **app->workspace->signed_in_owner();
  AccountLockLifecycle lifecycle(owner, app->workspace);
  EXPECT_FALSE(lifecycle.is_locked());
  app->services->recording = true;
  EXPECT_EQ(lifecycle.lock(1000).error().kind, app_lock::LockServiceError::Kind::RecordingRunning);
  app->services->recording = false;
  ASSERT_TRUE(lifecycle.lock(1000).has_value());
  EXPECT_TRUE(lifecycle.is_locked());
  EXPECT_FALSE(app->vault->ready());
  ASSERT_TRUE(lifecycle.unlock(2000, std::nullopt, true).has_value());
  EXPECT_TRUE(app->vault->ready());
  EXPECT_TRUE(lifecycle.settings_changed(3000).has_value());
  EXPECT_EQ(app->lock_events, (std::vector<bool>{false, true, false}));
  // The lock is an activity; opening again without an app lock set up is no unlock.
  {
    auto anchors = app->vault->audit_anchor_store();
    ASSERT_TRUE(anchors.has_value());
    auto page = vault::audit::activity_log::activity_log_page(*app->vault, **anchors, std::nullopt, 0);
    ASSERT_TRUE(page.has_value()) << page.error();
    const auto text = nlohmann::ordered_json(page->to_json()).dump();
    EXPECT_NE(text.find("\"locked\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"unlocked\""), std::string::npos) << text;
  }

  AccountLockLifecycle other(*vault::VaultOwner::create(provider().issuer(), "someone-else"), app->workspace);
  EXPECT_EQ(other.unlock(4000, std::nullopt, true).error().kind, app_lock::LockServiceError::Kind::Unavailable);
  app->workspace.reset();
  EXPECT_TRUE(lifecycle.is_locked());
  EXPECT_FALSE(lifecycle.recording_active());
  EXPECT_EQ(lifecycle.lock(5000).error().kind, app_lock::LockServiceError::Kind::Unavailable);
}

std::pair<std::vector<domain::audit::AuditEventKind>, std::uint64_t> events_after(App& app, std::uint64_t after);

// The workspace on a small file system of its own that fills up: the write that finds no space
// locks the workspace saying so, an unlock while the disk is still full says so again (not that
// the app lock is unavailable), and once space is freed the unlock opens it. Mounting needs root.
TEST_F(AccountWorkspaceTest, AFullDiskLocksTheWorkspaceAndItsUnlockSaysSoUntilSpaceIsFreed) {
  const fs::path small = folder.path() / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0) {
    const int error = errno;
    GTEST_SKIP() << "a small file system cannot be mounted here (" << std::strerror(error)
                 << "); this needs root, as CI's test container runs";
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  const fs::path filler = small / "filler";
  const auto fill = [&] {
    std::ofstream out(filler, std::ios::binary | std::ios::app);
    const std::string block(4096, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  };
  {
    App app(small / "data", keychain, kAlex, "alex-password");
    ASSERT_TRUE(app.workspace->start_sign_in(SignInIntent::SignIn).has_value());
    auto opening = app.workspace->open_workspace();
    ASSERT_TRUE(opening.has_value()) << opening.error();
    opening->access.reset();
    const auto owner = **app.workspace->signed_in_owner();
    app.lock_events.clear();

    fill();
    auto refused = vault::with_audited_transaction(
        *app.vault, [](vault::Connection& tx, domain::audit::AuditHead& head) -> Status {
          TRY_VOID(tx.exec_or_error(
              "CREATE TABLE IF NOT EXISTS scratch(x BLOB); INSERT INTO scratch VALUES(randomblob(4000000))"));
          head = TRY(vault::append_audit_event(tx, head, domain::audit::AuditEventKind::Unlocked, std::nullopt));
          return {};
        });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "The disk is full. Free some space, then unlock Talvorin.");
    ASSERT_TRUE(app.wait_for_lock_event(true));
    EXPECT_FALSE(app.vault->ready());

    fill();  // what the closed connection's write-ahead file gave back
    AccountLockLifecycle lifecycle(owner, app.workspace);
    // The lock card names the full disk, not an idle lock.
    EXPECT_TRUE(lifecycle.closed_for_no_space());
    auto still_full = lifecycle.unlock(unix_now_ms(), std::nullopt, true);
    ASSERT_FALSE(still_full.has_value());
    EXPECT_TRUE(lifecycle.closed_for_no_space());
    EXPECT_EQ(still_full.error().kind, app_lock::LockServiceError::Kind::DiskFull);
    EXPECT_EQ(app_lock::to_workspace_error(still_full.error()).message(),
              "The disk is full. Free some space, then unlock Talvorin.");
    EXPECT_FALSE(app.vault->ready());

    fs::remove(filler);
    auto unlocked = lifecycle.unlock(unix_now_ms(), std::nullopt, true);
    ASSERT_TRUE(unlocked.has_value()) << app_lock::to_workspace_error(unlocked.error()).message();
    EXPECT_TRUE(app.vault->ready());
    EXPECT_FALSE(lifecycle.closed_for_no_space());
  }
}

// Locking against the recording and every other private work. A recording under way, or one that
// took the recording service's place before the lock's step looked, refuses the lock with nothing
// touched: the vault stays open with the same close generation and no `locked` entry. Otherwise
// every step runs in order with the vault closed for access, also after a step failed: then the
// vault is closed all the same, the lock answers unavailable and the next unlock drains again.
TEST_F(AccountWorkspaceTest, ALockRefusesARecordingUntouchedAndOtherwiseRunsEveryDrainStepInOrder) {
  using domain::audit::AuditEventKind;
  using Kind = app_lock::LockServiceError::Kind;
  auto app = start();
  ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
  ASSERT_TRUE(app->workspace->open_workspace().has_value());
  const auto owner = **app->workspace->signed_in_owner();
  AccountLockLifecycle lifecycle(owner, app->workspace);
  const std::vector<DrainStep> every(std::begin(kDrainSteps), std::end(kDrainSteps));
  std::uint64_t head = events_after(*app, 0).second;
  const auto locked_entries = [&] {
    const auto [events, newest] = events_after(*app, head);
    head = newest;
    return std::ranges::count(events, AuditEventKind::Locked);
  };

  struct Refusal {
    const char* name;
    bool recording;
    bool starts_in_drain;
    std::optional<std::string> other_owner;
    Kind answer;
    std::vector<std::string> calls;
  };
  const Refusal refusals[] = {
      {"a recording under way", true, false, std::nullopt, Kind::RecordingRunning, {}},
      {"a recording that began as the lock started", false, true, std::nullopt, Kind::RecordingRunning, {"drain"}},
      {"an account that is not the owner", false, false, "someone-else", Kind::Unavailable, {}},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    app->services->calls.clear();
    app->services->steps.clear();
    app->services->recording = refusal.recording;
    app->services->recording_starts_in_drain = refusal.starts_in_drain;
    const auto generation = app->vault->close_generation();
    AccountLockLifecycle asking(
        refusal.other_owner ? *vault::VaultOwner::create(owner.issuer(), *refusal.other_owner) : owner, app->workspace);
    auto answer = asking.lock(1000);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, refusal.answer);
    EXPECT_EQ(app->services->calls, refusal.calls);
    EXPECT_TRUE(app->services->steps.empty());
    EXPECT_TRUE(app->vault->ready());
    EXPECT_EQ(app->vault->close_generation(), generation);
    EXPECT_FALSE(lifecycle.is_locked());
    EXPECT_EQ(locked_entries(), 0);
    app->services->recording = false;
    app->services->recording_starts_in_drain = false;
  }
  EXPECT_EQ(app->lock_events, std::vector<bool>{false});

  struct Lock {
    const char* name;
    std::optional<DrainStep> failing;
    std::int64_t at_ms;
    bool answered;
    int entries;
  };
  const Lock locks[] = {
      {"every step succeeds", std::nullopt, 2000, true, 1},
      {"the dictation cannot be stopped", DrainStep::ReleaseDictation, 3000, false, 1},
      {"the first step fails", DrainStep::StopBackground, 4000, false, 1},
      {"the last step fails", DrainStep::ReleaseEngine, 5000, false, 1},
      {"a lock time before the epoch", std::nullopt, -1, false, 0},
  };
  for (const Lock& lock : locks) {
    SCOPED_TRACE(lock.name);
    app->services->calls.clear();
    app->services->steps.clear();
    app->services->open_for_access.clear();
    app->services->failing_step = lock.failing;
    const auto generation = app->vault->close_generation();
    auto answer = lifecycle.lock(lock.at_ms);
    EXPECT_EQ(answer.has_value(), lock.answered);
    if (!answer) {
      EXPECT_EQ(answer.error().kind, Kind::Unavailable);
    }
    EXPECT_EQ(app->services->calls, std::vector<std::string>{"drain"});
    EXPECT_EQ(app->services->steps, every);
    EXPECT_EQ(app->services->open_for_access, std::vector<bool>(every.size(), false));
    EXPECT_GT(app->vault->close_generation(), generation);
    EXPECT_TRUE(lifecycle.is_locked());
    EXPECT_EQ(app->lock_events.back(), true);
    app->services->failing_step.reset();
    // A drain that did not finish is run again before the workspace opens.
    app->services->calls.clear();
    ASSERT_TRUE(lifecycle.unlock(lock.at_ms + 500, std::nullopt, true).has_value());
    const std::vector<std::string> unlocked =
        lock.failing ? std::vector<std::string>{"drain", "resume"} : std::vector<std::string>{"resume"};
    EXPECT_EQ(app->services->calls, unlocked);
    EXPECT_EQ(locked_entries(), lock.entries);
  }

  // Locking a workspace already locked records nothing and closes it again.
  ASSERT_TRUE(lifecycle.lock(6000).has_value());
  EXPECT_EQ(app->lock_events.back(), true);
  app->lock_events.clear();
  EXPECT_TRUE(lifecycle.lock(7000).has_value());
  EXPECT_EQ(app->lock_events, std::vector<bool>{true});
  EXPECT_TRUE(lifecycle.is_locked());
  ASSERT_TRUE(lifecycle.unlock(8000, std::nullopt, true).has_value());
  EXPECT_EQ(locked_entries(), 1);
}

// An unfinished restore is rolled back before the workspace opens, at a sign-in and at an
// unlock; while that fails the workspace stays locked.
// A sign-in opens no vault unless its journal is full, so it rolls nothing back.
TEST_F(AccountWorkspaceTest, ThePendingRestoreStageRunsBeforeEveryUnlockAndKeepsAFailureLocked) {
  auto app = start();
  ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
  EXPECT_TRUE(app->recoveries.empty());
  ASSERT_TRUE(app->workspace->open_workspace().has_value());
  const auto owner = **app->workspace->signed_in_owner();
  EXPECT_EQ(app->recoveries, (std::vector<std::string>{owner.subject()}));
  AccountLockLifecycle lifecycle(owner, app->workspace);
  ASSERT_TRUE(lifecycle.lock(1000).has_value());
  app->recovery_error = WorkspaceError(WorkspaceErrorCode::VaultUnreadable, "restore could not be rolled back");
  EXPECT_EQ(lifecycle.unlock(2000, std::nullopt, true).error().kind, app_lock::LockServiceError::Kind::Unavailable);
  EXPECT_FALSE(app->vault->ready());
  app->recovery_error.reset();
  ASSERT_TRUE(lifecycle.unlock(3000, std::nullopt, true).has_value());
  EXPECT_TRUE(app->vault->ready());
  EXPECT_EQ(app->recoveries.size(), 3u);
  // Each unlock's roll-back held its owner's binding, which a sign-out takes away.
  ASSERT_TRUE(app->workspace->sign_out().has_value());
  for (std::size_t i = 0; i < app->authorities.size(); ++i) EXPECT_FALSE(app->authorities[i]()) << i;
}

// The opening publishes the binding's app lock again when a transition lost it, and never
// replaces another workspace's: that one answers busy and stays.
TEST_F(AccountWorkspaceTest, TheOpeningPublishesTheBoundAppLockAgainButNeverReplacesAnother) {
  auto app = start_with_app_lock();
  ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
  ASSERT_TRUE(app->workspace->open_workspace().has_value());
  const auto own = app->locks->installed();
  ASSERT_NE(own, nullptr);
  app->locks->clear();
  auto reopened = app->workspace->open_workspace();
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  reopened->access.reset();
  ASSERT_NE(app->locks->installed(), nullptr);
  EXPECT_NE(app->locks->installed(), own);

  app->locks->clear();
  const auto other = *vault::VaultOwner::create(provider().issuer(), "someone-else");
  auto foreign = app_lock::AppLockService::create({std::make_shared<vault::app_lock::KeychainCredentialStore>(
                                                       keychain, *vault::SecurityIdentity::for_owner(kBundle, other)),
                                                   app->authentication,
                                                   std::make_shared<AccountLockLifecycle>(other, app->workspace),
                                                   std::make_shared<app_lock::SystemLockClock>()});
  ASSERT_TRUE(app->locks->install(foreign).has_value());
  auto refused = app->workspace->open_workspace();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::Conflict);
  EXPECT_EQ(app->locks->installed(), foreign);
}

// An app-lock credential that cannot be read keeps the workspace locked: the sign-in is refused,
// and the log names the record.
TEST_F(AccountWorkspaceTest, AnUnreadableAppLockCredentialRefusesTheSignIn) {
  auto app = start();
  ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
  ASSERT_TRUE(app->workspace->open_workspace().has_value());
  ASSERT_TRUE(app->workspace->sign_out().has_value());
  keychain->refuse_item = "verifier-v1";
  keychain->refuse_item_reads = true;
  ::testing::internal::CaptureStderr();
  auto refused = app->workspace->start_sign_in(SignInIntent::SignIn);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  keychain->refuse_item_reads = false;
  keychain->refuse_item.clear();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Talvorin couldn't verify this workspace's security records. The workspace remains locked.");
  EXPECT_NE(lines.find("sign_in_security_failed stage=credential_read code=VaultLocked"), std::string::npos) << lines;
  EXPECT_FALSE((*app->manager->load()).has_value());
  ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
}

// About thirty sign-ins and sign-outs without an unlock fill the journal: the next sign-in asks
// for the device owner, writes the journal into the activity log of the vault it opens for that,
// locks it again and reserves anew; cancelled, it changes nothing.
TEST_F(AccountWorkspaceTest, ASignInFindingTheJournalFullFlushesItAfterTheDeviceOwnerAuthenticates) {
  auto app = start_with_app_lock();
  ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
  auto opening = app->workspace->open_workspace();
  ASSERT_TRUE(opening.has_value()) << opening.error();
  opening->access.reset();
  const auto owner = **app->workspace->signed_in_owner();
  const auto newest = [&] {
    auto anchors = app->vault->audit_anchor_store();
    EXPECT_TRUE(anchors.has_value());
    auto page = vault::audit::activity_log::activity_log_page(*app->vault, **anchors, std::nullopt, 0);
    EXPECT_TRUE(page.has_value());
    return page && !page->rows.empty() ? page->rows.front().sequence : 0;
  };
  const auto before = newest();
  ASSERT_TRUE(app->workspace->sign_out().has_value());
  app_lock::PendingLifecycleStore journal(keychain, *vault::SecurityIdentity::for_owner(kBundle, owner));
  for (bool in = true; (*journal.pending())->records.size() < 63; in = !in) {
    using domain::app_lock::LifecycleKind;
    ASSERT_TRUE(journal.append(in ? LifecycleKind::SignedIn : LifecycleKind::SignedOut, unix_now_ms()).has_value());
  }

  app->authentication->cancel = true;
  auto cancelled = app->workspace->start_sign_in(SignInIntent::SignIn);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "Sign-in was cancelled. Nothing on this computer changed.");
  EXPECT_EQ(app->authentication->asked, 1);
  EXPECT_EQ((*journal.pending())->records.size(), 63u);
  EXPECT_FALSE((*app->manager->load()).has_value());

  app->authentication->cancel = false;
  auto signed_in = app->workspace->start_sign_in(SignInIntent::SignIn);
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
  EXPECT_EQ(app->authentication->asked, 2);
  EXPECT_TRUE(app->vault->is_cryptographically_closed());
  EXPECT_FALSE(app->vault->ready());
  const auto left = *journal.pending();
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->records.size(), 1u);
  EXPECT_EQ(left->records[0].sequence, 1u);
  EXPECT_EQ(left->records[0].kind, domain::app_lock::LifecycleKind::SignedIn);
  // The 63 journalled entries, then the new sign-in at the opening.
  opening = app->workspace->open_workspace();
  ASSERT_TRUE(opening.has_value()) << opening.error();
  opening->access.reset();
  EXPECT_GE(newest(), before + 64);
  EXPECT_FALSE((*journal.pending()).has_value());
}

// The unlock clears the failure receipt before the lifecycle receipt: a journal that cannot take
// its receipt closes the vault again, with the failed attempts already off the lock's record.
TEST_F(AccountWorkspaceTest, AnUnlockClearsTheFailureReceiptBeforeTheLifecycleReceipt) {
  auto app = start_with_app_lock();
  ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
  ASSERT_TRUE(app->workspace->open_workspace().has_value());
  const auto owner = **app->workspace->signed_in_owner();
  AccountLockLifecycle lifecycle(owner, app->workspace);
  ASSERT_TRUE(lifecycle.lock(1000).has_value());
  const auto identity = *vault::SecurityIdentity::for_owner(kBundle, owner);
  vault::app_lock::KeychainCredentialStore credentials(keychain, identity);
  // Failed attempts are counted only with a lock set.
  auto credential = *credentials.load();
  auto verifier = domain::app_lock::SecretVerifier::create(domain::app_lock::AppLockMethod::Pin,
                                                           core::secret::SecretString::copy_of("24681357"));
  ASSERT_TRUE(verifier.has_value());
  ASSERT_TRUE(credential
                  .replace_verifier(domain::app_lock::AppLockMethod::Pin, std::move(*verifier), false,
                                    domain::app_lock::IdleMinutes::Sixty)
                  .has_value());
  const domain::app_lock::FailureBatch batch{*domain::Uuid::parse("6f1c1e9a-3b7d-4c3e-9a59-1f6b2d8e4a10"), 2, 1500,
                                             1600};
  credential.pending = batch;
  ASSERT_TRUE(credentials.save(credential).has_value());
  app_lock::PendingLifecycleStore journal(keychain, identity);
  ASSERT_TRUE(journal.append(domain::app_lock::LifecycleKind::SignedIn, 1700).has_value());

  keychain->refuse_item = "lifecycle-v1";
  EXPECT_EQ(lifecycle.unlock(2000, batch, false).error().kind, app_lock::LockServiceError::Kind::Unavailable);
  keychain->refuse_item.clear();
  EXPECT_FALSE(app->vault->ready());
  EXPECT_FALSE(credentials.load()->pending.has_value());
  EXPECT_TRUE((*journal.pending()).has_value());
  ASSERT_TRUE(lifecycle.unlock(3000, std::nullopt, false).has_value());
  EXPECT_FALSE((*journal.pending()).has_value());
}

TEST_F(AccountWorkspaceTest, ASignInInterruptedBeforeItsActivityRecordIsCompletedAtTheNextStart) {
  {
    auto app = start();
    // The journal and the lock's credential are created, then the journal cannot take the
    // reserved entry.
    keychain->refuse_suffix = ".applock";
    keychain->writes_allowed = 2;
    auto result = app->workspace->start_sign_in(SignInIntent::SignIn);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "Your account sign-in was saved, but its activity record could not be verified. The workspace stays "
              "locked. Open Talvorin again to retry.");
    auto stored = **app->manager->load();
    EXPECT_TRUE(stored.sign_in_receipt.has_value());
    EXPECT_EQ(app->manager->fresh_access_token().error().kind, account::AccountErrorKind::SignInActivityIncomplete);
  }
  keychain->refuse_suffix.clear();
  auto again = start();
  auto opening = again->workspace->open_workspace();
  ASSERT_TRUE(opening.has_value()) << opening.error();
  EXPECT_FALSE((**again->manager->load()).sign_in_receipt.has_value());
  opening->access.reset();
  // The sign-in reached the activity log with the unlock.
  auto anchors = again->vault->audit_anchor_store();
  ASSERT_TRUE(anchors.has_value());
  auto page = vault::audit::activity_log::activity_log_page(*again->vault, **anchors, std::nullopt, 0);
  ASSERT_TRUE(page.has_value()) << page.error();
  const auto text = nlohmann::ordered_json(page->to_json()).dump();
  EXPECT_NE(text.find("signed_in"), std::string::npos) << text;
}

TEST_F(AccountWorkspaceTest, ASignOutInterruptedAfterItsSealIsFinishedAtTheNextStart) {
  {
    auto app = start();
    ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
    ASSERT_TRUE(app->workspace->open_workspace().has_value());
    app->services->fail_release = true;
    auto result = app->workspace->sign_out();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), WorkspaceError::vault_locked("The job table could not be cleared."));
    EXPECT_TRUE(fs::exists(folder.path() / "data" / "account-state" / "sign-out-pending"));
  }
  auto again = start();
  EXPECT_EQ(again->workspace->status().error(),
            WorkspaceError::vault_locked("Sign-out needs to finish. Try signing in again."));
  EXPECT_EQ(again->workspace->open_workspace().error().code(), WorkspaceErrorCode::AccountRequired);
  EXPECT_FALSE(fs::exists(folder.path() / "data" / "account-state" / "sign-out-pending"));
  EXPECT_EQ(*again->workspace->status(), AccountStatus::signed_out());
}

TEST_F(AccountWorkspaceTest, ARejectedRefreshSignsTheWorkspaceOutAtTheNextOpening) {
  auto app = start();
  ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
  auto refreshed = app->manager->refresh_at_startup();
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(refreshed->kind, account::RefreshOutcome::Kind::Refreshed);
  EXPECT_TRUE(refreshed->token.has_value());
  auto token = app->manager->fresh_access_token();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->kind, account::AccessTokenOutcome::Kind::Token);

  provider().fault(R"({"refresh":"reject"})");
  auto rejected = app->manager->refresh_at_startup();
  ASSERT_TRUE(rejected.has_value()) << rejected.error().debug_string();
  EXPECT_EQ(rejected->kind, account::RefreshOutcome::Kind::Revoked);
  EXPECT_TRUE((**app->manager->load()).rejected);
  EXPECT_EQ(app->manager->fresh_access_token()->kind, account::AccessTokenOutcome::Kind::Revoked);

  auto again = start();
  EXPECT_EQ(again->workspace->open_workspace().error().code(), WorkspaceErrorCode::AccountRequired);
  EXPECT_FALSE((*again->manager->load()).has_value());
}

// A grant refused while the workspace is open: the sign-out waits for the work, but dictation and
// voice setup end first, since their engine work would hold it; it signs out once the work is done
// and says so to the page.
TEST_F(AccountWorkspaceTest, ARefusedGrantReleasesDictationAndVoiceSetupBeforeWaitingForTheWork) {
  auto app = start();
  ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
  ASSERT_TRUE(app->workspace->open_workspace().has_value());
  app->services->working = true;
  {
    std::lock_guard lock(app->mutex);
    app->phases.clear();
  }
  provider().fault(R"({"refresh":"reject"})");
  app->workspace->refresh_after_bootstrap();
  ASSERT_TRUE(app->services->wait_for_call("release_voice"));
  const auto waiting = app->services->calls_now();
  EXPECT_EQ(std::count(waiting.begin(), waiting.end(), "drain"), 0) << "the work holds the sign-out";
  EXPECT_EQ(app->workspace->status()->kind, AccountStatus::Kind::SignedIn);

  app->services->working = false;
  app->workspace->wake();
  ASSERT_TRUE(app->wait_for_phase(account::SignInPhase::Idle));
  EXPECT_EQ(*app->workspace->status(), AccountStatus::signed_out());
  const auto calls = app->services->calls_now();
  const auto drained = std::find(calls.begin(), calls.end(), "drain");
  ASSERT_NE(drained, calls.end());
  EXPECT_NE(std::find(calls.begin(), drained, "release_voice"), drained) << "voice is released before the drain";
  EXPECT_FALSE(app->vault->ready());
}

// A deferred sign-out that cannot ask whether the grant is still refused ends, and says so.
TEST_F(AccountWorkspaceTest, ADeferredSignOutThatCannotReadTheAccountIsTold) {
  auto app = start();
  ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
  ASSERT_TRUE(app->workspace->open_workspace().has_value());
  app->services->working = true;
  provider().fault(R"({"refresh":"reject"})");
  app->workspace->refresh_after_bootstrap();
  ASSERT_TRUE(app->services->wait_for_call("release_voice"));

  ::testing::internal::CaptureStderr();
  keychain->refuse_account_reads = true;
  app->workspace->wake();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (keychain->refused_reads == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(keychain->refused_reads, 0);
  // Closing waits for the sign-out, which has looked by now.
  app->workspace->close();
  const std::string told = ::testing::internal::GetCapturedStderr();
  keychain->refuse_account_reads = false;
  EXPECT_NE(told.find("talvorin-account: deferred sign-out could not complete"), std::string::npos) << told;
  app->workspace.reset();
}

// Messages to the maker's services speak for the bound owner of the open workspace only, and
// carry a token only while that owner is still signed in.
TEST_F(AccountWorkspaceTest, FeedbackOwnerAndTokenFollowTheWorkspace) {
  using domain::feedback::FeedbackFailureCode;
  auto app = start();
  EXPECT_FALSE(app->workspace->feedback_owner().has_value());
  ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
  auto opening = app->workspace->open_workspace();
  ASSERT_TRUE(opening.has_value()) << opening.error();
  opening->access.reset();
  auto owner = app->workspace->feedback_owner();
  ASSERT_TRUE(owner.has_value()) << owner.error();
  auto token = app->workspace->feedback_access_token(*owner);
  ASSERT_TRUE(token.has_value());
  EXPECT_FALSE(token->empty());

  auto stranger = vault::VaultOwner::create(owner->issuer(), "someone-else").value();
  EXPECT_EQ(app->workspace->feedback_access_token(stranger).error().code, FeedbackFailureCode::SignInRequired);
  ASSERT_TRUE(app->workspace->sign_out().has_value());
  EXPECT_FALSE(app->workspace->feedback_owner().has_value());
  EXPECT_EQ(app->workspace->feedback_access_token(*owner).error().code, FeedbackFailureCode::SignInRequired);
}

// A restore checks the bound owner before it stops anything; only a cut-over that finished
// cancels the old workspace's paused sessions' jobs, before the reopening resumes what is left; a
// roll-back reopens the previous workspace and says so; any other failure leaves it locked. The
// cut-over's authority holds while that owner stays bound, and the page is told of the lock
// before the cut-over begins.
TEST_F(AccountWorkspaceTest, ARestoreChecksFirstAndDropsTheOldPausedWorkOnlyWhenItFinished) {
  using Failure = RestoreCutover::Failure;
  auto app = start();
  ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
  auto opening = app->workspace->open_workspace();
  ASSERT_TRUE(opening.has_value()) << opening.error();
  opening->access.reset();
  const auto owner = **app->workspace->signed_in_owner();
  app->services->calls.clear();
  std::vector<std::string> checked;
  bool ran = false;
  std::vector<bool> events_at_cut_over;
  const auto refuse = [&](const vault::VaultOwner& bound) -> Status {
    checked.push_back(bound.subject());
    return std::unexpected(WorkspaceError::cancelled("The workspace changed. Verify the backup again."));
  };
  const auto cutover = [&](std::function<std::expected<void, Failure>(const vault::VaultOwner&)> commit) {
    RestoreCutover made;
    made.commit = [&, commit](const vault::VaultOwner& bound, const SecurityMaterial&, vault::VaultKey,
                              const domain::audit::AuditHead&) -> std::expected<void, Failure> {
      ran = true;
      std::lock_guard lock(app->mutex);
      events_at_cut_over = app->lock_events;
      return commit(bound);
    };
    return made;
  };
  const auto finishes = [](const vault::VaultOwner&) -> std::expected<void, Failure> { return {}; };
  RestoreCutover refused_cutover = cutover(finishes);
  refused_cutover.check = refuse;
  auto refused = app->workspace->restore_workspace(std::move(refused_cutover));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::Cancelled);
  EXPECT_EQ(refused.error().message(), "The workspace changed. Verify the backup again.");
  EXPECT_EQ(checked, std::vector<std::string>{owner.subject()});
  EXPECT_FALSE(ran);
  EXPECT_TRUE(app->services->calls.empty());
  EXPECT_TRUE(app->vault->ready());

  std::function<bool()> authority;
  const WorkspaceError rolled_back(WorkspaceErrorCode::VaultUnreadable,
                                   "The restore did not finish. Your previous workspace is ready.");
  app->lock_events.clear();
  auto failed = app->workspace->restore_workspace(cutover([&](const vault::VaultOwner& bound) {
    authority = app->workspace->restore_authority(bound);
    EXPECT_TRUE(authority());
    EXPECT_FALSE(app->workspace->restore_authority(*vault::VaultOwner::create(owner.issuer(), "someone-else"))());
    return std::expected<void, Failure>(std::unexpected(Failure{rolled_back, true}));
  }));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), rolled_back);
  EXPECT_EQ(app->services->calls, (std::vector<std::string>{"drain", "resume"}));
  EXPECT_TRUE(app->vault->ready());
  EXPECT_EQ(events_at_cut_over, std::vector<bool>{true});
  EXPECT_EQ(app->lock_events, (std::vector<bool>{true, false}));

  // A cut-over that neither finished nor rolled back leaves the workspace locked, for the unlock's
  // restore stage to settle.
  app->services->calls.clear();
  const WorkspaceError unsafe(
      WorkspaceErrorCode::VaultUnreadable,
      "Restore could not finish safely. Reopen Talvorin to recover the saved workspace copies.");
  auto unfinished =
      app->workspace->restore_workspace(cutover([&](const vault::VaultOwner&) -> std::expected<void, Failure> {
        return std::unexpected(Failure{unsafe, false});
      }));
  ASSERT_FALSE(unfinished.has_value());
  EXPECT_EQ(unfinished.error(), unsafe);
  EXPECT_EQ(app->services->calls, (std::vector<std::string>{"drain"}));
  EXPECT_FALSE(app->vault->ready());
  AccountLockLifecycle lifecycle(owner, app->workspace);
  EXPECT_TRUE(lifecycle.is_locked());
  ASSERT_TRUE(lifecycle.unlock(unix_now_ms(), std::nullopt, true).has_value());

  app->services->calls.clear();
  ASSERT_TRUE(app->workspace->restore_workspace(cutover(finishes)).has_value());
  EXPECT_TRUE(ran);
  EXPECT_EQ(app->services->calls, (std::vector<std::string>{"drain", "cancel_sessions", "resume"}));
  // Each restore that stopped the work knew a restore was running at its drain (so a recording
  // start it stops says so), and every restore, the refused one too, told its end.
  EXPECT_EQ(app->services->drained_while_restoring, (std::vector<bool>{true, true, true}));
  EXPECT_FALSE(app->services->restoring);
  EXPECT_EQ(app->services->restore_ended, 4);
  EXPECT_TRUE(app->vault->ready());
  EXPECT_TRUE(authority());
  ASSERT_TRUE(app->workspace->sign_out().has_value());
  EXPECT_FALSE(authority());
}

// The page sends its first reads as soon as a bootstrap is under way (a page loaded again runs
// its own bootstrap beside the one that opened the workspace): while a reply is built from the
// opening, their share of the access is granted, not refused as a locked workspace.
TEST_F(AccountWorkspaceTest, CommandsKeepTheirAccessWhileAnOpeningIsReplied) {
  auto app = start();
  ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
  for (const char* opening_kind : {"the staged unlock", "the workspace already open"}) {
    SCOPED_TRACE(opening_kind);
    auto opening = app->workspace->open_workspace();
    ASSERT_TRUE(opening.has_value()) << opening.error();
    auto read = app->vault->try_access();
    EXPECT_TRUE(read.has_value()) << read.error();
  }
  EXPECT_EQ(app->lock_events, std::vector<bool>{false});
}

// The exit path: the refresh after the bootstrap is still waiting on the provider when the
// application ends. Closing ends its request and returns only once no thread of the workspace
// runs, so the process's exit never tears the TLS library down under it.
TEST_F(AccountWorkspaceTest, ClosingEndsTheRefreshStillWaitingOnTheProviderAndWaitsForIt) {
  SilentIssuer silent;
  auto config = *account::AccountConfig::parse(silent.issuer(), "talvorin-desktop");
  auto store = *account::KeychainAccountStore::create(keychain, config, silent.issuer(), kBundle);
  auto stored = account::StoredSession::create(silent.issuer(), "alex-subject", kAlex, "Alex Morgan",
                                               core::secret::SecretString::copy_of("refresh-token"));
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(store->save(*stored).has_value());
  auto manager = *account::AccountManager::create(
      config, provider().ca_pem(), store, std::make_shared<ScriptedBrowser>(provider(), kAlex, "alex-password"));
  WorkspaceParts parts;
  parts.account = manager;
  parts.vault = std::make_shared<vault::Vault>(folder.path() / "vault",
                                               vault::KeychainKeyProvider::for_application(keychain, kBundle));
  parts.services = std::make_shared<FakeServices>();
  parts.seal = std::make_shared<account_seal::SignOutSeal>(folder.path() / "account-state");
  parts.security = std::make_shared<NativeWorkspaceSecurityFactory>(keychain, kBundle);
  auto workspace = AccountWorkspace::create(std::move(parts));

  ASSERT_TRUE(workspace->claim_bootstrap_refresh());
  workspace->refresh_after_bootstrap();
  ASSERT_TRUE(silent.connected(std::chrono::seconds(30)));
  workspace->close();
  // The refresh's thread held the workspace: it has ended and let go of it.
  EXPECT_EQ(workspace.use_count(), 1);
  EXPECT_EQ(manager.use_count(), 2);  // this test's and the workspace's
  // Nothing starts once closed, and the stored session was left as it was.
  EXPECT_EQ(workspace->sign_out().error(), WorkspaceError::internal(std::string(kStoppedUnexpectedly)));
  EXPECT_EQ((**manager->load()).refresh_token.view(), "refresh-token");
}

// The newest activity-log rows after `after`, oldest first, and the newest sequence.
std::pair<std::vector<domain::audit::AuditEventKind>, std::uint64_t> events_after(App& app, std::uint64_t after) {
  auto anchors = app.vault->audit_anchor_store();
  EXPECT_TRUE(anchors.has_value());
  if (!anchors) return {};
  auto page = vault::audit::activity_log::activity_log_page(*app.vault, **anchors, std::nullopt, 0);
  EXPECT_TRUE(page.has_value()) << page.error();
  if (!page || page->rows.empty()) return {};
  std::vector<domain::audit::AuditEventKind> events;
  for (const auto& row : page->rows) {
    if (row.sequence > after) events.insert(events.begin(), row.event);
  }
  return {events, page->rows.front().sequence};
}

bool has_client(App& app, const std::string& name) {
  auto listed = vault::clients::list_clients(*app.vault);
  EXPECT_TRUE(listed.has_value());
  return listed && std::ranges::any_of(listed->clients, [&](const auto& client) { return client.name == name; });
}

// A process killed at each moment of an anchored commit (a client created in a child process
// that dies there): the next start opens the workspace for its owner, with the app lock off
// through the owner's sign-in and with a PIN set through the PIN. A commit that had not reached
// the database is closed with `audit_recovered`; one that had is kept as it is.
TEST_F(AccountWorkspaceTest, AProcessKilledInsideAnAnchoredCommitNeverLocksTheOwnerOut) {
  using domain::audit::AuditEventKind;
  keychain->inner = std::make_shared<vault::testing::FileKeychain>(folder.path() / "keyring");
  const fs::path data = folder.path() / "data";
  std::optional<vault::VaultOwner> owner;
  std::uint64_t head = 0;
  {
    auto app = start_with_app_lock();
    ASSERT_TRUE(app->workspace->start_sign_in(SignInIntent::SignIn).has_value());
    auto opening = app->workspace->open_workspace();
    ASSERT_TRUE(opening.has_value()) << opening.error();
    opening->access.reset();
    owner = **app->workspace->signed_in_owner();
    head = events_after(*app, 0).second;
  }
  struct Window {
    const char* name;
    int call;  // 1: the pending anchor, 2: the committed anchor
    bool after;
    bool landed;
  };
  const Window windows[] = {
      {"before the pending anchor", 1, false, false},
      {"after the pending anchor, before the database commit", 1, true, false},
      {"after the database commit, before the committed anchor", 2, false, true},
      {"after the committed anchor", 2, true, true},
  };
  constexpr std::string_view kPin = "24681357";
  int made = 0;
  for (const bool with_pin : {false, true}) {
    if (with_pin) {
      auto app = start_with_app_lock();
      auto opening = app->workspace->open_workspace();
      ASSERT_TRUE(opening.has_value()) << opening.error();
      opening->access.reset();
      app_lock::SetAppLockRequest request;
      request.method = domain::app_lock::AppLockMethod::Pin;
      request.new_secret = core::secret::SecretString::copy_of(kPin);
      ASSERT_TRUE(app->locks->installed()->set_app_lock(std::move(request)).has_value());
      head = events_after(*app, 0).second;
    }
    for (const Window& window : windows) {
      SCOPED_TRACE(std::string(with_pin ? "PIN, " : "no app lock, ") + window.name);
      const std::string name = "Robin " + std::to_string(++made);
      // A process of its own, started afresh: a fork of this multithreaded one could inherit a lock
      // another thread held at the fork (the provider serves connections all along).
      ::talvorin::platform::process::SpawnOptions options;
      options.program = fs::read_symlink("/proc/self/exe");
      options.args = {"--gtest_filter=AccountWorkspaceChild.DiesInsideAnAnchoredCommit"};
      options.environment = {{"TALVORIN_DYING_CHILD_DATA", data.string()},
                             {"TALVORIN_DYING_CHILD_KEYRING", (folder.path() / "keyring").string()},
                             {"TALVORIN_DYING_CHILD_ISSUER", owner->issuer()},
                             {"TALVORIN_DYING_CHILD_SUBJECT", owner->subject()},
                             {"TALVORIN_DYING_CHILD_CALL", std::to_string(window.call)},
                             {"TALVORIN_DYING_CHILD_AFTER", window.after ? "1" : "0"},
                             {"TALVORIN_DYING_CHILD_NAME", name}};
      options.stderr_to_null = false;
      auto child = ::talvorin::platform::process::ChildProcess::spawn(options);
      ASSERT_TRUE(child) << child.error();
      child->close_stdin();
      const auto status = child->wait();
      ASSERT_TRUE(status.exited) << "signal " << status.signal;
      ASSERT_EQ(status.code, vault::testing::DyingAnchorStore::kDied);

      auto app = start_with_app_lock();
      auto opening = app->workspace->open_workspace();
      if (with_pin) {
        ASSERT_FALSE(opening.has_value());
        EXPECT_EQ(opening.error(), WorkspaceError::vault_locked(std::string(kUnlockRequired)));
        auto unlocked = app->locks->installed()->unlock_with_secret(core::secret::SecretString::copy_of(kPin));
        ASSERT_TRUE(unlocked.has_value()) << static_cast<int>(unlocked.error().kind);
        opening = app->workspace->open_workspace();
      }
      ASSERT_TRUE(opening.has_value()) << opening.error();
      EXPECT_EQ(opening->snapshot.status.state, vault::VaultStateKind::Ready);
      opening->access.reset();
      EXPECT_EQ(has_client(*app, name), window.landed);
      const auto [events, newest] = events_after(*app, head);
      const auto count = [&](AuditEventKind kind) { return std::ranges::count(events, kind); };
      EXPECT_EQ(count(AuditEventKind::ClientCreated), window.landed ? 1 : 0);
      EXPECT_EQ(count(AuditEventKind::AuditRecovered), window.call == 1 && window.after ? 1 : 0);
      // Only a real unlock is an activity: an opening without an app lock records none.
      EXPECT_EQ(count(AuditEventKind::Unlocked), with_pin ? 1 : 0);
      head = newest;
    }
  }
}

// The dying side of the crash-window test, in a process of its own: opens the workspace and dies
// inside the anchored commit of one new client.
TEST(AccountWorkspaceChild, DiesInsideAnAnchoredCommit) {
  const auto env = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  };
  if (env("TALVORIN_DYING_CHILD_DATA").empty()) GTEST_SKIP() << "run by the crash-window test";
  auto keychain = std::make_shared<SwitchableKeychain>();
  keychain->inner = std::make_shared<vault::testing::FileKeychain>(env("TALVORIN_DYING_CHILD_KEYRING"));
  auto owner = vault::VaultOwner::create(env("TALVORIN_DYING_CHILD_ISSUER"), env("TALVORIN_DYING_CHILD_SUBJECT"));
  if (!owner) _exit(1);
  vault::Vault dying_vault(fs::path(env("TALVORIN_DYING_CHILD_DATA")) / "vault",
                           vault::KeychainKeyProvider::for_application(keychain, kBundle));
  auto identity = vault::SecurityIdentity::for_owner(kBundle, *owner);
  if (!identity) _exit(1);
  auto anchors = std::make_shared<vault::audit::KeychainAuditAnchorStore>(keychain, *identity);
  auto dying = std::make_shared<vault::testing::DyingAnchorStore>(anchors, std::stoi(env("TALVORIN_DYING_CHILD_CALL")),
                                                                  env("TALVORIN_DYING_CHILD_AFTER") == "1");
  if (!dying_vault.install_audit_store(*owner, dying)) _exit(1);
  auto opened = vault::opening::open_snapshot(dying_vault, *owner, false, false, std::nullopt);
  if (!opened || opened->status.state != vault::VaultStateKind::Ready) _exit(1);
  domain::client::CreateClientInput input;
  input.fields.name = env("TALVORIN_DYING_CHILD_NAME");
  (void)vault::clients::create_client(dying_vault, input);
  _exit(2);
}

}  // namespace
}  // namespace talvorin::security::account_workspace
