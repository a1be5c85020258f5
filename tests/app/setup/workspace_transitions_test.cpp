// Every way the workspace closes, through the application's own services: the real setup (its
// account workspace, app lock, recording service, job table and encrypted vault) over a scripted
// capture worker, the development identity provider and the keyring stand-in. Each transition
// runs plain, with each of its steps failing in turn, with a drain step that cannot stop its
// service (on the open workspace, and on a locked one where the row cleans up after it), with a
// recording under way and with a recording start racing it; each with the app lock off and with
// a PIN. After every case the workspace is open or at a screen that opens it (the
// lock's own unlock, or the sign-in card), every client and recording it acknowledged is there,
// the activity log holds a `locked` entry for a lock and none for the other transitions, a
// completed sign-out's `signed_out` reaches the log at the next opening, and once the workspace is
// closed no capture worker runs and a signed-out account's job table is empty.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/setup/setup_hook.hpp"
#include "app/shell/run_events.hpp"
#include "domain/client/client_inputs.hpp"
#include "domain/errors/recording_error.hpp"
#include "domain/errors/restore_error.hpp"
#include "fakes/recording_app.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "platform/keychain/keychain_memory.hpp"
#include "security/account/account_store.hpp"
#include "security/account_workspace/account_workspace.hpp"
#include "security/app_lock/app_lock_services.hpp"
#include "services/recording/recording_service.hpp"
#include "support/dev_provider.hpp"
#include "support/temp_folder.hpp"
#include "tests/ondevice/capture/capture_script.hpp"
#include "tests/ondevice/capture/capture_support.hpp"
#include "vault/app_lock/keychain_credential_store.hpp"
#include "vault/audit/activity_log.hpp"
#include "vault/clients/clients.hpp"
#include "vault/security_identity.hpp"
#include "vault/sessions/sessions.hpp"
#include "workflow/jobs/job_manager.hpp"

namespace talvorin::app::setup {
namespace {

namespace fs = std::filesystem;
namespace aw = security::account_workspace;
using aw::Step;
using aw::Transition;
using domain::audit::AuditEventKind;
using domain::recording::RecordingPhase;
using ondevice::capture::testing::aac;
using ondevice::capture::testing::FakeWorker;
using ondevice::capture::testing::frame;
using ondevice::capture::testing::json;
using ondevice::capture::testing::started;
using security::account::AccountStatus;
using security::account::SignInIntent;

constexpr const char* kBundle = "app.talvorin.transitions";
constexpr std::string_view kPin = "24681357";
constexpr auto kPatience = std::chrono::seconds(60);

test_support::DevProvider& provider() {
  static test_support::DevProvider instance;
  return instance;
}

std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits for a state another thread changes, polling with a deadline.
bool eventually(const std::function<bool()>& state) { return ondevice::capture::testing::wait_until(state, kPatience); }

// The capture worker's answers: the microphone allowed (or its answer held back, so that a start
// waits there), a started capture that delivers a little 16 kHz audio and one checkpoint of AAC, a
// stop and a pause.
json answers(bool hold_microphone) {
  json startup = json::array({started(), ondevice::capture::testing::pcm()});
  for (const auto& f : aac(700, 716'800)) startup.push_back(f);
  return json{
      {"microphoneAccessStatus",
       hold_microphone ? json::array({json{{"hang", true}}})
                       : json::array({frame("$ID", "microphoneAccessStatus", {{"status", "authorized"}})})},
      {"startCapture", startup},
      {"stopCapture", json::array({frame("$ID", "captureStopped", {{"recordedSamples", 716'800}})})},
      {"pauseCapture", json::array({frame("$ID", "capturePaused")})},
  };
}

enum class Variant { Plain, StepFails, DrainStepFails, LockedDrainStepFails, RecordingActive, RecordingRaces };

struct Case {
  Variant variant = Variant::Plain;
  std::optional<Step> step;
  bool pin = false;

  std::string name() const {
    std::string text = pin ? "PIN, " : "no app lock, ";
    switch (variant) {
      case Variant::Plain:
        return text + "plain";
      case Variant::StepFails:
        return text + "step " + std::string(aw::log_name(*step).view()) + " fails";
      case Variant::DrainStepFails:
        return text + "the drain cannot stop dictation";
      case Variant::LockedDrainStepFails:
        return text + "locked, and the drain cannot stop dictation";
      case Variant::RecordingActive:
        return text + "a recording under way";
      case Variant::RecordingRaces:
        return text + "a recording start racing";
    }
    return text;
  }
};

// One run of the application in a folder of its own: the real setup and the handles a page's
// commands reach.
class Desk {
 public:
  explicit Desk(const fs::path& root) : root_(root) {
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("TALVORIN_OIDC_ISSUER", provider().issuer().c_str(), 1);
    ::setenv("TALVORIN_OIDC_CA_FILE", provider().ca_file().c_str(), 1);
    ::setenv("TALVORIN_TEST_FAILURE_FILE", (root / "fail-at").c_str(), 1);
    const fs::path browser = root / "browser";
    std::ofstream(browser)
        << "#!/bin/sh\nexec node \""
        << (fs::path(std::getenv("TALVORIN_SOURCE_DIR")) / "tests" / "e2e" / "idp_browser.mjs").string() << "\" --ca \""
        << provider().ca_file() << "\" --user alex@example.test --password alex-password \"$1\"\n";
    ::chmod(browser.c_str(), 0700);
    ::setenv("TALVORIN_TEST_BROWSER", browser.c_str(), 1);
    capture_.answer_by_type(answers(false));

    SetupOptions options;
    options.bundle_identifier = kBundle;
    options.app_version = "0.1.4";
    options.keychain = keychain;
    options.locate_worker = capture_.lookup();
    options.window_hooks.main_window_exists = [] { return true; };
    auto outcome = setup_app(app_, std::move(options));
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().message());
    auto& state = app_->state();
    workspace = state.try_get<aw::AccountWorkspace>();
    vault = state.try_get<vault::Vault>();
    recording = state.try_get<services::recording::RecordingService>();
    locks = state.try_get<security::app_lock::AppLockServices>();
    jobs = state.try_get<workflow::jobs::JobManager>();
  }
  ~Desk() {
    fail_nothing();
    desktop::api::RunEvent exit{desktop::api::RunEventKind::Exit};
    shell::on_run_event(*app_, exit);
  }

  // ---- The page's roads ----

  bool sign_in() {
    auto status = workspace->start_sign_in(SignInIntent::SignIn);
    EXPECT_TRUE(status.has_value()) << (status ? "" : status.error().message());
    if (!status) return false;
    if (!owner) owner = **workspace->signed_in_owner();
    return true;
  }

  // Opens the workspace as its screen does: open already, or the lock's own unlock (the PIN; with
  // the lock off the opening opens it itself), or the sign-in card (after a sign-out, finished or
  // left to finish, and after the opening signed out an account that does not own the workspace).
  // A vault that a background write holds for a moment refuses to lock with "busy": the page asks
  // again. False when none of them opens it.
  bool reopen() {
    if (!eventually([&] { return !workspace->transition_busy() && !workspace->deferred_sign_out_pending(); }))
      return false;
    std::optional<WorkspaceError> last;
    const bool opened = eventually([&] {
      auto status = workspace->status();
      if (!status || status->kind != AccountStatus::Kind::SignedIn) {
        if (!sign_in()) return true;
      }
      auto opening = workspace->open_workspace();
      if (!opening && pin_ && opening.error().code() == WorkspaceErrorCode::VaultLocked) {
        auto service = locks->installed();
        if (!service) return false;
        if (auto unlocked = service->unlock_with_secret(core::secret::SecretString::copy_of(kPin)); !unlocked) {
          last = WorkspaceError::internal("the lock's own unlock refused");
          return true;
        }
        opening = workspace->open_workspace();
      }
      if (opening) return true;
      last = opening.error();
      const auto code = opening.error().code();
      return code != WorkspaceErrorCode::Conflict && code != WorkspaceErrorCode::AccountRequired &&
             code != WorkspaceErrorCode::AccountMismatch;
    });
    EXPECT_TRUE(opened && vault->ready()) << (last ? last->message() : "");
    return opened && vault->ready();
  }

  void set_pin() {
    const auto identity = *vault::SecurityIdentity::for_owner(kBundle, *owner);
    vault::app_lock::KeychainCredentialStore store(keychain, identity);
    auto credential = store.load();
    ASSERT_TRUE(credential.has_value());
    auto verifier = domain::app_lock::SecretVerifier::create(domain::app_lock::AppLockMethod::Pin,
                                                             core::secret::SecretString::copy_of(kPin));
    ASSERT_TRUE(verifier.has_value());
    ASSERT_TRUE(credential
                    ->replace_verifier(domain::app_lock::AppLockMethod::Pin, std::move(*verifier), false,
                                       domain::app_lock::IdleMinutes::Sixty)
                    .has_value());
    ASSERT_TRUE(store.save(*credential).has_value());
    pin_ = true;
  }
  bool pin() const { return pin_; }

  // A client saved and acknowledged; every case checks it is still there.
  void add_client() {
    domain::client::CreateClientInput input;
    input.fields.name = "Client " + std::to_string(clients_.size() + 1);
    auto made = vault::clients::create_client(*vault, input);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    clients_.push_back(input.fields.name);
    client_id_ = made->id;
  }
  void expect_clients_kept() {
    auto listed = vault::clients::list_clients(*vault);
    ASSERT_TRUE(listed.has_value());
    for (const auto& name : clients_) {
      EXPECT_TRUE(std::ranges::any_of(listed->clients, [&](const auto& c) { return c.name == name; })) << name;
    }
  }

  domain::recording::ValidatedStartRecording start_input() const {
    namespace dc = domain::consent;
    domain::recording::ValidatedStartRecording input;
    input.client_id = client_id_;
    input.date = "2026-12-16";
    input.device_id = "mic";
    for (auto participant : {dc::ConsentParticipant::therapist(), dc::ConsentParticipant::client(client_id_)}) {
      input.consents.push_back({participant, dc::ConsentScope::Recording, dc::ConsentDecision::Granted});
    }
    return input;
  }
  // A recording under way with one checkpoint of its audio saved.
  std::string record() {
    auto session = recording->start(start_input());
    EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().message());
    if (!session) return {};
    EXPECT_TRUE(eventually([&] { return recording->snapshot().saved_at.has_value(); }));
    return session->id;
  }
  // The recording's audio is kept: finished if it still runs, kept if it was interrupted.
  void expect_recording_kept(const std::string& session_id) {
    if (recording->is_active()) {
      auto finished = recording->finish(false);
      ASSERT_TRUE(finished.has_value()) << finished.error().message();
    }
    auto session = vault::sessions::get_session(*vault, session_id);
    ASSERT_TRUE(session.has_value()) << session.error().message();
    if (session->status == domain::session::SessionStatusLabel::RecordingInterrupted) {
      auto kept = recording->keep(session_id);
      ASSERT_TRUE(kept.has_value()) << kept.error().message();
      session = vault::sessions::get_session(*vault, session_id);
    }
    EXPECT_EQ(session->status, domain::session::SessionStatusLabel::AudioReady);
    EXPECT_GT(session->duration_seconds, 0u);
  }
  void hold_microphone(bool hold) { capture_.answer_by_type(answers(hold)); }
  std::size_t capture_requests(const std::string& type) const {
    std::size_t n = 0;
    for (const auto& request : capture_.requests())
      if (request.value("type", std::string()) == type) ++n;
    return n;
  }

  // The activity-log entries of `kind` after the sequence `head`, and the newest sequence.
  std::pair<std::size_t, std::uint64_t> entries_after(std::uint64_t head, AuditEventKind kind) {
    auto anchors = vault->audit_anchor_store();
    EXPECT_TRUE(anchors.has_value());
    if (!anchors) return {0, head};
    auto page = vault::audit::activity_log::activity_log_page(*vault, **anchors, std::nullopt, 0);
    EXPECT_TRUE(page.has_value());
    if (!page || page->rows.empty()) return {0, head};
    std::size_t n = 0;
    for (const auto& row : page->rows)
      if (row.sequence > head && row.event == kind) ++n;
    return {n, page->rows.front().sequence};
  }

  void fail_at(const std::vector<std::string>& steps) {
    std::ofstream out(root_ / "fail-at");
    for (const auto& step : steps) out << step << '\n';
  }
  void fail_nothing() { fs::remove(root_ / "fail-at"); }

  std::shared_ptr<aw::AccountWorkspace> workspace;
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<services::recording::RecordingService> recording;
  std::shared_ptr<security::app_lock::AppLockServices> locks;
  std::shared_ptr<workflow::jobs::JobManager> jobs;
  std::optional<vault::VaultOwner> owner;
  std::shared_ptr<platform::keychain::MemoryKeychain> keychain = std::make_shared<platform::keychain::MemoryKeychain>();

 private:
  fs::path root_;
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  FakeWorker capture_{json::array(), "transitions"};
  std::vector<std::string> clients_;
  std::string client_id_;
  bool pin_ = false;
};

std::string failure_name(Transition transition, Step step) {
  return std::string(aw::log_name(transition).view()) + "." + std::string(aw::log_name(step).view());
}

class WorkspaceTransitionsTest : public ::testing::TestWithParam<Transition> {
 protected:
  void SetUp() override { provider().reset(); }
  test_support::TempFolder folder;
};

// A sign-out that the release of its job table left unfinished: the seal stays, and the next
// opening or sign-in finishes it.
void leave_sign_out_unfinished(Desk& desk) {
  desk.fail_at({"release.release_jobs"});
  auto refused = desk.workspace->sign_out();
  desk.fail_nothing();
  ASSERT_FALSE(refused.has_value());
  ASSERT_EQ(refused.error().code(), WorkspaceErrorCode::VaultLocked);
}

// Another account's session in the keyring while the workspace is bound to its owner.
void put_another_account_in_the_keyring(Desk& desk) {
  auto config = *security::account::AccountConfig::parse(provider().issuer(), "talvorin-desktop");
  auto store = *security::account::KeychainAccountStore::create(desk.keychain, config, provider().issuer(), kBundle);
  auto stored = **store->load();
  stored.sub = "someone-else";
  ASSERT_TRUE(store->save(stored).has_value());
}

// Runs the transition of the test's row as the application reaches it; what it answered, when the
// road answers at all (a deferred sign-out and a vault failure answer no one).
std::optional<Status> perform(Desk& desk, Transition transition) {
  using K = security::app_lock::LockServiceError::Kind;
  switch (transition) {
    case Transition::Lock: {
      auto locked =
          desk.pin() ? desk.locks->installed()->lock_now() : desk.workspace->security_lock(*desk.owner, unix_now_ms());
      if (locked) return Status{};
      if (locked.error().kind == K::RecordingRunning) return std::unexpected(WorkspaceError::conflict("recording"));
      return std::unexpected(WorkspaceError::internal("unavailable"));
    }
    case Transition::VaultFailure: {
      domain::client::CreateClientInput input;
      input.fields.name = "Not acknowledged";
      desk.fail_at({"audit_anchor"});
      auto refused = vault::clients::create_client(*desk.vault, input);
      EXPECT_FALSE(refused.has_value());
      EXPECT_TRUE(eventually([&] { return !desk.workspace->transition_busy(); }));
      return std::nullopt;
    }
    case Transition::SignOut: {
      auto out = desk.workspace->sign_out();
      if (out) return Status{};
      return std::unexpected(out.error());
    }
    case Transition::DeferredSignOut: {
      // The provider rejects the grant at a refresh; the next token asked for (the feedback's) finds
      // it rejected and defers the sign-out before it answers.
      provider().fault(R"({"refresh":"reject"})");
      auto refreshed = desk.workspace->account()->refresh_at_startup();
      EXPECT_TRUE(refreshed.has_value() && refreshed->kind == security::account::RefreshOutcome::Kind::Revoked);
      EXPECT_FALSE(desk.workspace->feedback_access_token(*desk.owner).has_value());
      return std::nullopt;
    }
    case Transition::RestoreAdmission: {
      aw::RestoreCutover cutover;
      cutover.commit = [](const vault::VaultOwner&, const aw::SecurityMaterial&, vault::VaultKey,
                          const domain::audit::AuditHead&) -> std::expected<void, aw::RestoreCutover::Failure> {
        return {};
      };
      return desk.workspace->restore_workspace(std::move(cutover));
    }
    case Transition::OpeningSignOut:
    case Transition::OpeningMismatch: {
      auto opened = desk.workspace->open_workspace();
      if (opened) return Status{};
      return std::unexpected(opened.error());
    }
    case Transition::SignInSignOut: {
      auto signed_in = desk.workspace->start_sign_in(SignInIntent::SignIn);
      if (signed_in) return Status{};
      return std::unexpected(signed_in.error());
    }
  }
  return std::nullopt;
}

// The cases of a row: plain, each step failing, the drain unable to stop a service, a recording
// under way and a start racing, where the row's road can meet them.
std::vector<Case> cases_of(Transition transition, bool pin) {
  std::vector<Case> cases{{Variant::Plain, std::nullopt, pin}};
  bool drains = false;
  bool cleans_up_if_closed = false;
  std::vector<Step> seen;
  for (const aw::StepRule& rule : aw::row_of(transition).steps) {
    cleans_up_if_closed = cleans_up_if_closed || rule.on_failure == aw::OnFailure::CleanupIfClosed;
    if (std::ranges::find(seen, rule.step) != seen.end()) continue;
    seen.push_back(rule.step);
    drains = drains || rule.step == Step::Drain;
    cases.push_back({Variant::StepFails, rule.step, pin});
  }
  if (drains) cases.push_back({Variant::DrainStepFails, std::nullopt, pin});
  // A sign-out left unfinished has locked the vault: no recording can be under way or start, and
  // its drain fails on a closed vault already.
  const bool vault_open = transition != Transition::OpeningSignOut && transition != Transition::SignInSignOut;
  // A drain that fails on a vault already closed schedules the vault-failure cleanup.
  if (cleans_up_if_closed && vault_open) cases.push_back({Variant::LockedDrainStepFails, std::nullopt, pin});
  if (vault_open) {
    cases.push_back({Variant::RecordingActive, std::nullopt, pin});
    cases.push_back({Variant::RecordingRaces, std::nullopt, pin});
  }
  return cases;
}

void run_case(Desk& desk, Transition transition, const Case& c) {
  SCOPED_TRACE(c.name());
  ASSERT_TRUE(desk.reopen());
  desk.add_client();
  std::uint64_t head = desk.entries_after(0, AuditEventKind::Locked).second;

  // What the road needs before it can be taken.
  if (transition == Transition::OpeningSignOut || transition == Transition::SignInSignOut)
    leave_sign_out_unfinished(desk);
  if (transition == Transition::OpeningMismatch) put_another_account_in_the_keyring(desk);

  std::string session_id;
  std::future<Result<domain::session::SessionRecord>> racing;
  if (c.variant == Variant::RecordingActive) session_id = desk.record();
  if (c.variant == Variant::RecordingRaces) {
    desk.hold_microphone(true);
    const auto asked = desk.capture_requests("microphoneAccessStatus");
    racing = std::async(std::launch::async, [&] { return desk.recording->start(desk.start_input()); });
    ASSERT_TRUE(eventually([&] { return desk.capture_requests("microphoneAccessStatus") > asked; }));
  }
  if (c.variant == Variant::LockedDrainStepFails) {
    ASSERT_TRUE(perform(desk, Transition::Lock)->has_value());
    ASSERT_FALSE(desk.vault->ready());
  }
  if (c.variant == Variant::StepFails) desk.fail_at({failure_name(transition, *c.step)});
  if (c.variant == Variant::DrainStepFails || c.variant == Variant::LockedDrainStepFails)
    desk.fail_at({"drain.drain_dictation"});
  const bool was_open = desk.vault->ready();
  const auto answer = perform(desk, transition);
  if (transition != Transition::VaultFailure) desk.fail_nothing();

  if (transition == Transition::DeferredSignOut) {
    if (c.variant == Variant::RecordingActive) {
      // The recording holds the sign-out back; its end lets it go on, so the recording is read
      // once the workspace is open again: the sign-out may lock the vault as soon as it ends.
      EXPECT_EQ(desk.workspace->status()->kind, AccountStatus::Kind::SignedIn);
      EXPECT_TRUE(desk.vault->ready());
      auto finished = desk.recording->finish(false);
      ASSERT_TRUE(finished.has_value()) << finished.error().message();
    }
    EXPECT_TRUE(eventually([&] { return !desk.workspace->deferred_sign_out_pending(); }));
    provider().reset();
  }
  if (transition == Transition::VaultFailure) desk.fail_nothing();

  // A recording under way refuses every road that would close the workspace under it, but the
  // vault failure, which stops it where its saved audio ends.
  if (c.variant == Variant::RecordingActive && transition != Transition::VaultFailure &&
      transition != Transition::DeferredSignOut) {
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value()) << "a recording under way refuses the transition";
    EXPECT_TRUE(desk.vault->ready());
    EXPECT_TRUE(desk.recording->is_active());
  }
  if (c.variant == Variant::RecordingActive && transition == Transition::VaultFailure) {
    EXPECT_FALSE(desk.recording->is_active());
    EXPECT_FALSE(desk.recording->capture()->child_pid().has_value());
  }
  if (c.variant == Variant::RecordingRaces) {
    if (racing.wait_for(std::chrono::seconds(0)) != std::future_status::ready) desk.recording->cancel_pending_start();
    auto start = racing.get();
    // The lock came first: the clinician is told so and what to do, not that they cancelled; a
    // restore says it is the restore.
    if (!start) {
      EXPECT_EQ(start.error(), domain::to_workspace_error(transition == Transition::RestoreAdmission
                                                              ? domain::RecordingError::RestoreRunning
                                                              : domain::RecordingError::LockedBeforeStart));
    } else {
      session_id = start->id;
    }
    desk.hold_microphone(false);
  }

  // Closed for good: nothing it released runs on.
  const bool closed = !desk.vault->ready() && desk.vault->is_cryptographically_closed();
  if (closed && c.variant != Variant::DrainStepFails && c.variant != Variant::LockedDrainStepFails &&
      c.step != Step::Drain) {
    EXPECT_FALSE(desk.recording->capture()->child_pid().has_value());
  }
  ASSERT_TRUE(eventually([&] { return !desk.workspace->transition_busy(); }));
  const auto status = desk.workspace->status();
  const bool signed_out = status && status->kind == AccountStatus::Kind::SignedOut;
  // The owner still signed in: the lock screen has an app lock to open the workspace with.
  const auto signed_in = desk.workspace->signed_in_owner();
  if (status && status->kind == AccountStatus::Kind::SignedIn && signed_in && *signed_in &&
      **signed_in == *desk.owner) {
    EXPECT_NE(desk.locks->installed(), nullptr);
  }
  if (signed_out && closed) {
    EXPECT_TRUE(desk.jobs->list().empty());
    EXPECT_EQ(desk.locks->installed(), nullptr);
  }
  const bool locked_here =
      (transition == Transition::Lock && was_open && closed) || c.variant == Variant::LockedDrainStepFails;
  // A recording that refused the transition goes on until the clinician finishes it.
  if (desk.recording->is_active()) {
    auto finished = desk.recording->finish(false);
    ASSERT_TRUE(finished.has_value()) << finished.error().message();
  }

  ASSERT_TRUE(desk.reopen()) << "the workspace is at a screen that opens it";
  desk.expect_clients_kept();
  if (!session_id.empty()) desk.expect_recording_kept(session_id);
  const auto [locked, newest] = desk.entries_after(head, AuditEventKind::Locked);
  EXPECT_EQ(locked, locked_here ? 1u : 0u);
  if (signed_out) {
    EXPECT_GE(desk.entries_after(head, AuditEventKind::SignedOut).first, 1u);
  }
  if (desk.recording->capture()->child_pid()) (void)desk.recording->capture()->release_workspace();
}

TEST_P(WorkspaceTransitionsTest, EveryCaseEndsOpenOrAtAScreenThatOpensIt) {
  const Transition transition = GetParam();
  Desk desk(folder.path());
  ASSERT_TRUE(desk.sign_in());
  for (const bool pin : {false, true}) {
    if (pin) {
      ASSERT_TRUE(desk.reopen());
      desk.set_pin();
    }
    for (const Case& c : cases_of(transition, pin)) {
      run_case(desk, transition, c);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transitions, WorkspaceTransitionsTest,
                         ::testing::Values(Transition::Lock, Transition::VaultFailure, Transition::SignOut,
                                           Transition::DeferredSignOut, Transition::RestoreAdmission,
                                           Transition::OpeningSignOut, Transition::OpeningMismatch,
                                           Transition::SignInSignOut),
                         [](const ::testing::TestParamInfo<Transition>& info) {
                           std::string name(aw::log_name(info.param).view());
                           name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
                           return name;
                         });

}  // namespace
}  // namespace talvorin::app::setup
