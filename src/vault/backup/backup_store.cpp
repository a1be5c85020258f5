/*
 * Reads and changes the single backup settings row and the list of recorded backups. Reads run
 * through with_connection, while settings changes and record_backup run through
 * with_audited_transaction and append an audit event beside the change. History entries are
 * matched by the exact text of their destination, so callers must pass the same spelling when
 * recording and when listing. SQL errors on the read paths become one general database error, and
 * stored values that cannot be parsed get their own message.
 */
#include "vault/backup/backup_store.hpp"

#include <ctime>

#include "core/base/try.hpp"
#include "domain/uuid.hpp"
#include "vault/audited_write.hpp"
#include "vault/schema.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::backup {
namespace {

namespace fs = std::filesystem;
using domain::audit::AuditEventKind;

constexpr std::string_view kSettingsUnreadable = "The backup settings could not be read.";
constexpr std::string_view kHistoryUnreadable = "The backup history could not be read.";

WorkspaceError generic() { return WorkspaceError::from_database_failure(); }

// Walks the text one character at a time: the lead byte gives the number of continuation bytes,
// each of which must have the form 10xxxxxx. For C3 A9, C3 >> 5 is 6, so one more byte is
// expected, A9 & C0 is 80, and i moves on by 2. Empty text is valid.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if ((c >> 5) == 6) {
      extra = 1;
    } else if ((c >> 4) == 14) {
      extra = 2;
    } else if ((c >> 3) == 30) {
      extra = 3;
    } else {
      return false;
    }
    // Rejects a character cut off by the end of the text and keeps text[i + k] in range below. A
    // lone C3 gives 0 + 1 >= 1 and fails.
    if (i + extra >= text.size() && extra > 0) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// An audited write of the settings row with one `backup_settings_changed` event.
Status change_settings(Vault& vault, std::string_view sql, const std::function<void(Statement&)>& bind) {
  return with_audited_transaction(vault, [&](Connection& tx, domain::audit::AuditHead& head) -> Status {
    auto stmt = TRY(tx.prepare_or_error(sql));
    bind(stmt);
    TRY_VOID(stmt.run());
    // Must directly follow the UPDATE: changes() reports the latest write, so an event appended
    // first could replace the count.
    TRY_VOID(require_settings_row(tx.changes()));
    head = TRY(append_audit_event(tx, head, AuditEventKind::BackupSettingsChanged, std::nullopt));
    return {};
  });
}

}  // namespace

domain::backup::BackupSettings BackupConfiguration::view(bool recovery_key_configured, std::int64_t now_ms) const {
  domain::backup::BackupSettings out;
  out.destination_name = domain::backup::destination_name(destination);
  out.automatic = automatic;
  out.last_success_at_ms = last_success_at;
  out.recovery_key_configured = recovery_key_configured;
  out.overdue = domain::backup::is_overdue(now_ms, last_success_at, workspace_created_at);
  return out;
}

// Updates select id 1, the primary key, so the count is 1 or, when the row is missing, 0. Without
// this check an UPDATE that matched nothing would pass as success.
Status require_settings_row(std::int64_t n) {
  if (n == 1) return {};
  return std::unexpected(WorkspaceError::vault("The backup settings could not be saved. Open the workspace again."));
}

Result<BackupConfiguration> backup_configuration(Vault& vault) {
  return vault.with_connection([](Connection& db) -> Result<BackupConfiguration> {
    BackupConfiguration out;
    {
      // The inner block ends this statement before the settings row is queried.
      auto meta = db.prepare("SELECT value FROM meta WHERE key='created_at'");
      if (!meta || meta->step() != SQLITE_ROW) return std::unexpected(generic());
      const auto created = parse_rfc3339_ms(meta->text(0));
      if (!created) {
        return std::unexpected(WorkspaceError(WorkspaceErrorCode::VaultUnreadable, std::string(kSettingsUnreadable)));
      }
      out.workspace_created_at = *created;
    }
    auto row = db.prepare("SELECT destination,automatic,last_success_at FROM backup_settings WHERE id=1");
    if (!row || row->step() != SQLITE_ROW) return std::unexpected(generic());
    // NULL leaves the optional empty, which keeps "no destination chosen" apart from a path;
    // last_success_at is treated the same way.
    if (!row->is_null(0)) out.destination = fs::path(row->text(0));
    out.automatic = row->integer(1) != 0;
    if (!row->is_null(2)) out.last_success_at = row->integer(2);
    return out;
  });
}

Status set_automatic_backups(Vault& vault, bool automatic) {
  return change_settings(vault, "UPDATE backup_settings SET automatic=?1 WHERE id=1",
                         [&](Statement& stmt) { stmt.bind(1, std::int64_t{automatic ? 1 : 0}); });
}

Status set_backup_destination(Vault& vault, const fs::path& folder) {
  std::error_code error;
  // Resolves links and relative parts and fails if the folder does not exist, so one folder
  // reached by two spellings is stored as one text.
  const fs::path canonical = fs::canonical(folder, error);
  if (error || !fs::is_directory(canonical, error) || error)
    return std::unexpected(WorkspaceError::validation("Choose an available backup folder."));
  const std::string text = canonical.string();
  // Counts bytes, while the column's CHECK counts characters. UTF-8 never has more characters than
  // bytes, so a text accepted here also fits the column.
  if (text.size() > 4096 || !valid_utf8(text))
    return std::unexpected(WorkspaceError::validation("Choose another backup folder."));
  return change_settings(vault, "UPDATE backup_settings SET destination=?1 WHERE id=1",
                         [&](Statement& stmt) { stmt.bind(1, text); });
}

Status record_backup(Vault& vault, const VaultOwner& owner, const ManagedBackup& managed,
                     std::string_view destination) {
  const std::string receipt = managed.to_json_text();
  return with_audited_transaction(vault, [&](Connection& tx, domain::audit::AuditHead& head) -> Status {
    // Checked inside the transaction that writes the record, so the owner and the new rows belong
    // to the same database state.
    if (!TRY(vault::is_initialized(tx, owner))) return std::unexpected(account_mismatch());
    // A name published again was freed by removing its file: the entry that held it names a file
    // that is gone, and two entries of one name would stop every later pruning.
    auto superseded = TRY(tx.prepare_or_error(
        "DELETE FROM backup_history WHERE destination=?1 AND json_extract(managed_file,'$.filename')=?2"));
    // Deleting no row is the normal case for a new file name, so the count is not checked.
    TRY_VOID(superseded.bind(1, destination).bind(2, managed.filename).run());
    auto insert = TRY(
        tx.prepare_or_error("INSERT INTO backup_history(id,destination,created_at,managed_file) VALUES(?1,?2,?3,?4)"));
    // The id is the primary key: recording the same id again fails here, unless the DELETE above
    // has just removed that entry.
    TRY_VOID(insert.bind(1, managed.id).bind(2, destination).bind(3, managed.created_at_ms).bind(4, receipt).run());
    auto update = TRY(tx.prepare_or_error("UPDATE backup_settings SET last_success_at=?1 WHERE id=1"));
    // Stores the backup's own creation time, not the time of recording: a backup made at 1000 and
    // recorded at 5000 sets 1000.
    TRY_VOID(update.bind(1, managed.created_at_ms).run());
    TRY_VOID(require_settings_row(tx.changes()));
    head = TRY(append_audit_object(tx, head, AuditEventKind::BackupCreated, managed.id));
    return {};
  });
}

Result<std::vector<ManagedBackup>> managed_backups(Vault& vault, const fs::path& destination) {
  const std::string text = destination.string();
  if (!valid_utf8(text)) return std::unexpected(WorkspaceError::validation("Choose another backup folder."));
  return vault.with_connection([&](Connection& db) -> Result<std::vector<ManagedBackup>> {
    // Compares the destination as given, without resolving it as set_backup_destination does. The
    // id breaks ties between equal times, so the order is stable.
    auto stmt = db.prepare(
        "SELECT managed_file FROM backup_history WHERE destination=?1 ORDER BY created_at DESC,id LIMIT 10001");
    if (!stmt) return std::unexpected(generic());
    stmt->bind(1, text);
    std::vector<ManagedBackup> out;
    for (;;) {
      const int rc = stmt->step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(generic());
      const std::string receipt = stmt->text(0);
      // A full list makes the next row an error instead of cutting the list short, and one receipt
      // that does not parse fails the whole call. A caller therefore never acts on a partial
      // history.
      auto parsed = receipt.size() <= 8192 && out.size() < kMaxHistory ? ManagedBackup::parse(receipt) : std::nullopt;
      if (!parsed) return std::unexpected(WorkspaceError::vault(std::string(kHistoryUnreadable)));
      out.push_back(std::move(*parsed));
    }
    return out;
  });
}

Status remove_backup_history(Vault& vault, const std::vector<std::string>& ids) {
  if (ids.size() > kMaxHistory)
    return std::unexpected(WorkspaceError::vault("The backup history could not be updated."));
  return vault.with_write_connection([&](Connection& db) -> Status {
    // The protocol's transaction: every id goes, or none.
    for (const auto& id : ids) {
      auto stmt = db.prepare("DELETE FROM backup_history WHERE id=?1");
      if (!stmt) return std::unexpected(generic());
      stmt->bind(1, id);
      // An id that is not in the table also ends in SQLITE_DONE, so repeating a removal succeeds.
      if (stmt->step() != SQLITE_DONE) return std::unexpected(generic());
    }
    return {};
  });
}

// Answers from the history table, so a backup whose entry was pruned or superseded gives false as
// well.
Result<bool> backup_was_completed(Vault& vault, std::string_view backup_id) {
  return vault.with_connection([&](Connection& db) -> Result<bool> {
    auto stmt = db.prepare("SELECT EXISTS(SELECT 1 FROM backup_history WHERE id=?1)");
    if (!stmt) return std::unexpected(generic());
    stmt->bind(1, backup_id);
    // SELECT EXISTS yields one row holding 0 or 1 whether or not the id is found, so no row means
    // a failed query.
    if (stmt->step() != SQLITE_ROW) return std::unexpected(generic());
    return stmt->integer(0) != 0;
  });
}

}  // namespace talvorin::vault::backup
