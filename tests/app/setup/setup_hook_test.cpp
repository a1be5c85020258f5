#include "app/setup/setup_hook.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>

#include <sys/stat.h>

#include "fakes/recording_app.hpp"
#include "platform/log/stderr_pipe.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "services/microphone/microphone_admission.hpp"
#include "platform/keychain/keychain_memory.hpp"
#include "services/recording/recording_service.hpp"
#include "services/session_consent/session_consent_service.hpp"
#include "app/setup/shutdown_steps.hpp"
#include "app/shortcuts/shortcuts.hpp"
#include "app/shell/run_events.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "ondevice/engine/sidecar_fixture.hpp"
#include "app/startup/recording_probe.hpp"
#include "app/system_info/app_storage.hpp"
#include "vault/vault.hpp"
#include "security/workspace_instance/instance_lease.hpp"

namespace talvorin::app::setup {
namespace {

namespace fs = std::filesystem;
constexpr const char* kIdentifier = "app.talvorin.test";

class SetupHookTest : public ::testing::Test {
 protected:
  fs::path data_home;
  std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
  int trays = 0;
  std::optional<std::chrono::seconds> reveal;

  void SetUp() override {
    char pattern[] = "/tmp/talvorin-setup-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    data_home = pattern;
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(data_home); }

  SetupOptions options() {
    SetupOptions o;
    o.bundle_identifier = kIdentifier;
    o.app_version = "0.1.4";
    o.keychain = std::make_shared<platform::keychain::MemoryKeychain>();
    o.setup_tray = [this]() -> Status {
      ++trays;
      return {};
    };
    o.reveal_after = [this](std::chrono::seconds delay) { reveal = delay; };
    return o;
  }
};

TEST_F(SetupHookTest, BuildsThePrivateFolderTheLeaseAndTheManagedServices) {
  auto outcome = setup_app(app, options());
  ASSERT_TRUE(outcome.has_value()) << outcome.error();

  const fs::path d = data_home / kIdentifier;
  struct stat st {};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(d / security::workspace_instance::kLockFileName));

  auto& state = app->state();
  EXPECT_NE(state.try_get<security::workspace_instance::InstanceLease>(), nullptr);
  auto vault = state.try_get<vault::Vault>();
  ASSERT_NE(vault, nullptr);
  EXPECT_FALSE(vault->ready()) << "the vault stays closed";
  EXPECT_NE(state.try_get<workflow::jobs::JobManager>(), nullptr);
  EXPECT_EQ(state.try_get<system_info::AppStorage>()->data_dir, d);
  EXPECT_EQ(state.try_get<workflow::events::WorkspaceEvents>(), nullptr) << "the publisher is not a command's business";
  EXPECT_NE(state.try_get<services::recording::RecordingService>(), nullptr);
  EXPECT_NE(state.try_get<services::session_consent::SessionConsentService>(), nullptr);
  EXPECT_NE(state.try_get<services::microphone::MicrophoneAdmission>(), nullptr);
  EXPECT_NE(state.try_get<startup::RecordingProbe>(), nullptr);
  EXPECT_NE(state.try_get<ShutdownSteps>(), nullptr);
  auto coordinator = state.try_get<ondevice::engine::ModelCoordinator>();
  ASSERT_NE(coordinator, nullptr);
  EXPECT_EQ(coordinator->state().models_folder(), d / "models");
  EXPECT_EQ(coordinator->sidecar().work_folder(), d / "models");
  EXPECT_EQ(trays, 1);
  EXPECT_EQ(reveal, std::chrono::seconds(20));
}

TEST_F(SetupHookTest, StartsNoWorkerAndAMissingWorkerIsReportedOnlyWhenUsed) {
  auto o = options();
  int lookups = 0;
  o.locate_worker = [&]() -> Result<fs::path> {
    ++lookups;
    return std::unexpected(
        WorkspaceError::model_unavailable("The speech engine is missing from this build of Talvorin."));
  };
  auto outcome = setup_app(app, std::move(o));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(lookups, 0);
  auto coordinator = app->state().try_get<ondevice::engine::ModelCoordinator>();
  EXPECT_FALSE(coordinator->sidecar().worker_pid().has_value());
  EXPECT_EQ(app->state().try_get<startup::RecordingProbe>()->activity(), startup::RecordingActivity::Idle);

  auto guard = coordinator->sidecar().lock_pipes();
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE(coordinator->sidecar().ensure_running(*guard).has_value());
  EXPECT_EQ(lookups, 1);
}

TEST_F(SetupHookTest, ASecondInstanceStopsBeforeTheVault) {
  ASSERT_TRUE(setup_app(app, options()).has_value());
  auto second_app = std::make_shared<testing::RecordingApp>();
  auto second = setup_app(second_app, options());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Talvorin is already running for this workspace.");
  EXPECT_EQ(second_app->state().try_get<vault::Vault>(), nullptr);
  EXPECT_EQ(second_app->state().try_get<workflow::jobs::JobManager>(), nullptr);
}

// The line before the process stops names the failing step in its own sentence when that is one
// of the program's fixed sentences; any other text (it may hold a path) is left out for its code.
TEST(SetupFailureLine, NamesAFixedSentenceAndOnlyTheCodeOfAnyOtherText) {
  const struct {
    WorkspaceError error;
    std::string line;
  } cases[] = {
      {WorkspaceError::conflict("Talvorin is already running for this workspace."),
       "talvorin: error: Failed to setup app: Talvorin is already running for this workspace.\n"},
      {WorkspaceError::internal("The workspace could not be reserved. Try opening Talvorin again."),
       "talvorin: error: Failed to setup app: The workspace could not be reserved. Try opening Talvorin again.\n"},
      {WorkspaceError::vault("Talvorin couldn't secure its local storage."),
       "talvorin: error: Failed to setup app: Talvorin couldn't secure its local storage.\n"},
      {WorkspaceError::internal("Could not locate the application."),
       "talvorin: error: Failed to setup app: Could not locate the application.\n"},
      {WorkspaceError::internal("Account credential store unavailable"),
       "talvorin: error: Failed to setup app: Account credential store unavailable\n"},
      {WorkspaceError::internal("Missing native shortcut key"),
       "talvorin: error: Failed to setup app: Missing native shortcut key\n"},
      {WorkspaceError::internal("the status icon could not be stored: /home/someone/.cache"),
       "talvorin: error: Failed to setup app: code=Internal\n"},
      {WorkspaceError::internal("Account credential store unavailable at /home/someone"),
       "talvorin: error: Failed to setup app: code=Internal\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    platform::log::testing::StderrPipe captured;
    log_setup_failure(c.error);
    EXPECT_EQ(captured.take(), c.line);
  }
}

TEST_F(SetupHookTest, AStatusMenuThatCannotBeBuiltStopsStartUpWithItsSentence) {
  auto o = options();
  o.setup_tray = []() -> Status { return std::unexpected(shortcuts::accelerator("no such action").error()); };
  auto outcome = setup_app(app, std::move(o));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "Missing native shortcut");
  EXPECT_FALSE(reveal.has_value());
  platform::log::testing::StderrPipe captured;
  log_setup_failure(outcome.error());
  EXPECT_EQ(captured.take(), "talvorin: error: Failed to setup app: Missing native shortcut\n");
}

// Only a build without a provider starts without an account manager; any other failure to make
// one stops start-up with the account's own words.
TEST_F(SetupHookTest, AnAccountManagerThatCannotBeMadeStopsStartUpWithItsSentence) {
  const char* before = std::getenv("TALVORIN_OIDC_ISSUER");
  const std::optional<std::string> issuer = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("TALVORIN_OIDC_ISSUER", "https://127.0.0.1:9", 1);
  auto o = options();
  o.keychain = nullptr;
  auto outcome = setup_app(app, std::move(o));
  if (issuer) {
    ::setenv("TALVORIN_OIDC_ISSUER", issuer->c_str(), 1);
  } else {
    ::unsetenv("TALVORIN_OIDC_ISSUER");
  }
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "Account credential store unavailable");
  EXPECT_EQ(trays, 0);
  platform::log::testing::StderrPipe captured;
  log_setup_failure(outcome.error());
  EXPECT_EQ(captured.take(), "talvorin: error: Failed to setup app: Account credential store unavailable\n");
}

TEST_F(SetupHookTest, WithoutAnyDataFolderTheHookFails) {
  ::unsetenv("XDG_DATA_HOME");
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  auto outcome = setup_app(app, options());
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(app->state().try_get<security::workspace_instance::InstanceLease>(), nullptr);
}

TEST_F(SetupHookTest, ThePageReceivesJobAndSettingsEventsInFlushOrder) {
  // The first delivery is held until the test has produced the rest, so the pump's
  // batching is fixed: what arrives while one flush is sending goes out in the next.
  std::latch entered(1), release(1);
  std::atomic<bool> held{false};
  auto o = options();
  o.window_hooks.settings_deliverable = [] { return true; };
  o.window_hooks.main_window_exists = [&] {
    if (!held.exchange(true)) {
      entered.count_down();
      release.wait();
    }
    return true;
  };
  auto outcome = setup_app(app, std::move(o));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  auto jobs = app->state().try_get<workflow::jobs::JobManager>();

  auto job = jobs->create_with_speaker(workflow::jobs::JobKind::transcription("s1"), "Transcription", std::nullopt);
  entered.wait();                                              // the pump is now inside its first delivery
  ASSERT_TRUE(job.running("Transcribing", 10, std::nullopt));  // a stage change: queued list
  ASSERT_TRUE(job.running("Transcribing", 20, std::nullopt));  // progress only: current list
  domain::workspace::WorkspaceSettings settings;
  settings.revision = 2;
  outcome->events->settings_changed(settings);
  release.count_down();

  ASSERT_TRUE(app->wait_for_events(4));
  auto sent = app->events();
  ASSERT_EQ(sent.size(), 4u);
  std::vector<std::string> names;
  for (const auto& e : sent) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"jobs-changed", "settings-changed", "jobs-changed", "jobs-changed"}));
  EXPECT_EQ(sent[0].payload["jobs"][0]["status"], "Queued");
  EXPECT_EQ(sent[1].payload["settings"]["revision"], 2);
  EXPECT_EQ(sent[2].payload["jobs"][0]["progress"], 10) << "the stage snapshot as it was";
  EXPECT_EQ(sent[3].payload["jobs"][0]["progress"], 20) << "then the current list";
  for (const auto& e : sent) EXPECT_EQ(e.window, "main");
}

TEST_F(SetupHookTest, ARecordingChangeReachesThePageWithTheSnapshot) {
  auto o = options();
  o.window_hooks.main_window_exists = [] { return true; };
  auto outcome = setup_app(app, std::move(o));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  auto recording = app->state().try_get<services::recording::RecordingService>();

  // Dropping the recording state after a vault failure resets the snapshot, which is a change.
  ASSERT_TRUE(recording->abort_for_vault_failure().has_value());
  ASSERT_TRUE(app->wait_for_events(1));
  auto sent = app->events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "recording-changed");
  EXPECT_EQ(sent[0].window, "main");
  EXPECT_EQ(sent[0].payload["recording"].dump(), recording->snapshot().to_json().dump()) << "the keys in their order";
  EXPECT_EQ(sent[0].payload["recording"]["phase"], "Idle");
}

TEST_F(SetupHookTest, TheExitStopsARunningEngineWorkerOnceAndEngineWorkForGood) {
  ondevice::engine::testing::StandIn stand_in(
      nlohmann::json{{"version", "0.18.3"}, {"runs", nlohmann::json::array({nlohmann::json::array()})}});
  auto o = options();
  o.locate_worker = [path = stand_in.worker()]() -> Result<fs::path> { return path; };
  auto outcome = setup_app(app, std::move(o));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  auto coordinator = app->state().try_get<ondevice::engine::ModelCoordinator>();
  fs::create_directories(coordinator->sidecar().work_folder());  // as provisioning leaves it
  {
    auto guard = coordinator->sidecar().lock_pipes();
    ASSERT_TRUE(coordinator->sidecar().ensure_running(*guard).has_value());
  }
  const pid_t pid = coordinator->sidecar().worker_pid().value();

  desktop::api::RunEvent exit{desktop::api::RunEventKind::Exit};
  shell::on_run_event(*app, exit);
  EXPECT_TRUE(ondevice::engine::testing::process_gone(pid));
  EXPECT_EQ(stand_in.requests(), (std::vector<std::string>{"0 hello req-1", "0 shutdown req-2"}))
      << "asked to leave, not killed";
  EXPECT_TRUE(coordinator->scheduler().is_closed());
  auto refused = coordinator->acquire_work(ondevice::engine::EngineWork{}, {}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "On-device processing is stopping.");

  // A second exit event runs nothing again: no new worker, no new request.
  shell::on_run_event(*app, exit);
  EXPECT_EQ(stand_in.starts(), 1u);
  EXPECT_EQ(stand_in.requests().size(), 2u);
}

}  // namespace
}  // namespace talvorin::app::setup
