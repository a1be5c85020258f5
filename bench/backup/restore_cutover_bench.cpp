// The restore cut-over (journal, archived keys, folder renames, key swap, the restored vault
// opened and checked, the activity record) next to copying the same restored workspace folder
// with a full sync, in one run. The workspace holds 2,000 sessions and stored audio in 64 KiB
// chunks: TALVORIN_BENCH_RESTORE_MB megabytes of it (256 by default). Each cut-over gets a
// freshly prepared restore, made outside the timed part. The figure to read is the ratio of the
// two times, and the cut-over's time beyond the copy; read it from an optimised build, since the
// sanitizers slow the cut-over's cipher checks far more than the copy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "services/backup/backup_work.hpp"
#include "services/backup/recovery_context.hpp"
#include "services/backup/recovery_service.hpp"
#include "services/backup/restore_cutover.hpp"
#include "services/backup/restore_journal.hpp"
#include "services/backup/restore_selection.hpp"
#include "tests/vault/audit/audit_fixture.hpp"
#include "vault/backup/backup_activation.hpp"
#include "vault/backup/backup_restore.hpp"
#include "vault/backup/backup_store.hpp"
#include "vault/time_text.hpp"

namespace talvorin::services::backup {
namespace {

namespace fs = std::filesystem;
namespace vt = vault::testing;

constexpr int kSessions = 2000;
// The audio is stored in pieces of this size, and the chunk_size literal 65536 in the media insert
// of seed() must stay equal to it.
constexpr std::size_t kChunk = 64 * 1024;
constexpr const char* kClient = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::size_t megabytes() {
  const char* given = std::getenv("TALVORIN_BENCH_RESTORE_MB");
  return given ? static_cast<std::size_t>(std::strtoul(given, nullptr, 10)) : 256;
}

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "restore bench: %s failed\n", what);
  std::abort();
}

// One workspace, its keyring and a published backup of it; the vault handle is rebuilt after
// each restore, as the next unlock builds it.
struct Workspace {
  // Members are initialised in the order they are declared: the keyring's path needs dir, and the
  // anchors need both the keyring and the identity, so these lines cannot be reordered freely.
  fs::path dir = vt::fresh_dir("restore-bench");
  std::shared_ptr<platform::keychain::Keychain> keyring = std::make_shared<vt::FileKeychain>(dir / "keyring");
  std::shared_ptr<vault::SecurityIdentity> identity = std::make_shared<vault::SecurityIdentity>(
      vault::SecurityIdentity::for_owner("org.example.talvorin", vt::test_owner()).value());
  std::shared_ptr<vault::audit::KeychainAuditAnchorStore> anchors =
      std::make_shared<vault::audit::KeychainAuditAnchorStore>(keyring, *identity);
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<RecoveryKeyService> keys;
  std::shared_ptr<RestoreService> restores;
  std::unique_ptr<RestoreJournalStore> journal;
  std::optional<domain::backup::recovery_key::RecoveryKey> recovery;
  fs::path backup;

  // The services built on the vault are let go before the vault, and the folder is deleted after
  // them. The error code keeps a failed deletion from throwing out of the destructor.
  ~Workspace() {
    restores.reset();
    keys.reset();
    vault.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Runs once before seeding and again after each cut-over. The services were built with the old
  // vault, so they are dropped before it is replaced and made again on the new one.
  void rebuild() {
    restores.reset();
    keys.reset();
    vault = std::make_shared<vault::Vault>(
        dir / "vault", std::make_shared<vault::KeychainKeyProvider>(keyring, "org.example.talvorin.vault",
                                                                    vault::KeychainKeyProvider::kAccount));
    require(vault->install_audit_store(vt::test_owner(), anchors).has_value(), "installing the log");
    // The fixed key is stored only while the keyring has none, as on the first call. Later calls
    // find a key there and must open the vault with that one, since a cut-over swaps keys.
    if (!vault->key_provider()->load_existing_key().value()) {
      require(vault->key_provider()->store_new_key(vt::fixed_key(1)).has_value(), "storing the key");
    }
    const auto key = vault->key_provider()->load_existing_key().value();
    require(vt::open_audited(*vault, *key, vt::test_owner(), anchors).has_value(), "opening");
    keys = std::make_shared<RecoveryKeyService>(vault, keyring);
    restores = std::make_shared<RestoreService>(vault, nullptr);
    journal = std::make_unique<RestoreJournalStore>(keyring, *identity);
  }

  RecoveryContext context() { return RecoveryContext::bind(*vault, keyring, *identity, {}).value(); }

  void seed() {
    auto client = vault->with_write_connection([&](vault::Connection& db) {
      return db.exec_or_error(std::string("INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,") +
                              "color,created_at,updated_at) VALUES ('" + kClient +
                              "','Ana','CL-001','','','','','','lilac','t','t')");
    });
    require(client.has_value(), "the client");
    const std::size_t chunks = megabytes() * 1024 * 1024 / kChunk;
    // The added one keeps the sessions' room above the chunk count. With 256 MB there are 4,096
    // chunks and 4096 / 2000 + 1 = 3 per session: the first 1,365 sessions get three, the next
    // gets the last one, and the others have a media row with no chunks.
    const std::size_t per_session = chunks / kSessions + 1;
    std::mt19937 random(7);
    std::string blob(kChunk, '\0');
    auto written = vault->with_write_connection([&](vault::Connection& db) -> Status {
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
        TRY_VOID(media.bind(1, media_id).run());
        // A statement that has run must be reset before SQLite accepts new bindings, and these
        // three are reused for every row.
        sqlite3_reset(media.handle());
        TRY_VOID(session.bind(1, std::string(id)).bind(2, std::string(kClient)).bind(3, media_id).run());
        sqlite3_reset(session.handle());
        for (std::size_t c = 0; c < per_session && left > 0; ++c, --left) {
          for (auto& byte : blob) byte = static_cast<char>(random());
          chunk.bind(1, media_id).bind(2, static_cast<std::int64_t>(c));
          // SQLITE_STATIC makes SQLite read blob in place without a copy. That holds here because
          // the buffer is not rewritten until the row has been inserted and the statement reset.
          sqlite3_bind_blob(chunk.handle(), 3, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
          TRY_VOID(chunk.run());
          sqlite3_reset(chunk.handle());
        }
      }
      return {};
    });
    require(written.has_value(), "seeding");
  }

  // The backup every restore brings back.
  void back_up() {
    const fs::path folder = dir / "backups";
    fs::create_directories(folder);
    recovery.emplace(domain::backup::recovery_key::RecoveryKey::generate().value());
    require(context().store->save(*recovery, false, 0).has_value(), "saving the recovery key");
    require(vault::backup::set_backup_destination(*vault, folder).has_value(), "the backup folder");
    require(backup_work(*vault, *keys, context(), vault::random_uuid_v4(), BackupControl{}).has_value(), "backing up");
    // Takes the first entry the folder lists, which relies on the folder holding nothing but the
    // one backup just made.
    backup = fs::directory_iterator(folder)->path();
  }

  // A restore chosen, proved with its key and prepared beside the workspace: ready to cut over.
  vault::backup::PreparedRestore prepare() {
    // The id from select() ties the steps together: the key is handed over for it in revealed text
    // form, and take_verified() then gives up the prepared restore under the same id.
    const auto id = restores->select(backup).value();
    require(restores->verify({id, recovery->encode_for_reveal().value()}).has_value(), "verifying");
    return restores->take_verified(id).value();
  }

  // Previous workspaces kept beside after a restore.
  void remove_kept() {
    // Without this the disk would gain another whole workspace with each iteration.
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with(".talvorin-before-restore-")) fs::remove_all(entry.path());
    }
  }
};

// Made on first use; closed by main before the libraries' own teardown at exit.
std::unique_ptr<Workspace>& held() {
  static std::unique_ptr<Workspace> workspace;
  return workspace;
}

Workspace& workspace() {
  // The order matters: rebuild() opens the vault that seed() fills, and the backup must come after
  // the rows it is to contain. Both benchmarks call this before their loops, so none of it is
  // timed.
  if (!held()) {
    held() = std::make_unique<Workspace>();
    held()->rebuild();
    held()->seed();
    held()->back_up();
  }
  return *held();
}

int sync_fd(int fd) { return ::fsync(fd); }

void BM_CopyRestoredWorkspace(benchmark::State& state) {
  auto& w = workspace();
  auto prepared = w.prepare();
  const fs::path source = prepared.directory();
  const fs::path target = w.dir / "copy";
  for (auto _ : state) {
    state.PauseTiming();
    // copy_file refuses an existing target, so the previous copy has to go first, and outside the
    // timed part.
    fs::remove_all(target);
    state.ResumeTiming();
    fs::create_directory(target);
    // The listing does not descend, so the restored folder must hold plain files only; copy_file
    // throws on a directory.
    for (const auto& entry : fs::directory_iterator(source)) {
      const fs::path copied = target / entry.path().filename();
      fs::copy_file(entry.path(), copied);
      const int fd = ::open(copied.c_str(), O_RDONLY);
      require(fd >= 0 && sync_fd(fd) == 0, "syncing the copy");
      ::close(fd);
    }
    // Syncing the files does not guarantee that their names in the new folder reach the disk, so
    // the folder is synced as well.
    const int folder = ::open(target.c_str(), O_RDONLY | O_DIRECTORY);
    require(folder >= 0 && sync_fd(folder) == 0, "syncing the folder");
    ::close(folder);
  }
  fs::remove_all(target);
  std::error_code error;
  state.counters["MB"] = static_cast<double>(fs::file_size(source / "talvorin.db", error)) / (1024.0 * 1024.0);
}

void BM_RestoreCutover(benchmark::State& state) {
  auto& w = workspace();
  for (auto _ : state) {
    state.PauseTiming();
    auto prepared = w.prepare();
    auto material = vault::backup::restore_current_material(*w.vault, vt::test_owner()).value();
    require(w.vault->lock().has_value(), "locking");
    VaultRestoreAdmission admission(w.vault, vt::test_owner(), std::move(material.first), material.second);
    state.ResumeTiming();
    // The one timed statement. It consumes the prepared restore, which is why each iteration makes
    // its own.
    const auto done = commit_restore(admission, std::move(prepared), *w.journal);
    state.PauseTiming();
    if (!done) state.SkipWithError(std::string(message(done.error())).c_str());
    // The vault was locked for the cut-over, so the next prepare() needs a newly opened one.
    w.rebuild();
    w.remove_kept();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_CopyRestoredWorkspace)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// Time on the clock is measured because waits for the disk use no CPU time. The fixed count of
// three keeps the library from adding iterations, each with a costly untimed preparation, to reach
// its minimum time.
BENCHMARK(BM_RestoreCutover)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace talvorin::services::backup

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  talvorin::services::backup::held().reset();
  benchmark::Shutdown();
  return 0;
}
