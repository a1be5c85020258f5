/*
 * Decides whether an open database is new, is ready for this owner, or must be refused.
 * `is_initialized` looks at the table list, then the stored version, then the stored owner, and
 * stops at the first one that doesn't fit, so the later queries can rely on `meta` being there.
 * False is kept for a database without tables; a foreign or damaged one comes back as an error, so
 * a caller can't mistake it for a new one.
 */
#include "vault/schema.hpp"

#include "domain/errors/workspace_storage_error.hpp"

namespace talvorin::vault {
namespace {

WorkspaceError database_failure() { return WorkspaceError::from_database_failure(); }

}  // namespace

// `found` may be a word instead of a number: "unversioned" when tables exist without `meta`,
// "missing" when `meta` has no version row. The 28 in the sentence is plain text and doesn't
// follow `kVersion`.
WorkspaceError version_mismatch(std::string_view found) {
  return WorkspaceError(WorkspaceErrorCode::SchemaMismatch,
                        "Workspace format " + std::string(found) +
                            " is incompatible with this preview (format 28). Use a compatible preview or a "
                            "separate development workspace.");
}

Result<bool> is_initialized(Connection& connection, const VaultOwner& owner) {
  bool has_meta = false;
  {
    auto stmt = TRY(connection.prepare_or_error(
        "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'meta')"));
    if (!TRY(stmt.next_row())) return std::unexpected(database_failure());
    has_meta = stmt.integer(0) != 0;
  }
  if (!has_meta) {
    // `_` matches any character in LIKE, so it is escaped to skip only names that start with
    // "sqlite_", SQLite's own tables. A table named "sqlitex" would still count as foreign
    // content.
    auto stmt = TRY(connection.prepare_or_error(
        "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\')"));
    if (!TRY(stmt.next_row())) return std::unexpected(database_failure());
    if (stmt.integer(0) == 0) return false;
    return std::unexpected(version_mismatch("unversioned"));
  }
  {
    auto stmt = TRY(connection.prepare_or_error("SELECT value FROM meta WHERE key = 'schema_version'"));
    if (!TRY(stmt.next_row())) return std::unexpected(version_mismatch("missing"));
    const std::string version = stmt.text(0);
    // The versions are compared as text, so "028" or "28 " is a mismatch too.
    if (version != kVersionText) return std::unexpected(version_mismatch(version));
  }
  // The two scalar subqueries give one row even when a key is absent, and the absent value is then
  // NULL. A lost owner entry is therefore caught by the `is_null` test, not by a missing row.
  auto stmt =
      TRY(connection.prepare_or_error("SELECT (SELECT value FROM meta WHERE key = 'owner_issuer'), (SELECT value FROM "
                                      "meta WHERE key = 'owner_subject')"));
  if (!TRY(stmt.next_row())) return std::unexpected(database_failure());
  if (stmt.is_null(0) || stmt.is_null(1)) {
    return domain::fail(domain::WorkspaceStorageError::AccountBindingUnreadable);
  }
  if (stmt.text(0) != owner.issuer() || stmt.text(1) != owner.subject()) return std::unexpected(account_mismatch());
  return true;
}

}  // namespace talvorin::vault
