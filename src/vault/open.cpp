/*
 * Turns a path and a vault key into a SQLCipher connection whose key is proven, and keeps the
 * files around it private to the user. The order inside open_keyed_connection is fixed: the key
 * goes in first, then the cipher settings, and a read of the schema table comes last because only
 * reading a page shows whether the key fits. probe_uri prepares the path for a read-only open,
 * which runs before a writable one touches an existing file. The smaller functions set file modes,
 * connection options and the cache hook, and report trouble through their return value.
 */
#include "vault/open.hpp"

#include <sys/stat.h>

#include <cstring>
#include <system_error>

#include "domain/errors/workspace_storage_error.hpp"

namespace talvorin::vault {
namespace {

namespace fs = std::filesystem;

WorkspaceError generic() { return WorkspaceError::from_database_failure(); }

// The slash counts as unreserved so that path separators stay as they are. A '?', '#' or '%' in a
// folder name does get escaped, since SQLite would otherwise read it as the start of a query, a
// fragment or an escape.
bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

void update_hook(void* context, int, const char*, const char* table, sqlite3_int64) {
  // SQLite calls this in the middle of the changing statement, when the connection must not be
  // used, so only the cache is touched.
  if (table == nullptr) return;
  if (std::strcmp(table, "clinician_vocabulary") == 0 || std::strcmp(table, "workspace_settings") == 0) {
    static_cast<VocabularyCache*>(context)->clear();
  }
}

}  // namespace

Status ensure_private_dir(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // create_directories returns false without an error for a folder that already exists, so its
  // result is ignored and the error code and directory test decide.
  if (ec || !fs::is_directory(folder, ec)) return domain::fail(domain::WorkspaceStorageError::CannotPrepare);
  if (::chmod(folder.c_str(), 0700) != 0) {
    return domain::fail(domain::WorkspaceStorageError::CannotSecure);
  }
  return {};
}

Status restrict_file_permissions(const fs::path& file) {
  struct stat info {};
  // An absent file is no failure: the -wal and -shm companions exist only part of the time.
  if (::stat(file.c_str(), &info) != 0) return {};
  if (::chmod(file.c_str(), 0600) != 0) {
    return domain::fail(domain::WorkspaceStorageError::CannotSecure);
  }
  return {};
}

Status restrict_database_files(const fs::path& database) {
  TRY_VOID(restrict_file_permissions(database));
  TRY_VOID(restrict_file_permissions(database.string() + "-wal"));
  TRY_VOID(restrict_file_permissions(database.string() + "-shm"));
  return {};
}

std::optional<std::string> probe_uri(const fs::path& database) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(database, ec);
  if (ec) return std::nullopt;
  const std::string text = absolute.string();
  if (text.empty() || text.front() != '/') return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : text) {
    // A zero byte would end the C string early and name a different file.
    if (c == 0) return std::nullopt;
    if (is_unreserved(c)) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      // A space, 0x20, becomes "%20": the high half is 2, the low half 0. The unsigned loop
      // variable keeps bytes above 0x7f within the 16 digits.
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0x0f]);
    }
  }
  const bool has_log = fs::exists(text + "-wal", ec);
  if (ec) return std::nullopt;
  if (!has_log) uri += "?immutable=1";
  return uri;
}

Result<std::unique_ptr<Connection>> open_keyed_connection(const std::string& path, const VaultKey& key, int flags) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite usually returns a handle even when the open fails, and it still has to be closed, so
  // ownership is taken before the result is checked.
  auto connection = std::make_unique<Connection>(raw);
  if (opened != SQLITE_OK || raw == nullptr) return std::unexpected(generic());
  // A connection of ours that is still closing holds the file for its checkpoint; the key check
  // waits for it as every later statement would, rather than report a busy file as a wrong key.
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return std::unexpected(generic());
  // The literal goes from the key's locked page straight into SQLCipher's own locked heap;
  // as SQL text it would pass through the parser's ordinary, unwiped allocations.
  const std::span<const char> literal = key.sqlcipher_raw_key();
  if (literal.empty() || sqlite3_key_v2(raw, "main", literal.data(), static_cast<int>(literal.size())) != SQLITE_OK) {
    return std::unexpected(generic());
  }
  if (connection->exec("PRAGMA cipher_compatibility = 4;") != SQLITE_OK) return std::unexpected(generic());
  // Until the open finishes, closing must not checkpoint the log into the database.
  TRY_VOID(set_checkpoint_on_close(*connection, false));
  // Wrong-key attempts are reported by our own sentence, not the library's log.
  connection->exec("PRAGMA cipher_log_level = NONE;");
  {
    auto version = connection->prepare("PRAGMA cipher_version;");
    if (!version || version->step() != SQLITE_ROW || version->type(0) != SQLITE_TEXT) {
      return domain::fail(domain::WorkspaceStorageError::CipherUnavailable);
    }
    const std::string text = version->text(0);
    if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
      return domain::fail(domain::WorkspaceStorageError::CipherVersionEmpty);
    }
  }
  int rc = SQLITE_OK;
  // Setting a key succeeds even when it is the wrong one; counting the schema rows forces the
  // first page to be decrypted.
  auto check = connection->prepare("SELECT count(*) FROM sqlite_schema", &rc);
  if (check) rc = check->step();
  check.reset();
  if (rc != SQLITE_ROW) {
    // The low byte of an extended result code is its primary code: 261 & 0xff is 5.
    if ((rc & 0xff) == SQLITE_NOTADB) {
      return domain::fail(domain::WorkspaceStorageError::NotDecrypted);
    }
    return domain::fail(domain::WorkspaceStorageError::NotOpened);
  }
  return connection;
}

Status set_checkpoint_on_close(Connection& connection, bool checkpoint) {
  // The option is phrased in the negative, so allowing the checkpoint means passing 0.
  if (sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, checkpoint ? 0 : 1, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(generic());
  }
  return {};
}

Status apply_batch(Connection& connection, std::string_view batch) { return connection.exec_or_error(batch); }

Status open_state(Connection& connection, std::shared_ptr<VocabularyCache> cache) {
  if (!cache) return std::unexpected(generic());
  // SQLite keeps only the raw pointer, so the shared pointer goes to the connection on the next
  // line.
  sqlite3_update_hook(connection.handle(), &update_hook, cache.get());
  connection.keep_alive(std::move(cache));
  return {};
}

}  // namespace talvorin::vault
