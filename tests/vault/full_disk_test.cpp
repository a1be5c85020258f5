// A workspace on a small file system of its own that fills up: a write refused for want of space
// says the disk is full (and what to do) instead of the sentence of the step it failed in, an open
// that cannot write says so too, and once space is freed the workspace opens with what was saved.
// Mounting needs root; where it cannot mount, each test skips and says why.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "domain/errors/workspace_storage_error.hpp"
#include "tests/vault/audit/audit_fixture.hpp"
#include "vault/opening/open_snapshot.hpp"

namespace talvorin::vault::testing {
namespace {

using domain::WorkspaceStorageError;

class FullDiskTest : public AuditVaultTest {
 public:
  void SetUp() override {
    AuditVaultTest::SetUp();
    small_ = dir_ / "small";
    fs::create_directories(small_);
    if (::mount("tmpfs", small_.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
      const int error = errno;
      GTEST_SKIP() << "a small file system cannot be mounted here (" << std::strerror(error)
                   << "); this needs root, as CI's test container runs";
    }
    mounted_ = true;
    keys_ = std::make_shared<platform::keychain::MemoryKeychain>();
    vault_ =
        std::make_shared<Vault>(small_ / "vault", KeychainKeyProvider::for_application(keys_, "org.example.talvorin"));
    ASSERT_TRUE(vault_->install_audit_store(test_owner(), anchors_).has_value());
    auto opened = opening::open_snapshot(*vault_, test_owner(), false, false, std::nullopt);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    ASSERT_EQ(opened->status.state, VaultStateKind::Ready);
  }
  void TearDown() override {
    vault_.reset();
    if (mounted_) ::umount2(small_.c_str(), MNT_DETACH);
    AuditVaultTest::TearDown();
  }

  // Takes every free byte of the small file system, again after anything freed some.
  void fill() {
    std::ofstream out(small_ / "filler", std::ios::binary | std::ios::app);
    const std::string block(4096, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }
  void free_space() { fs::remove(small_ / "filler"); }

  // An audited write that needs new pages: a large row and one activity-log event.
  Status audited_large_write() {
    return with_audited_transaction(*vault_, [](Connection& tx, da::AuditHead& head) -> Status {
      TRY_VOID(tx.exec_or_error(
          "CREATE TABLE IF NOT EXISTS scratch(x BLOB); INSERT INTO scratch VALUES(randomblob(2000000))"));
      head = TRY(append_audit_event(tx, head, da::AuditEventKind::Unlocked, std::nullopt));
      return {};
    });
  }
  Result<opening::VaultSnapshot> unlock() {
    const da::AuditEvent recovered{now_ms(), std::nullopt, da::AuditEventKind::AuditRecovered};
    return opening::open_snapshot(*vault_, test_owner(), true, true, recovered);
  }

  fs::path small_;
  bool mounted_ = false;
  std::shared_ptr<platform::keychain::MemoryKeychain> keys_;
};

TEST_F(FullDiskTest, AWriteRefusedForWantOfSpaceSaysTheDiskIsFull) {
  ASSERT_TRUE(record(da::AuditEventKind::Unlocked).has_value());
  fill();

  // A plain write is refused and the workspace stays open.
  auto plain = vault_->with_write_connection([](Connection& db) -> Status {
    return db.exec_or_error(
        "CREATE TABLE IF NOT EXISTS scratch(x BLOB); INSERT INTO scratch VALUES(randomblob(2000000))");
  });
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), domain::to_workspace_error(WorkspaceStorageError::DiskFullRetry));
  EXPECT_EQ(plain.error().message(), "The disk is full. Free some space, then try again.");
  // So is an import's chunk write, which keeps its own connection protocol.
  auto imported = vault_->with_import_connection(std::stop_token(), [](Connection& db) -> Status {
    return db.exec_or_error(
        "CREATE TABLE IF NOT EXISTS scratch(x BLOB); INSERT INTO scratch VALUES(randomblob(2000000))");
  });
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error(), plain.error());
  EXPECT_TRUE(vault_->ready());
  EXPECT_FALSE(vault_->stopped_for_no_space());

  // An audited write locks the workspace, as any it cannot trust, but names the full disk.
  auto audited = audited_large_write();
  ASSERT_FALSE(audited.has_value());
  EXPECT_EQ(audited.error().message(), "The disk is full. Free some space, then unlock Talvorin.");
  EXPECT_FALSE(vault_->ready());
  EXPECT_TRUE(vault_->stopped_for_no_space());
  const WorkspaceError locked = WorkspaceError::vault_locked("Unlock Talvorin before using the assistant.");
  EXPECT_EQ(vault_->closed_error(locked), domain::to_workspace_error(WorkspaceStorageError::DiskFull));

  // Space freed, the workspace opens after authentication with what was saved before.
  free_space();
  auto opened = unlock();
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ASSERT_EQ(opened->status.state, VaultStateKind::Ready) << opened->status.message.value_or("");
  EXPECT_FALSE(vault_->stopped_for_no_space());
  EXPECT_EQ(vault_->closed_error(locked), locked);
  EXPECT_GE(admitted_head().sequence, 1U);
  EXPECT_TRUE(audited_large_write().has_value());
}

// An unlock whose open must write (the activity log's recovery after the refused commit) while the
// disk is still full says that the disk is full, and opens once space is freed.
TEST_F(FullDiskTest, AnUnlockOnAFullDiskSaysTheDiskIsFull) {
  fill();
  ASSERT_FALSE(audited_large_write().has_value());
  ASSERT_FALSE(vault_->ready());
  fill();  // what the closed connection's write-ahead file gave back
  auto refused = unlock();
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  EXPECT_NE(refused->status.state, VaultStateKind::Ready);
  EXPECT_EQ(refused->status.message, "The disk is full. Free some space, then unlock Talvorin.");
  EXPECT_TRUE(vault_->stopped_for_no_space());
  free_space();
  auto opened = unlock();
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->status.state, VaultStateKind::Ready) << opened->status.message.value_or("");
}

}  // namespace
}  // namespace talvorin::vault::testing
