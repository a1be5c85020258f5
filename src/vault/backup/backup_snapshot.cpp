/*
 * Writes an encrypted backup through a second database attached to the source connection, and
 * proves that a finished file is such a backup. The export checks the owner, counts the rows,
 * attaches the staging file, copies everything, strips the voice data and writes the manifest, all
 * in one transaction on the source. The counts are taken from the source and adjusted beforehand
 * to what the stripped copy will hold, so the counting and the stripping must change together.
 * Verification opens the file by itself, reads every page, runs both integrity checks, then
 * compares identity, manifest and fresh counts. The control runs through both paths, carrying the
 * stage, the cancel flag and the final choice of error.
 */
#include "vault/backup/backup_snapshot.hpp"
#include "platform/log/log.hpp"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace talvorin::vault::backup {
namespace {

namespace fs = std::filesystem;
using domain::backup::BackupStage;
using Outcome = std::expected<void, BackupError>;

// Extended codes carry the primary code in their low byte, so masking folds a whole family into
// one name: SQLITE_IOERR_READ is 266, and 266 & 0xFF is 10, SQLITE_IOERR. The tokens are fixed
// text, so no path, SQL or row content reaches the log from here.
platform::log::Token class_name(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_INTERNAL:
      return "InternalMalfunction";
    case SQLITE_PERM:
      return "PermissionDenied";
    case SQLITE_ABORT:
      return "OperationAborted";
    case SQLITE_BUSY:
      return "DatabaseBusy";
    case SQLITE_LOCKED:
      return "DatabaseLocked";
    case SQLITE_NOMEM:
      return "OutOfMemory";
    case SQLITE_READONLY:
      return "ReadOnly";
    case SQLITE_INTERRUPT:
      return "OperationInterrupted";
    case SQLITE_IOERR:
      return "SystemIoFailure";
    case SQLITE_CORRUPT:
      return "DatabaseCorrupt";
    case SQLITE_NOTFOUND:
      return "NotFound";
    case SQLITE_FULL:
      return "DiskFull";
    case SQLITE_CANTOPEN:
      return "CannotOpen";
    case SQLITE_PROTOCOL:
      return "FileLockingProtocolFailed";
    case SQLITE_SCHEMA:
      return "SchemaChanged";
    case SQLITE_TOOBIG:
      return "TooBig";
    case SQLITE_CONSTRAINT:
      return "ConstraintViolation";
    case SQLITE_MISMATCH:
      return "TypeMismatch";
    case SQLITE_MISUSE:
      return "ApiMisuse";
    case SQLITE_NOLFS:
      return "NoLargeFileSupport";
    case SQLITE_AUTH:
      return "AuthorizationForStatementDenied";
    case SQLITE_RANGE:
      return "ParameterOutOfRange";
    case SQLITE_NOTADB:
      return "NotADatabase";
    default:
      return "Unknown";
  }
}

// One line on standard error naming the stage and the database's result class; `rc` 0 for
// a failure that carries none. A full disk is the person's to fix, so it is named as such.
BackupError database_failure(int rc, BackupControl control) {
  if (rc == 0) {
    platform::log::error("backup: database stage={} code=None", control.stage());
  } else {
    platform::log::error("backup: database stage={} code=Some({})", control.stage(), class_name(rc));
  }
  // The error chosen here is only a proposal: control.failure decides what the caller gets. A code
  // of 0 takes the VerificationFailed branch.
  return control.failure((rc & 0xFF) == SQLITE_FULL ? BackupError::DiskFull : BackupError::VerificationFailed);
}

// For statements whose failure should be logged with its stage. Several helpers below call exec
// directly instead and return VerificationFailed without a log line.
Outcome run(Connection& db, std::string_view sql, BackupControl control) {
  const int rc = db.exec(sql);
  if (rc != SQLITE_OK) return std::unexpected(database_failure(rc, control));
  return {};
}

// A statement with one row of one integer.
std::optional<std::int64_t> single_integer(Connection& db, std::string_view sql, int* rc_out = nullptr) {
  // On success rc_out is left untouched, so a caller must initialise it. A query that yields no
  // row counts as failure and reports SQLITE_DONE, and rows after the first are not looked at.
  int rc = SQLITE_OK;
  auto stmt = db.prepare(sql, &rc);
  if (!stmt) {
    if (rc_out) *rc_out = rc;
    return std::nullopt;
  }
  rc = stmt->step();
  if (rc != SQLITE_ROW) {
    if (rc_out) *rc_out = rc;
    return std::nullopt;
  }
  return stmt->integer(0);
}

// SQLite keeps only the raw context pointer, so the control is copied to the heap and the
// connection is made to hold it; a pointer to the parameter would dangle on return. A nonzero
// result from the callback makes the running statement end with SQLITE_INTERRUPT.
void install_cancellation(Connection& db, BackupControl control) {
  auto held = std::make_shared<BackupControl>(control);
  sqlite3_progress_handler(
      db.handle(), 1000, [](void* context) { return static_cast<BackupControl*>(context)->is_cancelled() ? 1 : 0; },
      held.get());
  db.keep_alive(held);
}

// A null callback switches the handler off. The control copy stays with the connection, which does
// no harm once nothing calls it.
void remove_cancellation(Connection& db) { sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr); }

// table_counts splices names that pass this test into SQL between double quotes, so the alphabet
// must never admit a quote. read_manifest applies the same test to the manifest's keys, which
// keeps both sides of the count comparison under one rule.
bool is_table_key(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A lone byte from 0x80 to 0x9F is not enough to refuse the text, since such bytes also continue
// ordinary characters: "À" is C3 80 and passes, while U+0085 is C2 85 and is caught. The C2 must
// therefore be seen first.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F in UTF-8: C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The three EXISTS terms always give one row of 0 or 1, so a missing meta row reads as a mismatch
// and not as an SQL error. Parameters count from 1 but result columns from 0: ?2, the issuer,
// answers in column 1.
Outcome check_identity(Connection& db, std::int64_t schema_version, std::string_view issuer, std::string_view subject) {
  auto stmt = db.prepare(
      "SELECT "
      "EXISTS(SELECT 1 FROM meta WHERE key='schema_version' AND value=?1),"
      "EXISTS(SELECT 1 FROM meta WHERE key='owner_issuer' AND value=?2),"
      "EXISTS(SELECT 1 FROM meta WHERE key='owner_subject' AND value=?3)");
  if (!stmt) return std::unexpected(BackupError::VerificationFailed);
  stmt->bind(1, std::to_string(schema_version)).bind(2, issuer).bind(3, subject);
  if (stmt->step() != SQLITE_ROW) return std::unexpected(BackupError::VerificationFailed);
  // The account is judged before the schema, so a database that differs in both is reported as
  // DifferentAccount.
  if (stmt->integer(1) == 0 || stmt->integer(2) == 0) return std::unexpected(BackupError::DifferentAccount);
  if (stmt->integer(0) == 0) return std::unexpected(BackupError::DifferentSchema);
  return {};
}

// Picks the decisions whose identification the projection takes away, and expects the aliases d
// and s in the query around it. The same text drives the predicted queue count, the queue insert
// and the revision bump. If they chose different sessions, the manifest's count for the queue
// could differ from the copy's and verification would fail.
constexpr std::string_view kIdentified =
    "d.session_id=s.id AND d.generation=s.transcription_generation "
    "AND d.method IN('automatic','suggested') AND d.person!='unknown'";

// The counts the projected copy will hold.
std::expected<std::map<std::string, std::uint64_t>, BackupError> expected_counts(
    Connection& source, std::map<std::string, std::uint64_t> counts) {
  // The projection empties both voice tables, so their counts become 0 but their names stay in the
  // manifest. A source lacking either table is refused as DifferentSchema, because the
  // projection's DELETE needs both.
  for (const char* table : {"voice_samples", "voice_profiles"}) {
    const auto found = counts.find(table);
    if (found == counts.end()) return std::unexpected(BackupError::DifferentSchema);
    found->second = 0;
  }
  const auto queue = counts.find("knowledge_dirty_sessions");
  // The queue table is optional, and without it there is nothing to add. Where it exists, only
  // sessions not yet queued add a row, since the projection's insert updates a row already there.
  // With 3 rows queued and 5 identified sessions, 2 of them among those rows, 3 are added and the
  // copy will hold 6.
  if (queue == counts.end()) return counts;
  const auto added = single_integer(
      source, "SELECT COUNT(*) FROM sessions s WHERE EXISTS(SELECT 1 FROM session_speaker_decisions d WHERE " +
                  std::string(kIdentified) +
                  ") AND NOT EXISTS(SELECT 1 FROM knowledge_dirty_sessions q WHERE q.session_id=s.id)");
  if (!added || *added < 0) return std::unexpected(BackupError::VerificationFailed);
  if (queue->second > std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(*added))
    return std::unexpected(BackupError::VerificationFailed);
  queue->second += static_cast<std::uint64_t>(*added);
  return counts;
}

// Must run after the export has filled the attached copy and within the same transaction. Every
// table name carries the talvorin_backup prefix; without it the statements would resolve to the
// live vault in main and erase its voice data.
Outcome apply_projection(Connection& db) {
  if (db.exec("PRAGMA talvorin_backup.secure_delete=ON") != SQLITE_OK)
    return std::unexpected(BackupError::VerificationFailed);
  const auto secure = single_integer(db, "PRAGMA talvorin_backup.secure_delete");
  if (!secure || *secure != 1) return std::unexpected(BackupError::VerificationFailed);
  // The export writes the copy's triggers straight into its schema table, so they do not run
  // in this transaction: the sessions that lose an identification are queued for re-indexing
  // here, as the queue's trigger would.
  const auto queue = single_integer(
      db, "SELECT count(*) FROM talvorin_backup.sqlite_schema WHERE type='table' AND name='knowledge_dirty_sessions'");
  if (!queue) return std::unexpected(BackupError::VerificationFailed);
  if (*queue == 1) {
    // This must come before the batch below, which resets the very methods the condition looks
    // for. A session already queued keeps its single row and gets a higher generation and a new
    // time. The SELECT's WHERE clause also lets SQLite's parser read ON CONFLICT as an upsert and
    // not as a join condition.
    const std::string queued =
        "INSERT INTO talvorin_backup.knowledge_dirty_sessions(session_id,queued_at) "
        "SELECT s.id,unixepoch() FROM talvorin_backup.sessions s "
        "WHERE EXISTS(SELECT 1 FROM talvorin_backup.session_speaker_decisions d WHERE " +
        std::string(kIdentified) +
        ") ON CONFLICT(session_id) DO UPDATE SET generation=generation+1,queued_at=excluded.queued_at";
    if (db.exec(queued) != SQLITE_OK) return std::unexpected(BackupError::VerificationFailed);
  }
  // The order matters: the revision bump looks for 'automatic' and 'suggested' methods, and after
  // the next UPDATE none are left. That UPDATE resets such decisions of every generation, and the
  // one after it clears the scoring columns on all rows, manual decisions included. Decision rows
  // are changed but never deleted, so their count still equals the source's. The vacuum comes
  // last, to give back the pages the deletes freed.
  const std::string batch =
      "UPDATE talvorin_backup.sessions AS s SET speaker_revision=speaker_revision+1 "
      "WHERE EXISTS(SELECT 1 FROM talvorin_backup.session_speaker_decisions d WHERE " +
      std::string(kIdentified) +
      ");"
      "UPDATE talvorin_backup.session_speaker_decisions SET person='unknown',client_id=NULL,method='unknown' "
      "WHERE method IN('automatic','suggested');"
      "UPDATE talvorin_backup.session_speaker_decisions "
      "SET score=NULL,margin=NULL,profile_id=NULL,profile_revision=NULL,policy_version=NULL;"
      "DELETE FROM talvorin_backup.voice_samples;"
      "DELETE FROM talvorin_backup.voice_profiles;"
      "PRAGMA talvorin_backup.incremental_vacuum;";
  if (db.exec(batch) != SQLITE_OK) return std::unexpected(BackupError::VerificationFailed);
  return {};
}

// Asks the file itself and not its manifest, so a manifest whose counts agree with leftover voice
// rows still fails. The conditions mirror what apply_projection clears; a new biometric column
// needs adding in both places.
Outcome verify_projection(Connection& db) {
  const auto present =
      single_integer(db,
                     "SELECT EXISTS(SELECT 1 FROM voice_profiles) OR EXISTS(SELECT 1 FROM voice_samples) "
                     "OR EXISTS(SELECT 1 FROM session_speaker_decisions WHERE method IN('automatic','suggested') "
                     "OR score IS NOT NULL OR margin IS NOT NULL OR profile_id IS NOT NULL "
                     "OR profile_revision IS NOT NULL OR policy_version IS NOT NULL)");
  if (!present || *present != 0) return std::unexpected(BackupError::VerificationFailed);
  return {};
}

// Gives one flat object in name order, such as {"meta":4,"sessions":12}. read_manifest accepts
// this shape only with unsigned whole numbers and at most 32768 bytes.
std::string counts_json(const std::map<std::string, std::uint64_t>& counts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, count] : counts) out[name] = count;
  return out.dump();
}

Outcome write_manifest(Connection& db, const BackupManifest& manifest, BackupControl control) {
  // The export also copies a backup_manifest table that the source already has, so the table may
  // exist here with an old row. The DELETE clears it; otherwise the insert would collide on
  // singleton 1.
  if (auto created = run(db,
                         "CREATE TABLE IF NOT EXISTS talvorin_backup.backup_manifest("
                         "singleton INTEGER PRIMARY KEY CHECK(singleton=1),backup_id TEXT NOT NULL,"
                         "created_at_ms INTEGER NOT NULL,app_version TEXT NOT NULL,schema_version INTEGER NOT NULL,"
                         "owner_issuer TEXT NOT NULL,owner_subject TEXT NOT NULL,row_counts TEXT NOT NULL);"
                         "DELETE FROM talvorin_backup.backup_manifest;",
                         control);
      !created)
    return created;
  int rc = SQLITE_OK;
  auto stmt = db.prepare("INSERT INTO talvorin_backup.backup_manifest VALUES(1,?1,?2,?3,?4,?5,?6,?7)", &rc);
  if (!stmt) return std::unexpected(database_failure(rc, control));
  const auto& m = manifest.metadata;
  // VALUES is positional and starts with the fixed singleton 1, so ?1 fills the second column,
  // backup_id. Changing the column order in the CREATE TABLE means changing these binds too.
  stmt->bind(1, m.backup_id.to_string())
      .bind(2, m.created_at_ms)
      .bind(3, m.app_version)
      .bind(4, m.schema_version)
      .bind(5, m.owner_issuer)
      .bind(6, m.owner_subject)
      .bind(7, counts_json(manifest.row_counts));
  rc = stmt->step();
  if (rc != SQLITE_DONE) return std::unexpected(database_failure(rc, control));
  return {};
}

Outcome write_attached_snapshot(Connection& db, const BackupManifest& manifest, std::int64_t user_version,
                                BackupControl control) {
  if (control.is_cancelled()) return std::unexpected(BackupError::Cancelled);
  // auto_vacuum takes effect only if set before the first table is created, so it has to precede
  // the export. Without it the incremental_vacuum at the end of the projection would free nothing.
  if (auto set = run(db, "PRAGMA talvorin_backup.auto_vacuum=INCREMENTAL", control); !set) return set;
  if (auto set = run(db, "PRAGMA talvorin_backup.journal_mode=DELETE", control); !set) return set;
  {
    int rc = SQLITE_OK;
    auto copy = db.prepare("SELECT sqlcipher_export('talvorin_backup')", &rc);
    if (!copy) return std::unexpected(database_failure(rc, control));
    rc = copy->step();
    // sqlcipher_export does its work inside a SELECT that returns one row. Finishing without that
    // row is a failure with no error code of its own, so SQLITE_DONE is passed on as 0.
    if (rc != SQLITE_ROW) return std::unexpected(database_failure(rc == SQLITE_DONE ? 0 : rc, control));
  }
  if (auto projected = apply_projection(db); !projected) return projected;
  // sqlcipher_export does not carry user_version over, so the value read from the source is set by
  // hand.
  if (auto set = run(db, "PRAGMA talvorin_backup.user_version=" + std::to_string(user_version), control); !set)
    return set;
  if (auto written = write_manifest(db, manifest, control); !written) return written;
  if (control.is_cancelled()) return std::unexpected(BackupError::Cancelled);
  return {};
}

}  // namespace

// Only the parent folder is resolved, so the last component is neither required to exist nor
// followed if it is a link. Bytes outside the plain set are percent-encoded, because a raw '?',
// '#' or '%' would change how SQLite splits the URI: "a b?.db" ends as "a%20b%3F.db". Working on
// unsigned bytes keeps the hex index between 0 and 15 for non-ASCII names.
std::optional<std::string> immutable_file_uri(const fs::path& path) {
  if (!path.has_filename()) return std::nullopt;
  std::error_code error;
  const fs::path parent = path.has_parent_path() && !path.parent_path().empty() ? path.parent_path() : fs::path(".");
  const fs::path canonical = fs::canonical(parent, error);
  if (error) return std::nullopt;
  const std::string full = (canonical / path.filename()).string();
  std::string uri = "file:";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : full) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      uri.push_back(ch);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0x0F]);
    }
  }
  return uri + "?mode=ro&immutable=1";
}

std::expected<std::unique_ptr<Connection>, BackupError> open_keyed_file(const fs::path& path,
                                                                        std::string_view literal) {
  const auto uri = immutable_file_uri(path);
  if (!uri) return std::unexpected(BackupError::VerificationFailed);
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(uri->c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // The handle is wrapped before rc is checked, since sqlite3_open_v2 can return one even when it
  // fails, and that one must be closed too.
  auto db = std::make_unique<Connection>(raw);
  if (rc != SQLITE_OK) return std::unexpected(BackupError::VerificationFailed);
  sqlite3_extended_result_codes(raw, 1);
  // The key must be set before anything reads the file, and the compatibility level after the key
  // but still before the first read. Setting a key does not test it: a wrong one also returns
  // SQLITE_OK here.
  if (sqlite3_key(raw, literal.data(), static_cast<int>(literal.size())) != SQLITE_OK)
    return std::unexpected(BackupError::VerificationFailed);
  if (db->exec("PRAGMA cipher_compatibility=4") != SQLITE_OK || !configure_memory(*db))
    return std::unexpected(BackupError::VerificationFailed);
  {
    auto version = db->prepare("PRAGMA cipher_version");
    if (!version || version->step() != SQLITE_ROW || version->text(0).empty())
      return std::unexpected(BackupError::VerificationFailed);
  }
  // The first real read of the file. A wrong key, or a file that is no database, shows up here.
  if (!single_integer(*db, "SELECT count(*) FROM sqlite_schema"))
    return std::unexpected(BackupError::VerificationFailed);
  return db;
}

// Every page read once through the decrypting pager, which stops at the first page that fails
// its authentication. The page check below reports every such page, all of them while its
// statement is prepared (so before it can be cancelled), keeping one finding each: on a file
// corrupt throughout its memory would grow with the file. After this pass it finds nothing.
std::expected<void, BackupError> read_every_page(Connection& db, BackupControl control) {
  const auto pages = single_integer(db, "PRAGMA page_count");
  const auto page_size = single_integer(db, "PRAGMA page_size");
  if (!pages || !page_size || *page_size < 512) return std::unexpected(BackupError::VerificationFailed);
  // The page holding SQLite's lock byte (at 1 GiB) never holds data and is never written.
  const std::int64_t lock_page = (std::int64_t{1} << 30) / *page_size + 1;
  int rc = SQLITE_OK;
  auto stmt = db.prepare("SELECT count(*) FROM sqlite_dbpage('main') WHERE pgno <> ?1 AND data IS NOT NULL", &rc);
  if (!stmt) return std::unexpected(database_failure(rc, control));
  stmt->bind(1, lock_page);
  rc = stmt->step();
  if (rc != SQLITE_ROW) return std::unexpected(control.failure(BackupError::VerificationFailed));
  const std::int64_t expected = *pages - (lock_page <= *pages ? 1 : 0);
  if (stmt->integer(0) != expected) return std::unexpected(BackupError::VerificationFailed);
  return {};
}

// The cheap refusals do not come first: pages are authenticated before any row is believed, so
// identity and manifest are read from content already checked. The cancel tests between steps
// catch a flag set while no statement was running.
std::expected<BackupManifest, BackupError> verify_connection(Connection& db, std::int64_t schema_version,
                                                             std::string_view issuer, std::string_view subject,
                                                             BackupControl control) {
  if (control.is_cancelled()) return std::unexpected(BackupError::Cancelled);
  install_cancellation(db, control);
  control.set_stage(BackupStage::Verifying);
  if (auto read = read_every_page(db, control); !read) return std::unexpected(read.error());
  if (control.is_cancelled()) return std::unexpected(BackupError::Cancelled);
  {
    int rc = SQLITE_OK;
    auto stmt = db.prepare("PRAGMA cipher_integrity_check", &rc);
    if (!stmt) return std::unexpected(database_failure(rc, control));
    rc = stmt->step();
    if (rc == SQLITE_ROW) return std::unexpected(BackupError::VerificationFailed);
    if (rc != SQLITE_DONE) return std::unexpected(database_failure(rc, control));
  }
  if (control.is_cancelled()) return std::unexpected(BackupError::Cancelled);
  {
    int rc = SQLITE_OK;
    auto stmt = db.prepare("PRAGMA integrity_check", &rc);
    if (!stmt) return std::unexpected(database_failure(rc, control));
    rc = stmt->step();
    if (rc != SQLITE_ROW) return std::unexpected(database_failure(rc == SQLITE_DONE ? 0 : rc, control));
    if (stmt->text(0) != "ok" || stmt->step() != SQLITE_DONE) return std::unexpected(BackupError::VerificationFailed);
  }
  if (auto identity = check_identity(db, schema_version, issuer, subject); !identity)
    return std::unexpected(identity.error());
  auto manifest = read_manifest(db);
  if (!manifest) return manifest;
  // The manifest states schema and owner separately from the meta table checked above, and both
  // must match what the caller expects.
  if (manifest->metadata.schema_version != schema_version) return std::unexpected(BackupError::DifferentSchema);
  if (manifest->metadata.owner_issuer != issuer || manifest->metadata.owner_subject != subject)
    return std::unexpected(BackupError::DifferentAccount);
  const auto counts = table_counts(db);
  if (!counts) return std::unexpected(database_failure(0, control));
  // Map equality covers names as well as numbers, so an extra or missing table fails just like a
  // wrong count.
  if (*counts != manifest->row_counts) return std::unexpected(BackupError::VerificationFailed);
  if (auto clean = verify_projection(db); !clean) return std::unexpected(clean.error());
  if (control.is_cancelled()) return std::unexpected(BackupError::Cancelled);
  return manifest;
}

bool configure_memory(Connection& db) {
  if (db.exec("PRAGMA temp_store=MEMORY; PRAGMA trusted_schema=OFF") != SQLITE_OK) return false;
  if (sqlite3_busy_timeout(db.handle(), 5000) != SQLITE_OK) return false;
  int set = 0;
  return sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &set) == SQLITE_OK;
}

// Sizes here are in bytes, while SQL length() in read_manifest counts characters. A subject of 200
// two-byte characters passes the query's limit of 255 but is 400 bytes long and is refused here.
std::expected<void, BackupError> validate_metadata(const BackupMetadata& m) {
  const auto fail = std::unexpected(BackupError::VerificationFailed);
  if (m.backup_id.is_nil()) return fail;
  // The cast lets one comparison refuse negative times as well: -1 becomes 18446744073709551615,
  // far above the limit.
  if (static_cast<std::uint64_t>(m.created_at_ms) > 253402300799999ULL) return fail;
  if (m.schema_version < 1) return fail;
  if (m.app_version.empty() || m.app_version.size() > 64) return fail;
  for (const char c : m.app_version) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' || c == '-' || c == '.';
    if (!ok) return fail;
  }
  if (m.owner_issuer.empty() || m.owner_issuer.size() > 2048 || has_control(m.owner_issuer)) return fail;
  if (m.owner_subject.empty() || m.owner_subject.size() > 255 || has_control(m.owner_subject)) return fail;
  return {};
}

// The lengths are tested inside the query, so an oversized field gives no row and is never
// fetched. Every refusal returns the same VerificationFailed, whichever field caused it.
std::expected<BackupManifest, BackupError> read_manifest(Connection& db) {
  const auto fail = std::unexpected(BackupError::VerificationFailed);
  auto stmt = db.prepare(
      "SELECT backup_id,created_at_ms,app_version,schema_version,owner_issuer,owner_subject,row_counts "
      "FROM backup_manifest "
      "WHERE singleton=1 AND length(backup_id)=36 AND length(app_version) BETWEEN 1 AND 64 "
      "AND length(owner_issuer) BETWEEN 1 AND 2048 AND length(owner_subject) BETWEEN 1 AND 255 "
      "AND length(row_counts) BETWEEN 2 AND ?1");
  if (!stmt) return fail;
  stmt->bind(1, std::int64_t{32768});
  if (stmt->step() != SQLITE_ROW) return fail;
  BackupManifest out;
  const auto id = domain::Uuid::parse(stmt->text(0));
  if (!id) return fail;
  out.metadata.backup_id = *id;
  out.metadata.created_at_ms = stmt->integer(1);
  out.metadata.app_version = stmt->text(2);
  out.metadata.schema_version = stmt->integer(3);
  out.metadata.owner_issuer = stmt->text(4);
  out.metadata.owner_subject = stmt->text(5);
  const std::string counts = stmt->text(6);
  if (counts.size() > 32768) return fail;
  // With exceptions off, bad JSON comes back as a discarded value. Counts must be unsigned
  // integers, so both -1 and 1.0 are refused. The cap of 128 entries equals the one in
  // table_counts.
  const auto parsed = nlohmann::json::parse(counts, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.size() > 128) return fail;
  for (const auto& [name, value] : parsed.items()) {
    if (!is_table_key(name) || !value.is_number_unsigned()) return fail;
    out.row_counts[name] = value.get<std::uint64_t>();
  }
  if (!validate_metadata(out.metadata)) return fail;
  return out;
}

std::optional<std::map<std::string, std::uint64_t>> table_counts(Connection& db) {
  // The name is cut to 129 characters, one more than is_table_key allows, so an overlong name
  // still fails the test and is not shortened into a valid one.
  auto names = db.prepare(
      "SELECT substr(name,1,129) FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%' "
      "AND name!='backup_manifest' ORDER BY name");
  if (!names) return std::nullopt;
  std::map<std::string, std::uint64_t> out;
  for (;;) {
    const int rc = names->step();
    if (rc == SQLITE_DONE) break;
    // The size is tested before the row is added, so 128 tables pass and a 129th makes the whole
    // count fail.
    if (rc != SQLITE_ROW || out.size() >= 128) return std::nullopt;
    const std::string name = names->text(0);
    if (!is_table_key(name)) return std::nullopt;
    const auto count = single_integer(db, "SELECT count(*) FROM \"" + name + "\"");
    if (!count || *count < 0) return std::nullopt;
    out[name] = static_cast<std::uint64_t>(*count);
  }
  return out;
}

// The metadata is stored as given: values outside the ranges of validate_metadata produce a file
// that read_manifest refuses. The source must not already be in a transaction, because BEGIN would
// fail.
std::expected<BackupManifest, BackupError> export_with_snapshot(Connection& source, const fs::path& staging,
                                                                const BackupKey& key, const BackupMetadata& metadata,
                                                                BackupControl control) {
  install_cancellation(source, control);
  // A deferred transaction takes its read snapshot at the first read, which is the identity check.
  // Identity, counts, user_version and the copy then all see the same state, even if another
  // connection writes meanwhile.
  if (auto begun = run(source, "BEGIN DEFERRED", control); !begun) return std::unexpected(begun.error());
  // Meant for failures up to and including the ATTACH. Later ones go through `written`, so that
  // the attached database is also detached.
  const auto abandon = [&](BackupError error) -> std::expected<BackupManifest, BackupError> {
    source.rollback_if_open();
    return std::unexpected(error);
  };
  if (auto identity = check_identity(source, metadata.schema_version, metadata.owner_issuer, metadata.owner_subject);
      !identity)
    return abandon(identity.error());
  auto counted = table_counts(source);
  if (!counted) return abandon(database_failure(0, control));
  auto expected = expected_counts(source, std::move(*counted));
  if (!expected) return abandon(expected.error());
  int rc = SQLITE_OK;
  const auto user_version = single_integer(source, "PRAGMA main.user_version", &rc);
  if (!user_version) return abandon(database_failure(rc, control));
  const BackupManifest manifest{metadata, std::move(*expected)};
  auto literal = key.sqlcipher_pragma_literal();
  if (!literal) return abandon(BackupError::SourceUnavailable);
  // Sets the format for databases attached from now on, so it has to come before the ATTACH.
  if (auto set = run(source, "PRAGMA cipher_default_compatibility=4", control); !set) return abandon(set.error());
  {
    auto attach = source.prepare("ATTACH DATABASE ?1 AS talvorin_backup KEY ?2", &rc);
    if (!attach) return abandon(database_failure(rc, control));
    // The key is bound without a copy, so the literal must outlive the statement. The inner block
    // destroys the statement first, and only then is the literal cleared.
    attach->bind(1, staging.string()).bind_borrowed(2, literal->view());
    rc = attach->step();
    if (rc != SQLITE_DONE) return abandon(database_failure(rc, control));
  }
  literal->clear();
  Outcome written = run(source, "PRAGMA talvorin_backup.cipher_compatibility=4", control);
  if (written) {
    control.set_stage(BackupStage::Exporting);
    written = write_attached_snapshot(source, manifest, *user_version, control);
  }
  if (written) {
    // Ends the read snapshot and makes the copy, its projection and its manifest permanent
    // together; until here a rollback undoes all of them.
    rc = source.exec("COMMIT");
    if (rc != SQLITE_OK) written = std::unexpected(database_failure(rc, control));
  }
  if (!written) source.rollback_if_open();
  // The handler goes before the DETACH, which a set cancel flag could otherwise interrupt, leaving
  // the backup attached to the live connection. The DETACH itself needs the transaction to be
  // over, hence the rollback above. A write error is reported ahead of a failed detach.
  remove_cancellation(source);
  const bool detached = source.exec("DETACH DATABASE talvorin_backup") == SQLITE_OK;
  if (!written) return std::unexpected(written.error());
  if (!detached) return std::unexpected(BackupError::SourceUnavailable);
  return manifest;
}

std::expected<BackupManifest, BackupError> verify_backup(const fs::path& file, const BackupKey& key,
                                                         std::int64_t schema_version, std::string_view issuer,
                                                         std::string_view subject, BackupControl control) {
  if (control.is_cancelled()) return std::unexpected(BackupError::Cancelled);
  auto literal = key.sqlcipher_pragma_literal();
  if (!literal) return std::unexpected(BackupError::VerificationFailed);
  auto opened = open_keyed_file(file, literal->view());
  // Cleared before the result is looked at, so the key text is wiped on the failure path too.
  literal->clear();
  if (!opened) return std::unexpected(opened.error());
  // A backup is exactly its pages. Bytes past them are refused before the page check, which
  // would otherwise walk every page-sized piece of the file and keep a finding for each.
  const auto pages = single_integer(**opened, "PRAGMA page_count");
  const auto page_size = single_integer(**opened, "PRAGMA page_size");
  std::error_code sized;
  const auto bytes = fs::file_size(file, sized);
  // The order of the tests guards the arithmetic: the page size is known to be at least 512, and
  // the file size valid, before either division. With 10 pages of 4096 bytes only 40960 passes:
  // 40961 leaves a remainder of 1, and 45056 gives 11 pages.
  if (!pages || !page_size || *pages < 1 || *page_size < 512 || sized ||
      bytes / static_cast<std::uint64_t>(*page_size) != static_cast<std::uint64_t>(*pages) ||
      bytes % static_cast<std::uint64_t>(*page_size) != 0)
    return std::unexpected(BackupError::VerificationFailed);
  return verify_connection(**opened, schema_version, issuer, subject, control);
}

}  // namespace talvorin::vault::backup
