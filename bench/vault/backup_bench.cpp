// A backup's file work (snapshot export with the projection and the manifest, a full sync,
// verification, publication) next to SQLCipher's export alone of the same vault file into a
// keyed file, in one run. The vault holds 2,000 sessions and stored audio in 64 KiB chunks:
// TALVORIN_BENCH_BACKUP_MB megabytes of it (1024 by default, about 35 hours at 64 kbit/s).
// The figure to read is the ratio of the two times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "bench/support/fresh_vault.hpp"
#include "domain/backup/recovery_key.hpp"
#include "platform/keychain/keychain_memory.hpp"
#include "vault/backup/backup_files.hpp"
#include "vault/backup/backup_snapshot.hpp"
#include "vault/backup/backup_source.hpp"
#include "vault/vault_owner.hpp"

namespace talvorin::vault {
namespace {

namespace fs = std::filesystem;
namespace vb = backup;

// The audio is spread over these sessions, so the export meets many small rows as well as large
// blobs.
constexpr int kSessions = 2000;
constexpr std::size_t kChunk = 64 * 1024;

// The value is in units of 1024 * 1024 bytes. Text that doesn't start with a number parses as 0,
// which leaves the sessions without audio chunks.
std::size_t megabytes() {
  const char* given = std::getenv("TALVORIN_BENCH_BACKUP_MB");
  return given ? static_cast<std::size_t>(std::strtoul(given, nullptr, 10)) : 1024;
}

// The vault is released before its directory is removed. The destructor deletes that directory, so
// a copy of this struct would delete the files under the one still in use; there must be one
// instance per directory.
struct Workspace {
  fs::path dir;
  std::shared_ptr<Vault> vault;
  domain::backup::recovery_key::BackupKey key;
  // The seeded vault and the copies are gigabytes: they go at exit.
  ~Workspace() {
    vault.reset();
    // Removal reports through an error code, so a file that can't be deleted at exit doesn't throw
    // out of the destructor.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Workspace& workspace() {
  // The lambda's result is constructed directly in the static, without a temporary whose
  // destructor would delete the new vault. Seeding happens on the first call, ahead of either
  // benchmark's timed loop.
  static Workspace held = [] {
    const fs::path dir = fs::temp_directory_path() / ("talvorin-backup-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto keys = std::make_shared<platform::keychain::MemoryKeychain>();
    auto vault =
        std::make_shared<Vault>(dir / "vault", KeychainKeyProvider::for_application(keys, "org.example.bench"));
    // The vault is opened with the bench key, and the same key is put into its key provider, so
    // code that asks the provider for it finds it.
    if (!bench::open_fresh(*vault) || !vault->key_provider()->store_new_key(bench::bench_key())) std::abort();
    const char* client = "0f8fad5b-d9cb-469f-a165-70867728950e";
    bench::exec(*vault, std::string("INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,") +
                            "created_at,updated_at) VALUES ('" + client + "','Ana','','','','','','','lilac','t','t')");
    const std::size_t chunks = megabytes() * 1024 * 1024 / kChunk;
    // The division rounds down, so one more chunk per session makes sure that all fit. For 1024 MB
    // there are 16,384 chunks and 16384 / 2000 + 1 = 9 per session: 1,820 sessions get 9, the next
    // gets 4 and the rest get none.
    const std::size_t per_session = chunks / kSessions + 1;
    // The fixed seed gives the same audio bytes in each run, so runs of the same size work on the
    // same data.
    std::mt19937 random(7);
    std::string blob(kChunk, '\0');
    auto written = vault->with_write_connection([&](Connection& db) -> Status {
      auto media = TRY(db.prepare_or_error(
          "INSERT INTO media_objects(id,source_name,byte_len,chunk_size,sha256,duration_seconds,sample_rate,channels,"
          "codec,created_at,updated_at) VALUES (?1,'',0,65536,'',0,48000,1,'aac','t','t')"));
      auto session = TRY(db.prepare_or_error(
          "INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,duration_seconds,status,"
          "source_name,created_at,updated_at) VALUES (?1,?2,?3,'recorded','Follow-up','2026-01-01',0,'Audio ready','',"
          "'t','t')"));
      auto chunk = TRY(db.prepare_or_error("INSERT INTO media_chunks(media_id,chunk_index,data) VALUES (?1,?2,?3)"));
      std::size_t left = chunks;
      for (int s = 0; s < kSessions; ++s) {
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", s);
        const std::string media_id = std::string("m") + id;
        // The media row goes in before the session and the chunks that name it. A statement has to
        // be reset after it has run before new values can be bound to it, which is why a reset
        // follows each run.
        TRY_VOID(media.bind(1, media_id).run());
        sqlite3_reset(media.handle());
        TRY_VOID(session.bind(1, std::string(id)).bind(2, std::string(client)).bind(3, media_id).run());
        sqlite3_reset(session.handle());
        for (std::size_t c = 0; c < per_session && left > 0; ++c, --left) {
          for (auto& byte : blob) byte = static_cast<char>(random());
          chunk.bind(1, media_id).bind(2, static_cast<std::int64_t>(c));
          // SQLITE_STATIC makes SQLite read the buffer in place without copying it. The blob
          // therefore has to stay unchanged until the statement has run and is reset; only then
          // does the next pass refill it.
          sqlite3_bind_blob(chunk.handle(), 3, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
          TRY_VOID(chunk.run());
          sqlite3_reset(chunk.handle());
        }
      }
      return {};
    });
    if (!written) std::abort();
    auto key = domain::backup::recovery_key::RecoveryKey::generate().value().derive_backup_key().value();
    return Workspace{dir, vault, std::move(key)};
  }();
  return held;
}

void BM_SqlcipherExportAlone(benchmark::State& state) {
  auto& w = workspace();
  const fs::path target = w.dir / "plain.db";
  auto literal = w.key.sqlcipher_pragma_literal().value();
  for (auto _ : state) {
    // The last pass's copy is deleted so that O_EXCL can create the file anew. The final copy is
    // left in place, since its size is read after the loop.
    fs::remove(target);
    ::close(::open(target.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600));  // the connection creates no files
    // The source is opened with the bench key, while the attached target gets the backup key, so
    // the export encrypts the data again under another key.
    auto db = open_keyed_connection(w.vault->database_path().string(), bench::bench_key(), kOpenExisting).value();
    {
      // The path and key are bound as values, so neither needs quoting in the SQL. The inner scope
      // ends the statement before the export and the detach run on the same connection.
      auto attach = db->prepare("ATTACH DATABASE ?1 AS plain KEY ?2");
      attach->bind(1, target.string()).bind(2, literal.view());
      if (attach->step() != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db->handle()));
    }
    if (db->exec("SELECT sqlcipher_export('plain')") != SQLITE_OK || db->exec("DETACH DATABASE plain") != SQLITE_OK)
      state.SkipWithError(sqlite3_errmsg(db->handle()));
  }
  std::error_code error;
  state.counters["MB"] = static_cast<double>(fs::file_size(target, error)) / (1024.0 * 1024.0);
}

void BM_BackupFileWork(benchmark::State& state) {
  auto& w = workspace();
  const fs::path folder = w.dir / "backups";
  fs::create_directories(folder);
  const auto owner = VaultOwner::create("https://id.example.org", "bench").value();
  std::int64_t minute = 1741944600000;
  for (auto _ : state) {
    // The timestamp is the same in each pass, so the previous backup is cleared away first. This
    // also removes a staging file that a failed pass left behind, which O_EXCL would refuse to
    // create again.
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
    auto source = backup::open_backup_source_with_owner(*w.vault).value();
    vb::BackupMetadata metadata{*domain::Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001"),
                                minute,
                                "0.1.4",
                                28,
                                owner.issuer(),
                                owner.subject()};
    const fs::path staging = folder / ".talvorin-backup-bench.staging";
    ::close(::open(staging.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600));
    auto exported = vb::export_with_snapshot(*source.connection, staging, w.key, metadata, {});
    // The source connection is given up as soon as the export is over; syncing, verification and
    // publication work on the staging file alone.
    source.connection.reset();
    // The export was given a path, so the file is opened again just to have a descriptor to sync.
    const int fd = ::open(staging.c_str(), O_RDONLY);
    const bool synced = fd >= 0 && vb::sync_file(fd).has_value();
    ::close(fd);
    // Verification gets the same key, number, issuer and subject that went into the metadata; a
    // change to one side has to be made on the other too.
    auto verified = vb::verify_backup(staging, w.key, 28, owner.issuer(), owner.subject(), {});
    auto published = vb::publish(staging, folder, minute, {});
    // The results are looked at together at the end. The directory sync stands last in the
    // condition, so it runs after publication and only when the earlier steps succeeded.
    if (!exported || !synced || !verified || !published || !vb::sync_directory(folder))
      state.SkipWithError("backup failed");
  }
}

// Three fixed iterations keep the run bounded, as each one copies the whole vault; the reported
// time is their average.
BENCHMARK(BM_SqlcipherExportAlone)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BackupFileWork)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace talvorin::vault

BENCHMARK_MAIN();
