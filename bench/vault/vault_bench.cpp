// Opening a connection, opening a workspace of 10,000 sessions and one write transaction, on
// the encrypted vault and on the same data in an unencrypted database of the same SQLite
// build, in one run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "vault/backup/backup_snapshot.hpp"
#include "vault/open.hpp"
#include "vault/schema.hpp"
#include "vault/opening/schema_creation.hpp"

namespace talvorin::vault {
namespace {

namespace fs = std::filesystem;

constexpr int kSessions = 10'000;
constexpr int kClients = 200;

VaultKey bench_key() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x40 + i);
  return VaultKey(bytes);
}

const VaultOwner& bench_owner() {
  static const VaultOwner owner = VaultOwner::create("https://id.example.org", "bench").value();
  return owner;
}

std::unique_ptr<Connection> open_plain(const fs::path& path, int flags) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  return std::make_unique<Connection>(raw);
}

std::unique_ptr<Connection> open_any(const fs::path& path, bool encrypted, int flags) {
  if (!encrypted) return open_plain(path, flags);
  auto opened = open_keyed_connection(path.string(), bench_key(), flags);
  if (!opened) return nullptr;
  return std::move(*opened);
}

void fill(Connection& db) {
  db.exec("BEGIN");
  for (int c = 0; c < kClients; ++c) {
    auto stmt = db.prepare(
        "INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,updated_at) "
        "VALUES (?1,?2,?3,'','','','','','', '2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
    stmt->bind(1, "client-" + std::to_string(c))
        .bind(2, "Client " + std::to_string(c))
        .bind(3, "CL-" + std::to_string(c));
    stmt->step();
  }
  for (int s = 0; s < kSessions; ++s) {
    auto stmt = db.prepare(
        "INSERT INTO sessions(id,client_id,capture_mode,session_type,session_date,duration_seconds,status,"
        "source_name,notes,created_at,updated_at) VALUES (?1,?2,'notes','Follow-up','2026-01-01',3000,'Ready','',?3,"
        "'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
    stmt->bind(1, "session-" + std::to_string(s))
        .bind(2, "client-" + std::to_string(s % kClients))
        .bind(3, std::string(200, static_cast<char>('a' + s % 26)));
    stmt->step();
  }
  db.exec("COMMIT");
}

fs::path bench_dir(bool encrypted) {
  return fs::temp_directory_path() /
         ("talvorin-bench-" + std::to_string(::getpid()) + (encrypted ? "-encrypted" : "-plain"));
}

fs::path prepare(bool encrypted) {
  const fs::path dir = bench_dir(encrypted);
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Both databases go when the run ends.
  if (encrypted) {
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(bench_dir(true), ignored);
      fs::remove_all(bench_dir(false), ignored);
    });
  }
  const fs::path path = dir / kDatabaseFileName;
  auto db = open_any(path, encrypted, kOpenCreate);
  db->exec(kVacuumBatch);
  db->exec(kSessionSettingsBatch);
  (void)vault::opening::initialize(*db, bench_owner());
  db->exec(kJournalSettingsBatch);
  fill(*db);
  db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return path;
}

const fs::path& database(bool encrypted) {
  static const fs::path encrypted_path = prepare(true);
  static const fs::path plain_path = prepare(false);
  return encrypted ? encrypted_path : plain_path;
}

// One connection as the vault opens it: keyed (or plain), settings, schema check, close.
void BM_OpenConnection(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  const fs::path& path = database(encrypted);
  for (auto _ : state) {
    auto db = open_any(path, encrypted, kOpenExisting);
    db->exec(kSessionSettingsBatch);
    auto initialized = vault::is_initialized(*db, bench_owner());
    db->exec(kJournalSettingsBatch);
    if (!initialized) state.SkipWithError("open failed");
  }
  state.SetLabel(encrypted ? "encrypted" : "plain");
}
BENCHMARK(BM_OpenConnection)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The open of a workspace: connection, settings, schema check, then one read of every session.
void BM_OpenWorkspace(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  const fs::path& path = database(encrypted);
  for (auto _ : state) {
    auto db = open_any(path, encrypted, kOpenExisting);
    db->exec(kSessionSettingsBatch);
    auto initialized = vault::is_initialized(*db, bench_owner());
    db->exec(kJournalSettingsBatch);
    auto stmt = db->prepare(
        "SELECT id, client_id, session_type, status, notes, updated_at FROM sessions "
        "WHERE deleted_at IS NULL ORDER BY session_date DESC, created_at DESC");
    int rows = 0;
    while (stmt->step() == SQLITE_ROW) ++rows;
    if (!initialized || rows != kSessions) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(rows);
  }
  state.SetLabel(encrypted ? "encrypted" : "plain");
}
BENCHMARK(BM_OpenWorkspace)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// One write transaction as a store makes it: BEGIN IMMEDIATE, an update of one session, COMMIT.
void BM_WriteTransaction(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  auto db = open_any(database(encrypted), encrypted, kOpenExisting);
  db->exec(kSessionSettingsBatch);
  db->exec(kJournalSettingsBatch);
  int n = 0;
  for (auto _ : state) {
    db->exec("BEGIN IMMEDIATE");
    auto stmt = db->prepare("UPDATE sessions SET notes = ?1, revision = revision + 1 WHERE id = ?2");
    stmt->bind(1, "note " + std::to_string(n)).bind(2, "session-" + std::to_string(n % kSessions));
    if (stmt->step() != SQLITE_DONE) state.SkipWithError("update failed");
    if (db->exec("COMMIT") != SQLITE_OK) state.SkipWithError("commit failed");
    ++n;
  }
  state.SetLabel(encrypted ? "encrypted" : "plain");
}
BENCHMARK(BM_WriteTransaction)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Opening a connection once a backup's connection has been set up in the same process: library
// settings that backups make must not slow every later open. Registered last, since a
// process-wide setting can't be undone for the benchmarks after it.
void BM_OpenConnectionAfterBackup(benchmark::State& state) {
  const fs::path& path = database(true);
  {
    auto backup_side = open_any(path, true, kOpenExisting);
    if (!backup::configure_memory(*backup_side)) state.SkipWithError("backup settings failed");
  }
  for (auto _ : state) {
    auto db = open_any(path, true, kOpenExisting);
    db->exec(kSessionSettingsBatch);
    auto initialized = vault::is_initialized(*db, bench_owner());
    db->exec(kJournalSettingsBatch);
    if (!initialized) state.SkipWithError("open failed");
  }
  state.SetLabel("encrypted, after a backup");
}
BENCHMARK(BM_OpenConnectionAfterBackup)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvorin::vault

BENCHMARK_MAIN();
