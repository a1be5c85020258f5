// What the vault relies on from the SQLCipher build.
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// 32-byte raw keys as SQLCipher's blob literal.
const char* kKeyA = "x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'";
// Differs from kKeyA, so a file written under one key can be opened under the other, and an export
// or rekey is shown by which key opens the result.
const char* kKeyB = "x'ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100'";

// Owns one connection for a scope. Tests end a block to close the file before its bytes are read
// or another connection opens it.
class Db {
 public:
  // A failed open does not throw: the code is kept in rc_, and the destructor may close whatever
  // handle came back, as closing a null one does nothing.
  explicit Db(const fs::path& path) {
    rc_ = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  }
  ~Db() { sqlite3_close_v2(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Gives back just the result code; rows and the error text are dropped, so use scalar() when a
  // value matters.
  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  // First column of the first row as text, or "" when there is none.
  std::string scalar(const std::string& sql, int* rc_out = nullptr) {
    // Starts null so that the finalize below is harmless when prepare fails.
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    std::string out;
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        // SQL NULL comes back as a null pointer and is mapped to "". The text belongs to the
        // statement, so it is copied into `out` before the finalize.
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        out = text ? reinterpret_cast<const char*>(text) : "";
        // A row and an empty result both count as success; other codes, such as SQLITE_NOTADB,
        // reach the caller unchanged.
        rc = SQLITE_OK;
      } else if (rc == SQLITE_DONE) {
        rc = SQLITE_OK;
      }
    }
    sqlite3_finalize(stmt);
    if (rc_out) *rc_out = rc;
    return out;
  }
  int open_rc() const { return rc_; }

 private:
  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_OK;
};

class SqlCipher : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps tests that run in parallel processes apart. The remove_all
    // that follows clears what a killed run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("sqlcipher-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes one note under `key` and closes the file on return. An ASSERT here leaves this helper,
  // not the test that called it.
  void make_keyed(const fs::path& path, const char* key) {
    Db db(path);
    // The key has to be set before the first page is touched. The inner x'..' form makes SQLCipher
    // take the hex digits as the key itself instead of deriving one from a passphrase.
    ASSERT_EQ(db.exec(std::string("PRAGMA key = \"") + key + "\""), SQLITE_OK);
    ASSERT_EQ(db.exec("PRAGMA cipher_compatibility = 4"), SQLITE_OK);
    ASSERT_EQ(db.exec("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)"), SQLITE_OK);
    ASSERT_EQ(db.exec("INSERT INTO notes(body) VALUES ('Client discussed sleep.')"), SQLITE_OK);
  }

  fs::path dir_;
};

TEST_F(SqlCipher, RawKeyCompatibilityFourAndVersion) {
  Db db(dir_ / "a.db");
  ASSERT_EQ(db.exec(std::string("PRAGMA key = \"") + kKeyA + "\""), SQLITE_OK);
  ASSERT_EQ(db.exec("PRAGMA cipher_compatibility = 4"), SQLITE_OK);
  EXPECT_FALSE(db.scalar("PRAGMA cipher_version").empty());
  EXPECT_EQ(db.scalar("SELECT sqlite_version()"), "3.51.3");
  EXPECT_EQ(db.scalar("PRAGMA cipher_provider"), "openssl");
  ASSERT_EQ(db.exec("CREATE TABLE t(x)"), SQLITE_OK);
  EXPECT_EQ(db.scalar("PRAGMA cipher_page_size"), "4096");
  EXPECT_EQ(db.scalar("PRAGMA kdf_iter"), "256000");
}

TEST_F(SqlCipher, FullTextJsonAndWal) {
  Db db(dir_ / "a.db");
  ASSERT_EQ(db.exec(std::string("PRAGMA key = \"") + kKeyA + "\""), SQLITE_OK);
  EXPECT_EQ(db.scalar("PRAGMA journal_mode = WAL"), "wal");
  ASSERT_EQ(db.exec("CREATE VIRTUAL TABLE search USING fts5(body)"), SQLITE_OK);
  ASSERT_EQ(db.exec("INSERT INTO search(body) VALUES ('anxiety before exams'), ('sleep improved')"), SQLITE_OK);
  EXPECT_EQ(db.scalar("SELECT body FROM search WHERE search MATCH 'sleep'"), "sleep improved");
  // JSON path indexes start at 0, so [2] picks the third element, 3.
  EXPECT_EQ(db.scalar(R"(SELECT json_extract('{"a":{"b":[1,2,3]}}', '$.a.b[2]'))"), "3");
  EXPECT_EQ(db.scalar(R"(SELECT json_group_array(value) FROM json_each('[1,2]'))"), "[1,2]");
}

TEST_F(SqlCipher, WrongKeyIsNotADatabaseAndFileIsNotPlainSqlite) {
  make_keyed(dir_ / "a.db", kKeyA);
  {
    Db db(dir_ / "a.db");
    // Setting a wrong key still returns SQLITE_OK, because nothing has been decrypted yet. The
    // query below is the first read of a page and is where the mismatch appears.
    ASSERT_EQ(db.exec(std::string("PRAGMA key = \"") + kKeyB + "\""), SQLITE_OK);
    int rc = SQLITE_OK;
    db.scalar("SELECT count(*) FROM sqlite_schema", &rc);
    EXPECT_EQ(rc, SQLITE_NOTADB);
  }
  std::ifstream file(dir_ / "a.db", std::ios::binary);
  std::array<char, 16> header{};
  file.read(header.data(), header.size());
  // A plain file begins with these 15 characters and a NUL; the comparison leaves the NUL out.
  EXPECT_NE(std::string(header.data(), 15), "SQLite format 3");
}

TEST_F(SqlCipher, AttachWithKeyExportAndRekey) {
  make_keyed(dir_ / "a.db", kKeyA);
  {
    Db db(dir_ / "a.db");
    ASSERT_EQ(db.exec(std::string("PRAGMA key = \"") + kKeyA + "\""), SQLITE_OK);
    // The attached file gets its own key: a.db stays under kKeyA while the export writes its
    // schema and rows to b.db under kKeyB.
    ASSERT_EQ(db.exec("ATTACH DATABASE '" + (dir_ / "b.db").string() + "' AS backup KEY \"" + kKeyB + "\""), SQLITE_OK);
    int rc = SQLITE_OK;
    db.scalar("SELECT sqlcipher_export('backup')", &rc);
    ASSERT_EQ(rc, SQLITE_OK);
    ASSERT_EQ(db.exec("DETACH DATABASE backup"), SQLITE_OK);
  }
  {
    Db copy(dir_ / "b.db");
    ASSERT_EQ(copy.exec(std::string("PRAGMA key = \"") + kKeyB + "\""), SQLITE_OK);
    EXPECT_EQ(copy.scalar("SELECT body FROM notes"), "Client discussed sleep.");
    // Rekey needs a connection that can already read the file, hence the key and the query first.
    ASSERT_EQ(copy.exec(std::string("PRAGMA rekey = \"") + kKeyA + "\""), SQLITE_OK);
  }
  // A new connection, since `copy` already held the file open when the key changed and would not
  // prove that kKeyA opens it from scratch.
  Db rekeyed(dir_ / "b.db");
  ASSERT_EQ(rekeyed.exec(std::string("PRAGMA key = \"") + kKeyA + "\""), SQLITE_OK);
  EXPECT_EQ(rekeyed.scalar("SELECT count(*) FROM notes"), "1");
}

}  // namespace
