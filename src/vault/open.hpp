// The building blocks with which the workspace opens its database: the private folder and
// file modes, the keyed SQLCipher open with its key check, the connection settings and the
// update hook that keeps the vocabulary cache honest. Each is a plain function; the caller
// holds the vault's connection-state lock around them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "vault/database.hpp"
#include "vault/vault_key.hpp"
#include "vault/vocabulary_cache.hpp"

namespace talvorin::vault {

inline constexpr const char* kDatabaseFileName = "talvorin.db";

inline constexpr int kOpenCreate = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
inline constexpr int kOpenExisting = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
inline constexpr int kOpenProbe = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

inline constexpr std::string_view kVacuumBatch = "PRAGMA auto_vacuum = INCREMENTAL;";
// SQLCipher's memory security stays at the library's default, off. Turned on, it is
// process-wide and cannot be undone, and it locks, unlocks and scrubs every allocation of
// the library with a system call each: most of the cost of opening any connection, keyed
// or not. The key material does not depend on it: SQLCipher keeps keys in a private heap
// locked once and wiped on release, and our copy lives in the key's own locked page (see
// VaultKey), handed over with `sqlite3_key_v2` rather than as SQL text.
inline constexpr std::string_view kSessionSettingsBatch =
    "PRAGMA foreign_keys = ON;"
    "PRAGMA secure_delete = ON;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA busy_timeout = 5000;";
// FULL syncs the log at every commit, so a commit is on the disk when COMMIT returns: an
// anchored commit moves the keyring's anchor to its head only after that, and what the page is
// told was saved survives a power cut. NORMAL would leave the last commits to roll back there,
// with the anchor ahead of the database. One setting for every commit rather than a sync before
// the anchor's second phase: the level cannot change inside a transaction, and commits that are
// not audited (a recording's chunks among them) are acknowledged to the page too.
inline constexpr std::string_view kJournalSettingsBatch =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = FULL;"
    "PRAGMA journal_size_limit = 67108864;";

Status ensure_private_dir(const std::filesystem::path& folder);
Status restrict_file_permissions(const std::filesystem::path& file);
Status restrict_database_files(const std::filesystem::path& database);

// The read-only probe of an existing database: a "file:" URI, or none when the path cannot be
// written as one. A database without a log is read as immutable, which creates no file beside
// it. With a log beside it (left by a crash, a power cut or a connection still closing),
// committed pages may be only in the log and the file half copied, so the probe reads through
// the log under the usual locks.
std::optional<std::string> probe_uri(const std::filesystem::path& database);

// Opens, keys and proves the key; the connection closes without a checkpoint until the
// caller sets that back with `set_checkpoint_on_close`.
Result<std::unique_ptr<Connection>> open_keyed_connection(const std::string& path, const VaultKey& key, int flags);
Status set_checkpoint_on_close(Connection& connection, bool checkpoint);

// Runs one of the settings batches above with the generic conversion of a failure.
Status apply_batch(Connection& connection, std::string_view batch);

// Registers the update hook that empties `cache` on every change of the vocabulary or the
// settings row; the closure lives as long as the connection.
Status open_state(Connection& connection, std::shared_ptr<VocabularyCache> cache);

}  // namespace talvorin::vault
