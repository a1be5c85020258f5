// One unlock with the PIN through the app lock service (keyring read, Argon2id check with
// m=65536 KiB, t=3, p=1, keyring write with read-back, admission) against its baseline, the bare
// Argon2id computation with the same parameters, run side by side. The goal is a ratio near 1:
// the verifier's cost is the unlock's cost, nothing cached and little around it.
#include <benchmark/benchmark.h>

#include <array>

#include "security/app_lock/app_lock_service.hpp"
#include "platform/keychain/keychain_memory.hpp"

namespace {

using namespace talvorin;
using namespace talvorin::security::app_lock;

constexpr std::string_view kPin = "24681357";

struct OpenOnRequest final : LockLifecycle {
  bool locked = false;
  bool is_locked() override { return locked; }
  bool recording_active() override { return false; }
  LockResult lock(std::int64_t) override {
    locked = true;
    return {};
  }
  LockResult unlock(std::int64_t, const std::optional<domain::app_lock::FailureBatch>&, bool) override {
    locked = false;
    return {};
  }
  LockResult flush_pending_failures(std::int64_t, const domain::app_lock::FailureBatch&) override { return {}; }
  LockResult settings_changed(std::int64_t) override { return {}; }
};

struct Accepting final : SystemAuthentication {
  std::expected<AuthenticationCapabilities, AuthenticationFailure> capabilities() override { return {}; }
  std::expected<void, AuthenticationFailure> authenticate(bool) override { return {}; }
};

void Argon2idBaseline(benchmark::State& state) {
  const std::array<std::uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const auto secret = std::span(reinterpret_cast<const std::uint8_t*>(kPin.data()), kPin.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(domain::app_lock::derive_hash(secret, salt, domain::app_lock::kNewVerifierParameters));
  }
}
BENCHMARK(Argon2idBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void UnlockWithPin(benchmark::State& state) {
  auto keychain = std::make_shared<platform::keychain::MemoryKeychain>();
  auto identity = *vault::SecurityIdentity::for_owner("com.example.app",
                                                      *vault::VaultOwner::create("https://id.example.test", "a"));
  auto store = std::make_shared<vault::app_lock::KeychainCredentialStore>(keychain, identity);
  (void)store->initialize_disabled();
  auto lifecycle = std::make_shared<OpenOnRequest>();
  auto service =
      AppLockService::create({store, std::make_shared<Accepting>(), lifecycle, std::make_shared<SystemLockClock>()});
  SetAppLockRequest request;
  request.method = domain::app_lock::AppLockMethod::Pin;
  request.new_secret = core::secret::SecretString::copy_of(kPin);
  if (!service->set_app_lock(std::move(request))) {
    state.SkipWithError("the PIN could not be set");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    lifecycle->locked = true;
    state.ResumeTiming();
    if (!service->unlock_with_secret(core::secret::SecretString::copy_of(kPin))) {
      state.SkipWithError("the PIN did not unlock");
      return;
    }
  }
}
BENCHMARK(UnlockWithPin)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
