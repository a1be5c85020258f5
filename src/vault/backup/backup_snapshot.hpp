// A backup file: a SQLCipher copy of the vault from one read snapshot, keyed with the backup
// key, with voice biometrics projected out and a `backup_manifest` row that names the backup,
// its owner and schema and counts every table's rows. This module writes it
// (`export_with_snapshot`) and proves a file is one (`verify_backup`): opened read-only and
// immutable, cipher and page integrity, owner and schema, manifest and counts, no voice data.
// Stateless; every call blocks. A running export or verification stops within 1000 SQLite
// steps of the control's cancel flag being set.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "domain/backup/backup.hpp"
#include "domain/backup/recovery_key.hpp"
#include "domain/uuid.hpp"
#include "vault/database.hpp"

namespace talvorin::vault::backup {

using domain::backup::BackupControl;
using domain::backup::BackupError;
using domain::backup::recovery_key::BackupKey;

inline constexpr std::string_view kAppVersion = "0.1.4";

struct BackupMetadata {
  domain::Uuid backup_id;
  std::int64_t created_at_ms = 0;
  std::string app_version;
  std::int64_t schema_version = 0;
  std::string owner_issuer;
  std::string owner_subject;
  friend bool operator==(const BackupMetadata&, const BackupMetadata&) = default;
};

struct BackupManifest {
  BackupMetadata metadata;
  std::map<std::string, std::uint64_t> row_counts;
  friend bool operator==(const BackupManifest&, const BackupManifest&) = default;
};

std::expected<void, BackupError> validate_metadata(const BackupMetadata& metadata);
std::expected<BackupManifest, BackupError> read_manifest(Connection& connection);
// Rows per table of `main`, SQLite's own tables and the manifest left out; none on failure.
std::optional<std::map<std::string, std::uint64_t>> table_counts(Connection& connection);

// The vault's file copied into `staging` (an empty file) under one read transaction.
std::expected<BackupManifest, BackupError> export_with_snapshot(Connection& source,
                                                                const std::filesystem::path& staging,
                                                                const BackupKey& key, const BackupMetadata& metadata,
                                                                BackupControl control);

std::expected<BackupManifest, BackupError> verify_backup(const std::filesystem::path& file, const BackupKey& key,
                                                         std::int64_t schema_version, std::string_view issuer,
                                                         std::string_view subject, BackupControl control);

// "file:" URI of the canonical path, read-only and immutable; none when it cannot be written.
std::optional<std::string> immutable_file_uri(const std::filesystem::path& path);
// Opens a backup-format file read-only and immutable with a raw-key literal, proving the key.
std::expected<std::unique_ptr<Connection>, BackupError> open_keyed_file(const std::filesystem::path& file,
                                                                        std::string_view literal);
// The checks of `verify_backup` on an open connection.
std::expected<BackupManifest, BackupError> verify_connection(Connection& connection, std::int64_t schema_version,
                                                             std::string_view issuer, std::string_view subject,
                                                             BackupControl control);

// The settings every backup connection gets: memory temp store, no trusted schema, 5 s busy
// wait, no checkpoint on close. Not the library's memory security: it is process-wide and can't
// be turned off, so one backup would make every later connection of the application lock and
// scrub each allocation (about 9x slower opens). Keys stay protected without it: the library
// keeps them in its own locked, wiped heap, and key literals are bound borrowed, never copied
// into its general heap.
bool configure_memory(Connection& connection);

}  // namespace talvorin::vault::backup
