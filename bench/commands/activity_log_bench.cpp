// A page of the activity log through the real command path (router, runtime task, main-window
// gate, blocking-pool hop, JSON reply) next to the bare vault read it wraps, side by side in one
// run on one encrypted vault whose log holds 100,000 events anchored in a keyring. Every page
// checks the whole chain, so the newest page and a page deep in the log cost about the same.
// The counter `vs_bare` of each command benchmark is its time per page over the bare read's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/commands/all_commands.hpp"
#include "app/commands/router.hpp"
#include "bench/support/dropping_resolver.hpp"
#include "platform/keychain/keychain_memory.hpp"
#include "tests/fakes/recording_app.hpp"
#include "vault/audit/activity_log.hpp"
#include "vault/audit/audit_runtime.hpp"
#include "vault/audit/keychain_audit_anchor_store.hpp"
#include "vault/audited_write.hpp"
#include "vault/open.hpp"
#include "vault/schema.hpp"
#include "vault/opening/schema_creation.hpp"
#include "vault/security_identity.hpp"
#include "vault/vault.hpp"

namespace talvorin::app::commands {
namespace {

namespace fs = std::filesystem;
namespace da = domain::audit;

// Seeding adds whole batches of kBatch, here 20 of 5,000, so this has to stay a multiple of it or
// the log ends up longer.
constexpr std::int64_t kEvents = 100'000;
constexpr std::int64_t kBatch = 5'000;
constexpr const char* kIdentifier = "org.example.talvorin";
const std::string kDeepCursor = std::to_string(kEvents / 2);

vault::VaultKey bench_key() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x51 + i);
  return vault::VaultKey(bytes);
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

using bench::DroppingResolver;

// A constructor cannot return a failure, so each failed step leaves vault null, and both runners
// check that before they measure. The steps build on each other: the audit store is installed, the
// vault opened, the log filled, and the router made last.
struct Bench {
  fs::path dir;
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<da::AuditAnchorStore> anchors;
  talvorin::testing::RecordingApp app;
  std::unique_ptr<CommandRouter> router;

  Bench() {
    dir = fs::temp_directory_path() / ("talvorin-activity-log-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto keys = std::make_shared<platform::keychain::MemoryKeychain>();
    vault =
        std::make_shared<vault::Vault>(dir / "vault", vault::KeychainKeyProvider::for_application(keys, kIdentifier));
    const auto owner = vault::VaultOwner::create("https://id.example.org", "bench").value();
    auto identity = vault::SecurityIdentity::for_owner(kIdentifier, owner);
    if (!identity) {
      vault.reset();
      return;
    }
    // The same anchor store is installed in the vault, used to open the log in open_fresh() and
    // handed to the bare page read, so all three look at one anchor.
    anchors = std::make_shared<vault::audit::KeychainAuditAnchorStore>(keys, *identity);
    if (!vault->install_audit_store(owner, anchors) || !open_fresh(owner) || !seed()) {
      vault.reset();
      return;
    }
    app.state().manage(vault);
    CommandTable table;
    if (!register_service_commands(table)) {
      vault.reset();
      return;
    }
    router = std::make_unique<CommandRouter>(std::move(table));
  }
  ~Bench() {
    router.reset();
    vault.reset();
    fs::remove_all(dir);
  }

  // The workspace open's steps on a fresh database, the log admitted against its anchor.
  bool open_fresh(const vault::VaultOwner& owner) {
    using namespace vault;
    auto locked = VaultLocks::state(*vault).lock();
    if (!ensure_private_dir(vault->directory())) return false;
    auto connection = open_keyed_connection(vault->database_path().string(), bench_key(), kOpenCreate);
    if (!connection) return false;
    auto& db = **connection;
    if (!apply_batch(db, kVacuumBatch) || !apply_batch(db, kSessionSettingsBatch) ||
        !vault::opening::initialize(db, owner)) {
      return false;
    }
    auto admitted = audit::AuditRuntime::open(db, anchors, true);
    if (!admitted || !apply_batch(db, kJournalSettingsBatch) || !open_state(db, vault->vocabulary_cache())) {
      return false;
    }
    *locked.guard = VaultOpen{owner, std::move(*admitted), std::move(*connection)};
    // Set after the opened state is in place and while the lock is still held; an early return
    // above leaves the flag untouched.
    VaultLocks::set_ready(*vault, true);
    return true;
  }

  bool seed() {
    for (std::int64_t done = 0; done < kEvents; done += kBatch) {
      auto appended =
          vault::with_audited_transaction(*vault, [&](vault::Connection& tx, da::AuditHead& head) -> Status {
            for (std::int64_t i = 0; i < kBatch; ++i) {
              // Each event is chained to the head returned by the one before. The head is a
              // reference, so after the loop the transaction's owner sees the last of the 5,000; a
              // failed append leaves the lambda with its error and ends the seeding.
              head = TRY(vault::append_audit_event(tx, head, da::AuditEventKind::Unlocked, std::nullopt));
            }
            return Status{};
          });
      if (!appended) return false;
    }
    return true;
  }

  // Sends one command as the main window and then blocks until the reply has arrived, so the
  // caller's clock covers the whole trip. A refusal by the router returns at once, without
  // waiting.
  bool call(const std::string& command, nlohmann::json args) {
    auto resolver = std::make_shared<DroppingResolver>();
    if (!router->route(app, {command, std::move(args), "main", resolver})) return false;
    return resolver->wait();
  }
};

Bench& bench() {
  // Built on first use, by whichever benchmark runs first, and shared by all later ones. The
  // runners touch it before they start their clocks, so seeding stays out of the figures.
  static Bench instance;
  return instance;
}

// Links the two runners: keyed by page name, written by run_bare and read by run_command. The
// library may call a benchmark several times while it looks for an iteration count, and the last
// call's value replaces the earlier ones.
std::map<std::string, double>& bare_seconds() {
  static std::map<std::string, double> seconds;
  return seconds;
}

void run_bare(benchmark::State& state, const std::string& name, std::optional<std::string> cursor) {
  if (!bench().vault) return state.SkipWithError("vault setup failed");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto page = vault::audit::activity_log::activity_log_page(*bench().vault, *bench().anchors, cursor, now_ms());
    // A page of fewer than 200 rows counts as a failure, so a short read cannot pass for a fast
    // one.
    if (!page || page->rows.size() != 200) return state.SkipWithError("the page could not be read");
    benchmark::DoNotOptimize(page);
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  bare_seconds()[name] = spent.count() / static_cast<double>(state.iterations());
}

void run_command(benchmark::State& state, const std::string& name, nlohmann::json input) {
  if (!bench().vault || !bench().router) return state.SkipWithError("vault setup failed");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!bench().call("list_activity_log", {{"input", input}})) return state.SkipWithError("the command was refused");
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  // With no bare time under this name, for instance when a filter left that benchmark out, the
  // counter is omitted. With 0.050 s bare and 0.055 s through the command it is 1.1.
  if (auto bare = bare_seconds().find(name); bare != bare_seconds().end() && bare->second > 0) {
    state.counters["vs_bare"] = spent.count() / static_cast<double>(state.iterations()) / bare->second;
  }
}

void BM_NewestPageBare(benchmark::State& state) { run_bare(state, "newest", std::nullopt); }
void BM_NewestPageCommand(benchmark::State& state) { run_command(state, "newest", nlohmann::json::object()); }
void BM_DeepPageBare(benchmark::State& state) { run_bare(state, "deep", kDeepCursor); }
void BM_DeepPageCommand(benchmark::State& state) { run_command(state, "deep", {{"beforeSequence", kDeepCursor}}); }

// Each bare read runs just before its command, so the ratio compares one warm state.
BENCHMARK(BM_NewestPageBare)->Unit(benchmark::kMillisecond)->UseRealTime();
// Benchmarks run in the order they are registered by default; placed before its bare read, the
// command would find no time to divide by and report no ratio.
BENCHMARK(BM_NewestPageCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeepPageBare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeepPageCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace talvorin::app::commands

BENCHMARK_MAIN();
