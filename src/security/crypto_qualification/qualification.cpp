/*
 * Proves inside the running executable that encrypted databases, hybrid TLS and ML-DSA work
 * together. run() installs the TLS provider, does a database round trip, reads the certificate and
 * key for the TLS exchange, checks ML-DSA and repeats the round trip, stopping at the first
 * failure. A round trip creates a database, exports it to a backup, exports that to a restored
 * copy, reads the record back and inspects all three files for plaintext. Its files live in a
 * temporary folder that is deleted afterwards.
 */
#include "security/crypto_qualification/qualification.hpp"

#include <sqlite3.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <vector>

#include "core/base/try.hpp"
#include "security/crypto_qualification/hybrid_tls.hpp"
#include "security/crypto_qualification/ml_dsa_check.hpp"
#include "core/net/client.hpp"

namespace talvorin::security::crypto_qualification {
namespace {

// Every qualification failure is one internal error with its diagnostic text.
std::unexpected<WorkspaceError> qualification_fail(std::string text) {
  return std::unexpected(WorkspaceError::internal(std::move(text)));
}

namespace fs = std::filesystem;

// The three differ, so every export has to encrypt under a new key, and a file that kept its
// predecessor's key could not be read in the next step.
constexpr const char* kSourcePassphrase = "qzvm-lamp-origin-tag";
constexpr const char* kBackupPassphrase = "plover-copy-wand-yul";
constexpr const char* kRestoredPassphrase = "marble-quiet-fox-lodge";
constexpr const char* kCreateSample =
    "CREATE TABLE sample(value TEXT); INSERT INTO sample VALUES('synthetic content');";
constexpr std::string_view kSampleValue = "synthetic content";
constexpr std::string_view kPlainHeader = "SQLite format 3";

std::string version_floor_message() {
  return "The embedded SQLCipher SQLite engine requires the " + std::string(kMinimumSqliteVersionText) +
         " security fix";
}

// A private temporary folder, removed on every path out of the round trip.
class TemporaryFolder {
 public:
  static Result<TemporaryFolder> create() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return qualification_fail(ec.message());
    std::string pattern = (base / "talvorin-qualification-XXXXXX").string();
    // mkdtemp replaces the trailing X characters inside `pattern` and creates the folder for this
    // user only, so `pattern` holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return qualification_fail(std::strerror(errno));
    return TemporaryFolder(pattern);
  }
  // A moved-from path has an unspecified value. Clearing it keeps the old object's destructor from
  // deleting the folder that the new one owns.
  TemporaryFolder(TemporaryFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(TemporaryFolder&&) = delete;
  ~TemporaryFolder() {
    std::error_code ec;
    // The error code overload is used because a destructor must not throw; a failed removal is
    // ignored.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TemporaryFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

std::string database_error(sqlite3* db) { return sqlite3_errmsg(db); }

Outcome execute(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return qualification_fail(database_error(db));
  return {};
}

Result<Statement> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return qualification_fail(database_error(db));
  return Statement(raw);
}

// Steps to the first row; no row is a failure of the query.
Outcome first_row(sqlite3* db, sqlite3_stmt* statement) {
  int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) return {};
  if (rc == SQLITE_DONE) return qualification_fail("Query returned no rows");
  return qualification_fail(database_error(db));
}

Result<Connection> keyed(const fs::path& path, const char* passphrase) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a connection even when opening fails, and it must still be closed,
  // so it gets its owner before `rc` is looked at. It is null only if no memory was available,
  // hence the fallback text.
  Connection db(raw);
  if (rc != SQLITE_OK) {
    return qualification_fail(db ? database_error(db.get()) : std::string(sqlite3_errstr(rc)));
  }
  // The passphrases are fixed words without quotes, so a literal is safe here.
  TRY_VOID(execute(db.get(), ("PRAGMA key = '" + std::string(passphrase) + "'").c_str()));
  TRY_VOID(execute(db.get(), "PRAGMA cipher_compatibility = 4"));
  return db;
}

// Accepts well-formed UTF-8 only. The first byte gives the number of following bytes and, in four
// cases, a narrower range for the second. For c3 a9, `extra` is 1, a9 is within 80 to bf, and `i`
// moves on by 2.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
    if (c < 0x80) {
      extra = 0;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      // Shuts out overlong forms: e0 80 80 would spell a character that fits in one byte, and 80
      // is below a0. The f0 case does the same for four bytes.
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      if (c == 0xf0) low = 0x90;
      // Keeps the value at or below U+10FFFF, the last Unicode code point.
      if (c == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    // Catches a sequence cut off at the end: with e2 82 as the whole text, 2 bytes remain and
    // `extra` is 2, so the third byte is missing. It also keeps the loop below within bounds.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if (k == 1 ? (next < low || next > high) : (next & 0xc0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Copies the whole open database into a new file at `target`, encrypted under `passphrase`. The
// connection's main database stays open and keeps its own key.
Outcome export_database(sqlite3* db, const fs::path& target, const char* passphrase) {
  TRY_VOID(execute(db, "PRAGMA cipher_default_compatibility = 4"));
  const std::string& path = target.native();
  // SQLite expects bound text to be UTF-8, while a path here may hold arbitrary bytes.
  if (!valid_utf8(path)) return qualification_fail("Invalid temporary path");
  // Binding the path and key as parameters avoids quoting them inside the SQL text.
  auto attach = TRY(prepare(db, "ATTACH DATABASE ?1 AS qualification_output KEY ?2"));
  if (sqlite3_bind_text(attach.get(), 1, path.c_str(), static_cast<int>(path.size()), SQLITE_TRANSIENT) != SQLITE_OK ||
      sqlite3_bind_text(attach.get(), 2, passphrase, -1, SQLITE_STATIC) != SQLITE_OK ||
      sqlite3_step(attach.get()) != SQLITE_DONE) {
    return qualification_fail(database_error(db));
  }
  attach.reset();
  TRY_VOID(execute(db, "PRAGMA qualification_output.cipher_compatibility = 4"));
  auto copy = TRY(prepare(db, "SELECT sqlcipher_export('qualification_output')"));
  // The export is a function call inside a SELECT, so nothing is copied until the statement is
  // stepped.
  TRY_VOID(first_row(db, copy.get()));
  // Finalized before DETACH, because an unfinished statement can keep the attached database
  // locked.
  copy.reset();
  return execute(db, "DETACH DATABASE qualification_output");
}

Outcome refuse_plaintext(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return qualification_fail(path.string() + ": " + std::strerror(errno));
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // An unencrypted SQLite file starts with this text, whereas SQLCipher puts a random salt in its
  // place.
  if (content.size() >= kPlainHeader.size() && content.compare(0, kPlainHeader.size(), kPlainHeader) == 0) {
    return qualification_fail("SQLCipher wrote a plaintext database");
  }
  return {};
}

Result<std::vector<std::uint8_t>> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return qualification_fail(path + ": " + std::strerror(errno));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return qualification_fail(path + ": " + std::strerror(errno));
  return bytes;
}

}  // namespace

Outcome sqlcipher_round_trip() { return sqlcipher_round_trip(sqlite3_libversion_number()); }

// Takes the version as a parameter so the floor can be tested with any number; the overload above
// passes that of the linked library. A version equal to the minimum is accepted.
Outcome sqlcipher_round_trip(int sqlite_version_number) {
  if (sqlite_version_number < kMinimumSqliteVersionNumber) return qualification_fail(version_floor_message());
  // Declared before the connections, so on every return they are closed before the folder is
  // removed.
  auto folder = TRY(TemporaryFolder::create());
  const fs::path source = folder.path() / "source.db";
  const fs::path backup = folder.path() / "backup.db";
  const fs::path restored = folder.path() / "restored.db";
  {
    auto db = TRY(keyed(source, kSourcePassphrase));
    TRY_VOID(execute(db.get(), kCreateSample));
    TRY_VOID(export_database(db.get(), backup, kBackupPassphrase));
  }
  {
    auto db = TRY(keyed(backup, kBackupPassphrase));
    TRY_VOID(export_database(db.get(), restored, kRestoredPassphrase));
  }
  auto db = TRY(keyed(restored, kRestoredPassphrase));
  auto query = TRY(prepare(db.get(), "SELECT value FROM sample"));
  TRY_VOID(first_row(db.get(), query.get()));
  // The pointer belongs to the statement and stays valid until it is stepped or finalized, so the
  // comparison happens while `query` is alive. A NULL column becomes an empty view and fails it.
  const unsigned char* text = sqlite3_column_text(query.get(), 0);
  std::string_view value = text ? std::string_view(reinterpret_cast<const char*>(text),
                                                   static_cast<std::size_t>(sqlite3_column_bytes(query.get(), 0)))
                                : std::string_view();
  if (value != kSampleValue) return qualification_fail("SQLCipher restore did not preserve the synthetic record");
  for (const fs::path& path : {source, backup, restored}) TRY_VOID(refuse_plaintext(path));
  return {};
}

Outcome run(const std::string& certificate_path, const std::string& key_path, std::ostream& out) {
  TRY_VOID(core::net::client::install_default_tls_provider());
  TRY_VOID(sqlcipher_round_trip());
  auto certificate = TRY(read_file(certificate_path));
  auto key = TRY(read_file(key_path));
  TRY_VOID(hybrid_tls_round_trip(certificate, key));
  TRY_VOID(ml_dsa_check());
  // Repeated in the same process after TLS and ML-DSA have run, so it fails if their use of the
  // crypto libraries disturbed SQLCipher.
  TRY_VOID(sqlcipher_round_trip());
  // Written only once every check has passed; on failure `out` receives nothing and the error is
  // returned.
  out << "PQC qualification passed: SQLCipher v4 open/read/export/restore (SQLite " << sqlite3_libversion()
      << "), X25519MLKEM768 TLS 1.3, ML-DSA-65 verification in this executable.\n";
  out.flush();
  return {};
}

}  // namespace talvorin::security::crypto_qualification
