/*
 * Turns a backup into a new database encrypted under a freshly generated vault key, inside a
 * folder of its own. prepare_restore drives the work: it verifies the backup, creates the folder
 * and file, lets rekey_into copy the content through SQLCipher, then reopens the copy and compares
 * its manifest with the backup's. The backup's file identity is taken before and after, so a
 * change during the copy is noticed. OwnedFolder deletes the folder on each failure until
 * PreparedRestore takes it over.
 */
#include "vault/backup/backup_restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "vault/audit/audit_store.hpp"
#include "vault/backup/backup_files.hpp"
#include "vault/time_text.hpp"
#include "platform/log/log.hpp"

namespace talvorin::vault::backup {
namespace {

namespace fs = std::filesystem;
using domain::backup::BackupStage;
using Failure = std::unexpected<BackupError>;

std::string random_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  // The bounds are inclusive and sizeof counts the closing null: 63 - 2 = 61 is the index of the
  // last of the 62 characters.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string out;
  for (int i = 0; i < 6; ++i) out.push_back(kChars[pick(device)]);
  return out;
}

BackupError restore_database_failure(int rc, const BackupControl& control) {
  platform::log::error("backup: database stage={} code={}", control.stage(), rc);
  // The low byte is the primary code, so extended variants are judged by their family: 778
  // (SQLITE_IOERR_WRITE) becomes 10, which is not SQLITE_FULL.
  return control.failure((rc & 0xFF) == SQLITE_FULL ? BackupError::DiskFull : BackupError::VerificationFailed);
}

std::expected<void, BackupError> restore_run(Connection& db, std::string_view sql, const BackupControl& control) {
  const int rc = db.exec(sql);
  if (rc != SQLITE_OK) return Failure(restore_database_failure(rc, control));
  return {};
}

std::expected<void, BackupError> attach(Connection& db, std::string_view sql, std::string_view file,
                                        std::string_view literal, const BackupControl& control) {
  int rc = SQLITE_OK;
  auto stmt = db.prepare(sql, &rc);
  if (!stmt) return Failure(restore_database_failure(rc, control));
  // The path and key are bound as parameters, which keeps the key out of the SQL text and spares
  // any quoting. ATTACH returns no rows, so SQLITE_DONE is the success code.
  stmt->bind(1, file).bind_borrowed(2, literal);
  rc = stmt->step();
  if (rc != SQLITE_DONE) return Failure(restore_database_failure(rc, control));
  return {};
}

// The copy inside one transaction on the attached pair.
std::expected<void, BackupError> export_attached(Connection& db, const BackupControl& control) {
  if (auto begun = restore_run(db, "BEGIN DEFERRED", control); !begun) return begun;
  const auto abandon = [&](BackupError error) -> std::expected<void, BackupError> {
    db.rollback_if_open();
    return Failure(error);
  };
  // sqlcipher_export does not carry user_version over, so it is read from the source here and
  // written to the copy after the export.
  std::int64_t user_version = 0;
  {
    int rc = SQLITE_OK;
    auto stmt = db.prepare("PRAGMA talvorin_restore_source.user_version", &rc);
    if (!stmt) return abandon(restore_database_failure(rc, control));
    rc = stmt->step();
    if (rc != SQLITE_ROW) return abandon(restore_database_failure(rc, control));
    user_version = stmt->integer(0);
  }
  // The auto_vacuum mode has to be chosen before the first table exists, hence before the export.
  for (const char* sql :
       {"PRAGMA talvorin_restored.auto_vacuum=INCREMENTAL", "PRAGMA talvorin_restored.journal_mode=DELETE"})
    if (auto set = restore_run(db, sql, control); !set) return abandon(set.error());
  {
    // The SELECT is left standing on its row; the end of this block finalizes it before COMMIT
    // runs.
    int rc = SQLITE_OK;
    auto copy = db.prepare("SELECT sqlcipher_export('talvorin_restored','talvorin_restore_source')", &rc);
    if (!copy) return abandon(restore_database_failure(rc, control));
    rc = copy->step();
    // A step that ends without a row also counts as failure. It is passed on as 0 because
    // SQLITE_DONE is not an error code.
    if (rc != SQLITE_ROW) return abandon(restore_database_failure(rc == SQLITE_DONE ? 0 : rc, control));
  }
  if (auto set = restore_run(db, "PRAGMA talvorin_restored.user_version=" + std::to_string(user_version), control);
      !set)
    return abandon(set.error());
  // Last point at which cancelling still undoes the copy by rollback.
  if (control.is_cancelled()) return abandon(BackupError::Cancelled);
  if (auto committed = restore_run(db, "COMMIT", control); !committed) return abandon(committed.error());
  return {};
}

// The prepared folder, removed with its file unless kept.
struct OwnedFolder {
  // An empty path means there is nothing to delete; clearing it is how ownership is given up.
  fs::path path;
  ~OwnedFolder() {
    if (path.empty()) return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

std::expected<FileIdentity, BackupError> identify(const fs::path& file) {
  const auto identity = FileIdentity::of(file);
  if (!identity || !*identity) return Failure(BackupError::VerificationFailed);
  return **identity;
}

std::expected<void, BackupError> sync_parent(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failure(BackupError::DestinationUnavailable);
  const bool synced = sync_file(fd).has_value();
  ::close(fd);
  if (!synced) return Failure(BackupError::DestinationUnavailable);
  return {};
}

}  // namespace

void PreparedRestore::discard() {
  // The key is wiped even when no folder is held. Clearing the path afterwards makes a second call
  // leave the disk alone.
  key_.wipe();
  if (directory_.empty()) return;
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
  directory_.clear();
}

// Uses an in-memory main database with both files attached to it, since sqlcipher_export copies
// between databases of one connection. The target is written under the vault key while the source
// keeps its own.
std::expected<void, BackupError> rekey_into(const fs::path& backup, const BackupKey& backup_key, const fs::path& target,
                                            const VaultKey& key, BackupControl control) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(
      ":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // Wrapped before the result is checked, because SQLite can hand back a handle even when opening
  // fails, and that handle must still be closed.
  Connection db(raw);
  if (opened != SQLITE_OK) return Failure(BackupError::SourceUnavailable);
  sqlite3_extended_result_codes(raw, 1);
  if (!configure_memory(db)) return Failure(BackupError::SourceUnavailable);
  // The handler gets a bare pointer, so the connection has to keep the control alive as long as it
  // can call back. A nonzero return interrupts the running statement, which lets a long export be
  // cancelled midway.
  auto held = std::make_shared<BackupControl>(control);
  sqlite3_progress_handler(
      raw, 1000, [](void* context) { return static_cast<BackupControl*>(context)->is_cancelled() ? 1 : 0; },
      held.get());
  db.keep_alive(held);
  // Sets the default for databases attached later, so it must come before both ATTACH statements.
  if (db.exec("PRAGMA cipher_default_compatibility=4") != SQLITE_OK) return Failure(BackupError::VerificationFailed);
  const auto uri = immutable_file_uri(backup);
  auto source_literal = backup_key.sqlcipher_pragma_literal();
  if (!uri || !source_literal) return Failure(BackupError::VerificationFailed);
  // The vault key's literal is read where it lives, in the key's locked page, not copied.
  const std::span<const char> target_literal = key.sqlcipher_raw_key();
  if (auto done =
          attach(db, "ATTACH DATABASE ?1 AS talvorin_restore_source KEY ?2", *uri, source_literal->view(), control);
      !done)
    return done;
  source_literal->clear();
  const std::string target_text = target.string();
  if (auto done = attach(db, "ATTACH DATABASE ?1 AS talvorin_restored KEY ?2", target_text,
                         std::string_view(target_literal.data(), target_literal.size()), control);
      !done)
    return done;
  // Cipher settings must be in place before the first page of the new database is written.
  if (db.exec("PRAGMA talvorin_restored.cipher_compatibility=4") != SQLITE_OK)
    return Failure(BackupError::VerificationFailed);
  control.set_stage(BackupStage::Exporting);
  return export_attached(db, control);
}

std::expected<PreparedRestore, BackupError> prepare_restore(const fs::path& backup, const BackupKey& key,
                                                            std::int64_t schema_version, std::string_view issuer,
                                                            std::string_view subject, const fs::path& parent,
                                                            BackupControl control) {
  if (control.is_cancelled()) return Failure(BackupError::Cancelled);
  std::error_code error;
  // Only the parent folder is resolved. The last component is kept as given, so a symbolic link
  // there reaches identify and is refused instead of being followed. A bare file name has an empty
  // parent, which becomes ".".
  const fs::path folder = fs::canonical(backup.parent_path().empty() ? fs::path(".") : backup.parent_path(), error);
  if (error || !backup.has_filename()) return Failure(BackupError::VerificationFailed);
  const fs::path file = folder / backup.filename();
  const auto before = identify(file);
  if (!before) return Failure(before.error());
  auto manifest = verify_backup(file, key, schema_version, issuer, subject, control);
  if (!manifest) return Failure(manifest.error());

  const fs::path workspace_parent = fs::canonical(parent, error);
  if (error) return Failure(BackupError::DestinationUnavailable);
  const std::string operation = random_uuid_v4();
  const auto operation_id = domain::Uuid::parse(operation);
  if (!operation_id) return Failure(BackupError::DestinationUnavailable);
  OwnedFolder prepared{workspace_parent / (std::string(kRestoreFolderPrefix) + operation + "-" + random_suffix())};
  if (::mkdir(prepared.path.c_str(), 0700) != 0) {
    // mkdir also fails when the name already exists; clearing the path stops the destructor from
    // deleting a folder this call did not create.
    prepared.path.clear();
    return Failure(BackupError::DestinationUnavailable);
  }
  const fs::path database = prepared.path / "talvorin.db";
  // Creates the file with owner-only access before SQLite sees it; SQLite accepts an empty file as
  // a new database. The descriptor stays open until the copy's connection is gone, because closing
  // any descriptor of a file drops the process's POSIX locks on it, including those SQLite holds.
  const int fd = ::open(database.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Failure(BackupError::DestinationUnavailable);
  auto new_key = VaultKey::generate();
  if (!new_key) {
    ::close(fd);
    return Failure(BackupError::DestinationUnavailable);
  }
  control.set_stage(BackupStage::Exporting);
  if (auto copied = rekey_into(file, key, database, *new_key, control); !copied) {
    ::close(fd);
    return Failure(copied.error());
  }
  // fsync works on the file, not on one descriptor's writes, so this also flushes the pages SQLite
  // wrote through its own.
  const bool synced = sync_file(fd).has_value();
  ::close(fd);
  if (!synced) return Failure(BackupError::DestinationUnavailable);
  {
    // Reopening proves that the new key really decrypts the file. The manifest comparison then
    // ties the copy to the backup verified at the start, and the connection closes with this block
    // before the folder is handed over.
    const std::span<const char> literal = new_key->sqlcipher_raw_key();
    auto restored = open_keyed_file(database, std::string_view(literal.data(), literal.size()));
    if (!restored) return Failure(restored.error());
    auto copy = verify_connection(**restored, schema_version, issuer, subject, control);
    if (!copy) return Failure(copy.error());
    if (!audit::verify_chain(**restored)) return Failure(control.failure(BackupError::VerificationFailed));
    if (*copy != *manifest) return Failure(BackupError::VerificationFailed);
  }
  // FileIdentity::of is used directly instead of identify so that a backup removed during the copy
  // is reported as SourceChanged.
  const auto after = FileIdentity::of(file);
  if (!after) return Failure(BackupError::SourceChanged);
  if (!*after) return Failure(BackupError::VerificationFailed);
  if (**after != *before) return Failure(BackupError::SourceChanged);
  if (control.is_cancelled()) return Failure(BackupError::Cancelled);
  // The first flush secures the database's entry in its folder, the second the folder's entry in
  // the workspace parent; without both, a power loss could drop the finished copy.
  if (!sync_directory(prepared.path) || !sync_parent(workspace_parent))
    return Failure(BackupError::DestinationUnavailable);
  // The exchange empties the guard's path, so its destructor deletes nothing and the result alone
  // holds the folder.
  PreparedRestore out(std::move(*manifest), std::exchange(prepared.path, {}), *operation_id, std::move(*new_key));
  return out;
}

}  // namespace talvorin::vault::backup
