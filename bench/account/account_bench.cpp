// A full sign-in against the loopback development provider (the scripted browser in place of
// the user, no typing) beside one discovery round trip, and opening a workspace of 10,000
// sessions and 500 clients for the page (its clients and the dashboard's newest sessions) beside
// the vault's own snapshot read.
#include <benchmark/benchmark.h>

#include <memory>

#include "security/account_workspace/account_workspace.hpp"
#include "platform/keychain/keychain_memory.hpp"
#include "support/dev_provider.hpp"
#include "vault/vault_key.hpp"

namespace talvorin::security::account_workspace {
namespace {

constexpr int kSessions = 10'000;
constexpr int kClients = 500;
constexpr const char* kBundle = "com.example.talvorin";

class IdleServices final : public PrivateServices {
 public:
  bool recording_active() override { return false; }
  bool busy() override { return false; }
  Status prepare_recording_lock() override { return {}; }
  Status drain_step(DrainStep) override { return {}; }
  Status abort_recording() override { return {}; }
  void pause_indexing() override {}
  Status release_step(ReleaseStep) override { return {}; }
  void resume() override {}
  void cancel_paused_sessions() override {}
};

struct Bench {
  test_support::DevProvider provider;
  test_support::TempFolder folder;
  std::shared_ptr<platform::keychain::MemoryKeychain> keychain = std::make_shared<platform::keychain::MemoryKeychain>();
  std::shared_ptr<account::AccountManager> manager;
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<AccountWorkspace> workspace;

  Bench() {
    auto config = *account::AccountConfig::parse(provider.issuer(), "talvorin-desktop");
    auto store = *account::KeychainAccountStore::create(keychain, config, provider.issuer(), kBundle);
    auto browser = std::make_shared<test_support::ScriptedBrowser>(provider, "alex@example.test", "alex-password");
    manager = *account::AccountManager::create(config, provider.ca_pem(), store, browser);
    vault = std::make_shared<vault::Vault>(folder / "vault",
                                           vault::KeychainKeyProvider::for_application(keychain, kBundle));
    WorkspaceParts parts;
    parts.account = manager;
    parts.vault = vault;
    parts.services = std::make_shared<IdleServices>();
    parts.seal = std::make_shared<account_seal::SignOutSeal>(folder / "account-state");
    parts.security = std::make_shared<NativeWorkspaceSecurityFactory>(keychain, kBundle);
    workspace = AccountWorkspace::create(std::move(parts));
  }

  void fill() {
    auto filled = vault->with_write_connection([](vault::Connection& db) -> Status {
      for (int c = 0; c < kClients; ++c) {
        auto stmt = db.prepare(
            "INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,updated_at) "
            "VALUES (?1,?2,?3,'','','','','',?4,'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
        stmt->bind(1, "00000000-0000-4000-8000-" + std::to_string(100000000000 + c))
            .bind(2, "Client " + std::to_string(c))
            .bind(3, "CL-" + std::to_string(1000 + c))
            .bind(4, std::string_view(c % 2 == 0 ? "mint" : "lilac"));
        stmt->step();
      }
      for (int s = 0; s < kSessions; ++s) {
        auto stmt = db.prepare(
            "INSERT INTO sessions(id,client_id,capture_mode,session_type,session_date,duration_seconds,status,"
            "source_name,notes,created_at,updated_at) VALUES (?1,?2,'notes','Follow-up','2026-01-01',3000,'Notes "
            "draft',"
            "'',?3,'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
        stmt->bind(1, "10000000-0000-4000-8000-" + std::to_string(100000000000 + s))
            .bind(2, "00000000-0000-4000-8000-" + std::to_string(100000000000 + s % kClients))
            .bind(3, std::string(200, static_cast<char>('a' + s % 26)));
        stmt->step();
      }
      return {};
    });
    if (!filled) throw std::runtime_error("the bench workspace could not be filled");
  }
};

Bench* made = nullptr;

// Built on first use and torn down at exit, which stops the provider.
Bench& bench() {
  static Bench instance;
  made = &instance;
  return instance;
}

void BM_Discovery(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) benchmark::DoNotOptimize(b.manager->oidc().discover());
}
BENCHMARK(BM_Discovery)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SignIn(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) {
    auto status = b.workspace->start_sign_in(account::SignInIntent::SignIn);
    if (!status) state.SkipWithError(status.error().message().c_str());
    state.PauseTiming();
    if (auto out = b.workspace->sign_out(); !out) state.SkipWithError(out.error().message().c_str());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SignIn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Arg 1: the vault is locked before each opening (the staged unlock runs); arg 0: already open.
void BM_OpenWorkspace(benchmark::State& state) {
  auto& b = bench();
  static bool filled = [&] {
    if (!b.workspace->start_sign_in(account::SignInIntent::SignIn)) throw std::runtime_error("sign-in failed");
    if (auto opened = b.workspace->open_workspace(); !opened) throw std::runtime_error(opened.error().message());
    b.fill();
    return true;
  }();
  benchmark::DoNotOptimize(filled);
  for (auto _ : state) {
    if (state.range(0) != 0) {
      state.PauseTiming();
      (void)b.vault->lock();
      state.ResumeTiming();
    }
    auto opening = b.workspace->open_workspace();
    if (!opening) {
      state.SkipWithError(opening.error().message().c_str());
      break;
    }
    // The opening carries the dashboard's newest sessions; the page reads the whole list after.
    if (opening->snapshot.sessions.empty()) {
      state.SkipWithError("the opening read no session");
      break;
    }
  }
}
BENCHMARK(BM_OpenWorkspace)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the vault's own snapshot read of the same open workspace.
void BM_SnapshotBaseline(benchmark::State& state) {
  auto& b = bench();
  auto owner = **b.workspace->signed_in_owner();
  for (auto _ : state) {
    auto snapshot = vault::opening::open_snapshot(*b.vault, owner, false, false, std::nullopt);
    if (!snapshot || snapshot->sessions.empty()) {
      state.SkipWithError("the snapshot failed");
      break;
    }
  }
}
BENCHMARK(BM_SnapshotBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The vault's connection closes before exit: closed from the static teardown, it crashed in the
// database's cipher, whose state the exit handlers had already released.
void close_bench() {
  if (made != nullptr) (void)made->vault->lock();
}

}  // namespace talvorin::security::account_workspace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  talvorin::security::account_workspace::close_bench();
  return 0;
}
