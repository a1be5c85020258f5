// Nothing a clinician stores is readable in the files on disk: not in the database, not in
// its write-ahead log, not in the shared-memory index.
#include <fstream>
#include <iterator>

#include "vault_fixture.hpp"

namespace talvorin::vault::testing {
namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Binary mode keeps the bytes as they are on disk, so the searches below see exactly what was
  // stored.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class NoPlaintextTest : public VaultTest {};

TEST_F(NoPlaintextTest, ClientNameNeverReachesTheFiles) {
  const std::string name = "Zephyrine Quillfeather-Oyelaran";
  open();
  auto written = vault_->with_write_connection([&](Connection& db) -> Status {
    auto stmt = TRY(db.prepare_or_error(
        "INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,updated_at) "
        "VALUES ('c1',?1,'CL-001','','','','',?1,'','t','t')"));
    // The statement uses ?1 twice, so this one bind puts the name in both the name and focus
    // columns.
    return stmt.bind(1, name).run();
  });
  ASSERT_TRUE(written.has_value()) << written.error();
  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      const fs::path file = vault_->database_path().string() + suffix;
      // The log and index may be gone once the vault is closed, so a missing file is skipped, not
      // failed.
      if (!fs::exists(file)) continue;
      const std::string bytes = read_all(file);
      EXPECT_EQ(bytes.find(name), std::string::npos);
      EXPECT_EQ(bytes.find("Quillfeather"), std::string::npos);
      // A plain SQLite database begins with this text, so finding it would mean that the header is
      // unencrypted.
      EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos);
    }
  };
  // Without this, the skip in check would let the log go unexamined.
  ASSERT_TRUE(fs::exists(vault_->database_path().string() + "-wal"));
  check("while open");
  ASSERT_TRUE(vault_->lock().has_value());
  check("after close");
}

}  // namespace
}  // namespace talvorin::vault::testing
