// A real audited vault with one client, its key in the vault's keyring, a recovery key saved
// in a file-backed keyring shared with child processes, and an empty backup folder.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "services/backup/backup_work.hpp"
#include "services/backup/recovery_context.hpp"
#include "services/backup/recovery_service.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/backup/backup_snapshot.hpp"
#include "vault/backup/backup_store.hpp"
#include "vault/time_text.hpp"

namespace talvorin::services::backup::testing {

using namespace vault::testing;
namespace vb = vault::backup;
using domain::backup::recovery_key::RecoveryKey;

class BackupTest : public TranscriptsTest {
 protected:
  void SetUp() override {
    TranscriptsTest::SetUp();
    ASSERT_TRUE(vault_->key_provider()->store_new_key(fixed_key(1)).has_value());
    folder_ = dir_ / "backups";
    fs::create_directories(folder_);
    keys_ = std::make_shared<RecoveryKeyService>(vault_, keyring_);
    auto generated = RecoveryKey::generate();
    ASSERT_TRUE(generated.has_value());
    key_.emplace(std::move(*generated));
    ASSERT_TRUE(context().store->save(*key_, false, 0).has_value());
    ASSERT_TRUE(vb::set_backup_destination(*vault_, folder_).has_value());
  }

  RecoveryContext context(Authorizer authorize = {}) {
    return RecoveryContext::bind(*vault_, keyring_, *identity_, std::move(authorize)).value();
  }
  domain::backup::recovery_key::BackupKey backup_key() { return key_->derive_backup_key().value(); }

  Result<BackupCompletion> back_up(const vb::StepProbe& probe = {}) {
    return backup_work(*vault_, *keys_, context(), vault::random_uuid_v4(), BackupControl{}, probe);
  }
  std::vector<fs::path> published() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder_)) out.push_back(entry.path());
    std::ranges::sort(out);
    return out;
  }
  std::expected<vb::BackupManifest, BackupError> verify(const fs::path& file) {
    return vb::verify_backup(file, backup_key(), 28, test_owner().issuer(), test_owner().subject(), BackupControl{});
  }
  static std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write_bytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::int64_t count(const std::string& sql) {
    auto value = vault_->with_connection([&](vault::Connection& db) -> Result<std::int64_t> {
      auto stmt = TRY(db.prepare_or_error(sql));
      if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::internal("no row"));
      return stmt.integer(0);
    });
    EXPECT_TRUE(value.has_value());
    return value.value_or(-1);
  }

  fs::path folder_;
  std::shared_ptr<RecoveryKeyService> keys_;
  std::optional<RecoveryKey> key_;
};

}  // namespace talvorin::services::backup::testing
