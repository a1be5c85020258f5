/*
 * Drives AppLockService through its public calls and checks returned messages, stored credentials
 * and what reaches its collaborators. Fixture joins the service to an in-memory keyring, a clock
 * moved by hand, a fake workspace lifecycle and a fake account prompt. The credential store is
 * shared by the service and the lifecycle, so a failure batch cleared by one is gone for the
 * other. The tests change the fakes' fields between calls, and the steps within a test build on
 * each other, so their order matters. One test holds a prompt open on a second thread to check
 * busy handling and removal.
 */
#include "security/app_lock/app_lock_service.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "security/app_lock/app_lock_services.hpp"
#include "platform/keychain/keychain_memory.hpp"

namespace talvorin::security::app_lock {
namespace {

using domain::app_lock::AppLockMethod;
using K = LockServiceError::Kind;

constexpr std::uint64_t kStartWall = 1'800'000'000'000;
// Eight digits, a length the service accepts. The other eight-digit values in the tests are well
// formed but wrong, while seven-digit ones fail on their form.
constexpr std::string_view kPin = "24681357";

// Keeps two separate times because the service reads both: advance() moves them together, while a
// test can write wall alone to imitate a jump of the system clock. They are atomic since an
// operation may read them from another thread.
struct ManualClock final : LockClock {
  std::atomic<std::uint64_t> mono{1'000};
  std::atomic<std::uint64_t> wall{kStartWall};
  std::uint64_t monotonic_ms() override { return mono; }
  std::expected<std::uint64_t, ClockUnavailable> unix_ms() override { return wall.load(); }
  // The two additions are separate steps, so a reader on another thread could see one moved and
  // the other not. The tests advance time only between calls.
  void advance(std::uint64_t ms) {
    mono += ms;
    wall += ms;
  }
};

// Like the account workspace, it clears a failure batch it has written to the log.
struct FakeLifecycle final : LockLifecycle {
  // Must be set before a failure batch arrives, because clear_batch() dereferences it. It is the
  // same store the service uses, which makes the clearing visible to the service's next load.
  std::shared_ptr<vault::app_lock::KeychainCredentialStore> store;
  // Guards the fields below during calls from the service. The tests read and write those fields
  // without it, so they may do so only while no service call is running.
  std::mutex mutex;
  bool locked = false;
  bool recording = false;
  bool audit_fails = false;
  int locks = 0;
  int unlocks = 0;
  int settings_changes = 0;
  bool last_lock_off = false;
  // Overwritten by each unlock, also with an empty value when there was nothing to report;
  // flushed, in contrast, keeps the last batch it was given.
  std::optional<domain::app_lock::FailureBatch> last_pending;
  std::optional<domain::app_lock::FailureBatch> flushed;

  bool is_locked() override {
    std::lock_guard lock(mutex);
    return locked;
  }
  bool recording_active() override {
    std::lock_guard lock(mutex);
    return recording;
  }
  // Counts each call, even when already locked, so a count that stays at 1 shows that the service
  // itself skipped the second request.
  LockResult lock(std::int64_t) override {
    std::lock_guard lock(mutex);
    locked = true;
    ++locks;
    return {};
  }
  // Records both arguments for the tests, then clears the batch as if it had been logged.
  // clear_batch() runs with the mutex held and must not take it again, since std::mutex is not
  // recursive.
  LockResult unlock(std::int64_t, const std::optional<domain::app_lock::FailureBatch>& pending,
                    bool lock_off) override {
    std::lock_guard lock(mutex);
    locked = false;
    ++unlocks;
    last_pending = pending;
    last_lock_off = lock_off;
    if (pending) clear_batch();
    return {};
  }
  LockResult flush_pending_failures(std::int64_t, const domain::app_lock::FailureBatch& batch) override {
    std::lock_guard lock(mutex);
    flushed = batch;
    clear_batch();
    return {};
  }
  // Loads the whole credential, empties the pending batch and saves it back, so the method,
  // timeout and attempt counters stay as stored. The record has to be readable at this point.
  void clear_batch() {
    auto credential = store->load();
    credential->pending.reset();
    EXPECT_TRUE(store->save(*credential).has_value());
  }
  // A refusal returns before the count goes up, so settings_changes holds accepted changes only.
  LockResult settings_changed(std::int64_t) override {
    std::lock_guard lock(mutex);
    if (audit_fails) return std::unexpected(LockServiceError{K::Unavailable});
    ++settings_changes;
    return {};
  }
};

// The computer's answer to a prompt; a held prompt waits until the test lets it go.
struct FakeAuthentication final : SystemAuthentication {
  std::mutex mutex;
  std::condition_variable changed;
  // Left at its defaults by these tests, which the service reports as no fingerprint reader and no
  // watch.
  AuthenticationCapabilities available;
  // Empty means the prompt is accepted. A value stays in force for every later prompt until the
  // test resets it.
  std::optional<AuthenticationFailure> answer;
  bool hold = false;
  bool waiting = false;
  int prompts = 0;
  bool last_system = false;

  std::expected<AuthenticationCapabilities, AuthenticationFailure> capabilities() override {
    std::lock_guard lock(mutex);
    return available;
  }
  // Counts the prompt, announces it and then waits while hold is set. The wait gives up the mutex,
  // which lets release() take it; the answer is read afterwards. With hold unset the predicate is
  // true at once and the call does not block.
  std::expected<void, AuthenticationFailure> authenticate(bool system) override {
    std::unique_lock lock(mutex);
    ++prompts;
    last_system = system;
    waiting = true;
    changed.notify_all();
    changed.wait(lock, [&] { return !hold; });
    waiting = false;
    if (answer) return std::unexpected(*answer);
    return {};
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
  // Works only if hold was set before the prompt began: without it, waiting turns true and false
  // again under one lock, and no other thread sees it. The time limit turns a prompt that never
  // opens into a test failure instead of a hang.
  void wait_until_prompting() {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return waiting; }));
  }
};

// Members are initialised in the order written, and the store is built from keychain and identity,
// so those two must stay above it.
struct Fixture {
  std::shared_ptr<platform::keychain::MemoryKeychain> keychain = std::make_shared<platform::keychain::MemoryKeychain>();
  vault::SecurityIdentity identity = *vault::SecurityIdentity::for_owner(
      "com.example.app", *vault::VaultOwner::create("https://id.example.test", "alex"));
  std::shared_ptr<vault::app_lock::KeychainCredentialStore> store =
      std::make_shared<vault::app_lock::KeychainCredentialStore>(keychain, identity);
  std::shared_ptr<FakeLifecycle> lifecycle = std::make_shared<FakeLifecycle>();
  std::shared_ptr<FakeAuthentication> authentication = std::make_shared<FakeAuthentication>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<AppLockService> service;

  // Writes the disabled record before the service exists. With no record and an open workspace,
  // status() would answer Unavailable instead of reporting the lock as off.
  Fixture() {
    lifecycle->store = store;
    EXPECT_TRUE(store->initialize_disabled().has_value());
    service = fresh_service();
  }
  // The same records as after a restart: a new service over the same keyring.
  std::shared_ptr<AppLockService> fresh_service() {
    // Only the service object is new: store, clock and fakes are shared with the earlier one. It
    // does not replace the service member; the caller does that where a restart is meant.
    return AppLockService::create({store, authentication, lifecycle, clock});
  }

  // Builds a request without checking it, so that invalid combinations reach the service. The idle
  // time is 64 bits wide for the same reason: a value too big for 32 bits must arrive uncut.
  static SetAppLockRequest request(AppLockMethod method, std::optional<std::string_view> new_secret,
                                   std::optional<std::string_view> current, bool biometric = false,
                                   std::uint64_t idle = 5) {
    SetAppLockRequest r;
    r.method = method;
    if (new_secret) r.new_secret = SecretString::copy_of(*new_secret);
    if (current) r.current_secret = SecretString::copy_of(*current);
    r.biometric = biometric;
    r.idle_minutes = idle;
    return r;
  }

  // Gives no current secret, so the account prompt proves the identity: each call adds one to
  // prompts and needs an empty answer. A failed ASSERT leaves this helper only, and the calling
  // test goes on.
  void set_pin(std::uint64_t idle = 5) {
    ASSERT_TRUE(service->set_app_lock(request(AppLockMethod::Pin, kPin, std::nullopt, false, idle)).has_value());
  }

  LockResult enter(std::string_view secret) { return service->unlock_with_secret(SecretString::copy_of(secret)); }
};

// Success becomes "ok", so an operation that should have been refused shows up as a plain text
// mismatch.
std::string message_of(const LockResult& result) { return result ? "ok" : result.error().message(); }

// Follows ten counted failures: four without a wait, the fifth with 30 seconds, the sixth to ninth
// with 60, 120, 240 and 480, and the tenth, after which PINs are no longer accepted.
TEST(AppLockService, PinLocksAndReopensAndWrongPinsAreThrottledAcrossARestart) {
  Fixture f;
  f.set_pin();
  EXPECT_EQ(f.authentication->prompts, 1);  // the account password proved the identity
  EXPECT_TRUE(f.authentication->last_system);
  EXPECT_EQ(f.lifecycle->settings_changes, 1);
  EXPECT_EQ(f.service->status()->method, AppLockMethod::Pin);

  ASSERT_TRUE(f.service->lock_now().has_value());
  EXPECT_TRUE(f.lifecycle->locked);
  ASSERT_TRUE(f.service->lock_now().has_value());  // already locked: nothing more
  EXPECT_EQ(f.lifecycle->locks, 1);

  // Seven digits is not a PIN: counted as a failure without hashing.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(message_of(f.enter("1234567")), "That PIN didn't match. Try again.");
  // The fifth failure is the first to start a wait.
  EXPECT_EQ(message_of(f.enter("1234567")), "That PIN didn't match. Try again in 30 seconds.");
  f.clock->advance(100);
  // The right PIN during the wait is not even checked.
  EXPECT_EQ(message_of(f.enter(kPin)), "That PIN didn't match. Try again in 30 seconds.");
  // 100 ms have passed, so 29.9 seconds remain; the service rounds up to 30. Rounding down would
  // invite a try that is still too early.
  EXPECT_EQ(f.service->status()->wait_seconds, 30u);

  // The counters are in the keyring: a restarted service keeps the wait.
  f.service = f.fresh_service();
  EXPECT_EQ(f.service->status()->wait_seconds, 30u);
  const std::uint64_t waits[] = {60, 120, 240, 480};
  for (std::uint64_t wait : waits) {
    // 480 seconds is longer than the wait before each of these tries, which are 30, 60, 120 and
    // 240 seconds, so every try is checked and counted.
    f.clock->advance(480'000);
    EXPECT_EQ(message_of(f.enter("1234567")),
              "That PIN didn't match. Try again in " + std::to_string(wait) + " seconds.");
  }
  // Exactly the length of the last wait: the next try is counted, so a wait is over at the moment
  // its time has passed.
  f.clock->advance(480'000);
  EXPECT_EQ(message_of(f.enter("1234567")), "Use your computer account password to unlock Talvorin.");
  EXPECT_EQ(message_of(f.enter(kPin)), "Use your computer account password to unlock Talvorin.");
  auto status = f.service->status();
  EXPECT_TRUE(status->requires_system_authentication);
  EXPECT_TRUE(status->locked);
  // Compares the exact text, so key names, their order and the null value all count. The wait is 0
  // here because the account password is required instead.
  EXPECT_EQ(status->to_json().dump(),
            R"({"locked":true,"method":"pin","biometricEnabled":false,"touchIdAvailable":false,)"
            R"("appleWatchAvailable":false,"idleMinutes":5,"waitSeconds":0,"requiresSystemAuthentication":true,)"
            R"("recordingBlocksLock":false,"busy":false,"closedBecause":null})");

  // The fingerprint is not set up: only the account password opens, and the ten failures
  // reach the lifecycle for the activity log.
  ASSERT_TRUE(f.service->unlock_with_biometrics().has_value());
  EXPECT_TRUE(f.authentication->last_system);
  EXPECT_FALSE(f.lifecycle->locked);
  ASSERT_TRUE(f.lifecycle->last_pending.has_value());
  // 4 + 1 + 4 + 1 counted tries. The right PIN entered during the wait and the one entered after
  // the tenth failure add nothing.
  EXPECT_EQ(f.lifecycle->last_pending->count, 10u);
  EXPECT_FALSE(f.lifecycle->last_lock_off);
  EXPECT_EQ(f.service->status()->requires_system_authentication, false);
}

TEST(AppLockService, RightPinUnlocksAndResetsTheCounter) {
  Fixture f;
  f.set_pin();
  ASSERT_TRUE(f.service->lock_now().has_value());
  EXPECT_EQ(message_of(f.enter("13572468")), "That PIN didn't match. Try again.");
  ASSERT_TRUE(f.enter(kPin).has_value());
  EXPECT_FALSE(f.lifecycle->locked);
  ASSERT_TRUE(f.lifecycle->last_pending.has_value());
  EXPECT_EQ(f.lifecycle->last_pending->count, 1u);
  // The lifecycle clears only the pending batch, so this zero shows that the service reset its own
  // counter on success.
  EXPECT_EQ(f.store->load()->attempts.failures, 0);
  // A secret never reaches a message.
  EXPECT_EQ(message_of(f.enter("not a pin")).find("not a pin"), std::string::npos);
}

TEST(AppLockService, SettingsRefusals) {
  struct Case {
    const char* name;
    SetAppLockRequest request;
    std::string message;
  };
  Fixture f;
  std::vector<Case> before_pin;
  before_pin.push_back({"idle 10", Fixture::request(AppLockMethod::Pin, kPin, std::nullopt, false, 10),
                        "The app lock settings are invalid."});
  // The low 32 bits of this number are zero, so the range check has to come before any narrowing.
  before_pin.push_back({"idle beyond u32", Fixture::request(AppLockMethod::Pin, kPin, std::nullopt, false, 1ULL << 40),
                        "The app lock settings are invalid."});
  before_pin.push_back({"off with biometric", Fixture::request(AppLockMethod::Off, std::nullopt, std::nullopt, true),
                        "The app lock settings are invalid."});
  before_pin.push_back({"off with a secret", Fixture::request(AppLockMethod::Off, kPin, std::nullopt),
                        "The app lock settings are invalid."});
  before_pin.push_back({"seven digits", Fixture::request(AppLockMethod::Pin, "1234567", std::nullopt),
                        "The app lock settings are invalid."});
  // Eight characters long, so it is the letter that gets it refused and not the length.
  before_pin.push_back({"letters in a PIN", Fixture::request(AppLockMethod::Pin, "1234567a", std::nullopt),
                        "The app lock settings are invalid."});
  before_pin.push_back({"nine-character password", Fixture::request(AppLockMethod::Password, "abcdefghi", std::nullopt),
                        "The app lock settings are invalid."});
  before_pin.push_back({"blank password", Fixture::request(AppLockMethod::Password, "           ", std::nullopt),
                        "The app lock settings are invalid."});
  // Long enough as a password, unlike the nine-character case, so only the control character can
  // be the cause.
  before_pin.push_back({"control character", Fixture::request(AppLockMethod::Password, "abcdefghij\x01", std::nullopt),
                        "The app lock settings are invalid."});
  before_pin.push_back({"new method without a secret", Fixture::request(AppLockMethod::Pin, std::nullopt, std::nullopt),
                        "The app lock settings are invalid."});
  before_pin.push_back({"fingerprint without a reader", Fixture::request(AppLockMethod::Pin, kPin, std::nullopt, true),
                        "The app lock settings are invalid."});
  // The new PIN is valid here; the refusal comes from offering a current secret when none is
  // stored to compare it with.
  before_pin.push_back({"current secret while off", Fixture::request(AppLockMethod::Pin, kPin, "12345678"),
                        "Set up an app lock first."});
  // The reference is not const because each request is moved into the service. A case can
  // therefore be used only once.
  for (auto& c : before_pin) {
    EXPECT_EQ(message_of(f.service->set_app_lock(std::move(c.request))), c.message) << c.name;
  }
  // All twelve requests are turned down before the user is asked for the account password.
  EXPECT_EQ(f.authentication->prompts, 0);
  EXPECT_EQ(f.service->status()->method, AppLockMethod::Off);

  f.lifecycle->recording = true;
  EXPECT_EQ(message_of(f.service->set_app_lock(Fixture::request(AppLockMethod::Pin, kPin, std::nullopt))),
            "Finish the recording before locking Talvorin.");
  f.lifecycle->recording = false;

  // A cancelled prompt changes nothing.
  f.authentication->answer = AuthenticationFailure::Cancelled;
  EXPECT_EQ(message_of(f.service->set_app_lock(Fixture::request(AppLockMethod::Pin, kPin, std::nullopt))),
            "Authentication was cancelled. Try again.");
  // A refused account password says so, and names the lock already set as the other way in.
  f.authentication->answer = AuthenticationFailure::Failed;
  EXPECT_EQ(message_of(f.service->set_app_lock(Fixture::request(AppLockMethod::Pin, kPin, std::nullopt))),
            "Your computer account password wasn't accepted. Type the password you sign in to this computer with, "
            "then try again.");
  EXPECT_EQ(f.service->set_app_lock(Fixture::request(AppLockMethod::Pin, kPin, std::nullopt)).error().kind,
            LockServiceError::Kind::AccountPasswordRefused);
  f.authentication->answer.reset();
  EXPECT_EQ(f.service->status()->method, AppLockMethod::Off);

  f.set_pin();
  f.authentication->answer = AuthenticationFailure::Failed;
  EXPECT_EQ(message_of(f.service->set_app_lock(Fixture::request(AppLockMethod::Off, std::nullopt, std::nullopt))),
            "Your computer account password wasn't accepted. Try it again, or use your PIN instead.");
  EXPECT_EQ(to_workspace_error(
                f.service->set_app_lock(Fixture::request(AppLockMethod::Off, std::nullopt, std::nullopt)).error())
                .code(),
            core::ipc::WorkspaceErrorCode::Validation);
  f.authentication->answer.reset();
  EXPECT_EQ(f.store->load()->method, AppLockMethod::Pin);
  // The right PIN proves the identity but does not stand in for the missing new password: a change
  // of method needs a new secret.
  EXPECT_EQ(message_of(f.service->set_app_lock(Fixture::request(AppLockMethod::Password, std::nullopt, kPin))),
            "The app lock settings are invalid.");
  // Only the timeout changes, proved with the PIN; a wrong one counts as a failure.
  EXPECT_EQ(
      message_of(f.service->set_app_lock(Fixture::request(AppLockMethod::Pin, std::nullopt, "11112222", false, 15))),
      "That PIN didn't match. Try again.");
  // No new secret is needed here, as the method stays the same.
  ASSERT_TRUE(f.service->set_app_lock(Fixture::request(AppLockMethod::Pin, std::nullopt, kPin, false, 15)).has_value());
  auto stored = f.store->load();
  EXPECT_EQ(stored->idle_minutes, IdleMinutes::Fifteen);
  EXPECT_EQ(stored->method, AppLockMethod::Pin);
  // The wrong PIN above was counted, yet a settings change does not pass the batch on through
  // flush_pending_failures().
  EXPECT_EQ(f.lifecycle->flushed, std::nullopt);

  // The activity log refuses the change: stored, but the workspace locks.
  f.lifecycle->audit_fails = true;
  // The new settings are saved before the activity log is told, so a refusal there cannot leave
  // the old ones in place; the service locks the workspace instead.
  EXPECT_EQ(message_of(f.service->set_app_lock(Fixture::request(AppLockMethod::Off, std::nullopt, std::nullopt))),
            "The lock settings were saved, but the activity log could not be verified. Unlock Talvorin to continue.");
  EXPECT_TRUE(f.lifecycle->locked);
  EXPECT_EQ(f.store->load()->method, AppLockMethod::Off);
  // The request to turn the lock off carried the default of 5 minutes, but the stored 15 stays:
  // switching off leaves the timeout alone.
  EXPECT_EQ(f.store->load()->idle_minutes, IdleMinutes::Fifteen);
}

TEST(AppLockService, LockNowRefusals) {
  Fixture f;
  EXPECT_EQ(message_of(f.service->lock_now()), "Set up an app lock first.");
  f.set_pin();
  f.lifecycle->recording = true;
  EXPECT_EQ(message_of(f.service->lock_now()), "Finish the recording before locking Talvorin.");
  EXPECT_FALSE(f.lifecycle->locked);
  EXPECT_TRUE(f.service->status()->recording_blocks_lock);
  f.lifecycle->recording = false;
  // The bound itself is already out of range, so a wall time equal to it makes locking fail.
  f.clock->wall = kTimeBoundMs;  // the year 10000
  EXPECT_EQ(message_of(f.service->lock_now()), "The app lock is unavailable. Try again.");
  f.clock->wall = kStartWall;
  // The earlier refusals left nothing behind: with a usable clock and no recording, the same call
  // works.
  ASSERT_TRUE(f.service->lock_now().has_value());
}

TEST(AppLockService, IdleLockAfterTheTimeoutAndPageReportsAtMostEveryThirtySeconds) {
  Fixture f;
  f.set_pin(1);
  // One millisecond short of the one-minute limit. The next step reaches 60,000 ms exactly, which
  // is enough to lock.
  f.clock->advance(59'999);
  ASSERT_TRUE(f.service->poll_idle().has_value());
  EXPECT_FALSE(f.lifecycle->locked);
  f.clock->advance(1);
  ASSERT_TRUE(f.service->poll_idle().has_value());
  EXPECT_TRUE(f.lifecycle->locked);

  ASSERT_TRUE(f.enter(kPin).has_value());  // the idle time starts again at the unlock
  // Counted from the unlock, reports come at 50 and 60 seconds and the poll at 110. The second
  // report is ignored, so the idle time is 110 - 50 = 60 seconds and the workspace locks. Had it
  // counted, 50 seconds would not be enough.
  f.clock->advance(50'000);
  ASSERT_TRUE(f.service->report_activity().has_value());
  f.clock->advance(10'000);
  ASSERT_TRUE(f.service->report_activity().has_value());  // ten seconds later: not counted
  f.clock->advance(50'000);
  ASSERT_TRUE(f.service->poll_idle().has_value());
  EXPECT_TRUE(f.lifecycle->locked);

  // A recording holds the idle lock off; the wall clock jumping ahead locks by itself.
  ASSERT_TRUE(f.enter(kPin).has_value());
  f.lifecycle->recording = true;
  f.clock->advance(120'000);
  ASSERT_TRUE(f.service->poll_idle().has_value());
  EXPECT_FALSE(f.lifecycle->locked);
  f.lifecycle->recording = false;
  // Starts the idle time afresh. Without it, the 120 seconds spent recording would lock the
  // workspace and hide the effect of the clock jump.
  ASSERT_TRUE(f.service->record_command_activity().has_value());
  // Only the wall clock moves, by more than the one-minute limit, so a service that looked at the
  // monotonic time alone would stay open.
  f.clock->wall += 61'000;
  ASSERT_TRUE(f.service->poll_idle().has_value());
  EXPECT_TRUE(f.lifecycle->locked);
}

TEST(AppLockService, MissingCredentialWhileLockedIsRepairedWithTheAccountPassword) {
  Fixture f;
  f.set_pin();
  ASSERT_TRUE(f.service->lock_now().has_value());
  const auto address = f.identity.address({vault::SecurityItemKind::Verifier, {}});
  // Goes to the keyring directly, behind the store's back, with the address built from the same
  // identity.
  ASSERT_TRUE(f.keychain->remove(address.service, address.account).has_value());
  auto status = f.service->status();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->requires_system_authentication);
  // With the record gone the method reads Off although the workspace is locked. The requirement
  // for the account password is what sets this state apart from a lock that is simply off.
  EXPECT_EQ(status->method, AppLockMethod::Off);
  const int changes = f.lifecycle->settings_changes;
  // Besides unlocking, this leaves a readable record with the lock off and reports one settings
  // change. The old PIN is not restored and has to be set up again.
  ASSERT_TRUE(f.service->unlock_with_system_authentication().has_value());
  EXPECT_FALSE(f.lifecycle->locked);
  EXPECT_EQ(f.lifecycle->settings_changes, changes + 1);
  EXPECT_EQ(f.service->status()->method, AppLockMethod::Off);
  EXPECT_EQ(message_of(f.service->unlock_with_system_authentication()), "Set up an app lock first.");
  // Unreadable while open: unavailable, never the repair screen.
  ASSERT_TRUE(f.keychain->remove(address.service, address.account).has_value());
  EXPECT_EQ(f.service->status().error().kind, K::Unavailable);
}

TEST(AppLockService, OneOperationAtATimeAndUninstallWaitsForIt) {
  Fixture f;
  f.set_pin();
  ASSERT_TRUE(f.service->lock_now().has_value());
  AppLockServices holder;
  ASSERT_TRUE(holder.install(f.service).has_value());
  // An installed service is not replaced by a second install, even of a different object; it has
  // to be cleared first.
  EXPECT_EQ(holder.install(f.fresh_service()).error().kind, K::Busy);

  // Must be set before the thread starts, or the prompt could finish before the test looks. From
  // here until release() the checks are EXPECT: leaving the test early would destroy the future,
  // which waits for its thread, while the prompt is still held.
  f.authentication->hold = true;
  auto prompt = std::async(std::launch::async, [&] { return f.service->unlock_with_system_authentication(); });
  f.authentication->wait_until_prompting();
  EXPECT_EQ(message_of(f.service->lock_now()), "The app lock is busy. Wait for the current request to finish.");
  EXPECT_TRUE(f.service->poll_idle().has_value());  // a tick neither waits nor makes anyone busy
  EXPECT_TRUE(f.service->status()->busy);
  auto cleared = std::async(std::launch::async, [&] { holder.clear(); });
  // The timeout shows that clear() is still waiting for the open prompt 50 ms later. It can return
  // only once the prompt has been released.
  EXPECT_EQ(cleared.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  f.authentication->release();
  cleared.get();
  // The fake accepts the prompt, as answer is empty, so the error comes from the service having
  // been withdrawn meanwhile.
  EXPECT_EQ(prompt.get().error().kind, K::Unavailable);  // revoked while the prompt was open
  EXPECT_EQ(holder.installed(), nullptr);
  // With nothing installed, polling succeeds and does nothing, so a timer may go on ticking after
  // removal.
  EXPECT_TRUE(holder.poll_idle_if_present().has_value());
  // The fixture still owns the service object, but once cleared from the holder it refuses even a
  // status request.
  EXPECT_EQ(f.service->status().error().kind, K::Unavailable);
}

TEST(AppLockService, SensitiveActionsAskAgain) {
  Fixture f;
  f.set_pin();
  EXPECT_EQ(message_of(f.service->authorize_sensitive_action(SecretString::copy_of("11112222"))),
            "That PIN didn't match. Try again.");
  ASSERT_TRUE(f.service->authorize_sensitive_action(SecretString::copy_of(kPin)).has_value());
  // No unlock takes place here to carry the batch, so it arrives through flush_pending_failures().
  ASSERT_TRUE(f.lifecycle->flushed.has_value());  // the failed attempt reaches the log
  EXPECT_EQ(f.lifecycle->flushed->count, 1u);
  const int prompts = f.authentication->prompts;
  // Without a secret the service falls back to the account prompt.
  ASSERT_TRUE(f.service->authorize_sensitive_action(std::nullopt).has_value());
  EXPECT_EQ(f.authentication->prompts, prompts + 1);
  ASSERT_TRUE(f.service->lock_now().has_value());
  EXPECT_EQ(message_of(f.service->authorize_sensitive_action(std::nullopt)), "The app lock is unavailable. Try again.");
  // While locked, the action is refused before any prompt appears, so the count has not moved.
  EXPECT_EQ(f.authentication->prompts, prompts + 1);
}

TEST(AppLockService, OpeningWithTheLockOffAndAFailedSaveKeepsOnlyTheAccountPassword) {
  Fixture f;
  // Starts from a locked workspace with the lock switched off, which open_if_disabled() is
  // expected to open by itself.
  f.lifecycle->locked = true;
  ASSERT_TRUE(f.service->open_if_disabled().value());
  EXPECT_TRUE(f.lifecycle->last_lock_off);
  EXPECT_EQ(message_of(f.service->unlock_with_biometrics()), "Set up an app lock first.");
  f.set_pin();
  ASSERT_TRUE(f.service->lock_now().has_value());
  // With a PIN set the call still succeeds, but its value says that nothing was opened.
  EXPECT_FALSE(f.service->open_if_disabled().value());

  // The wrong PIN is detected but its failure cannot be saved. Guesses that leave no count would
  // escape the waits, so the service stops accepting PINs.
  f.keychain->set_mode(platform::keychain::MemoryKeychain::Mode::RefuseWrites);
  EXPECT_EQ(message_of(f.enter("11112222")), "The app lock is unavailable. Try again.");
  f.keychain->set_mode(platform::keychain::MemoryKeychain::Mode::Open);
  // Writing works again, yet even the right PIN is refused: the restriction outlasts the storage
  // error and is lifted by the account password below.
  EXPECT_EQ(message_of(f.enter(kPin)), "Use your computer account password to unlock Talvorin.");
  EXPECT_TRUE(f.service->status()->requires_system_authentication);
  ASSERT_TRUE(f.service->unlock_with_system_authentication().has_value());
  EXPECT_FALSE(f.service->status()->requires_system_authentication);
}

}  // namespace
}  // namespace talvorin::security::app_lock
