// Real vaults in fresh temporary folders for the vault tests: a key in the in-memory keyring,
// a keyed SQLCipher database with schema 28, and the vault put into its open state the way
// the workspace open leaves it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/keychain/keychain_memory.hpp"
#include "vault/open.hpp"
#include "vault/schema.hpp"
#include "vault/opening/schema_creation.hpp"
#include "vault/opening/store_hooks.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::testing {

namespace fs = std::filesystem;

inline fs::path fresh_dir(const std::string& tag) {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir =
      fs::temp_directory_path() / ("talvorin-vault-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
                                   "-" + tag + "-" + (info ? info->name() : "x"));
  fs::remove_all(dir);
  return dir;
}

inline VaultOwner test_owner(const std::string& subject = "clinician-1") {
  return VaultOwner::create("https://id.example.org", subject).value();
}

inline VaultKey fixed_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return VaultKey(bytes);
}

// Opens (creating when needed) the database of `vault` with `key` and puts the vault in its
// open, ready state.
inline Status open_for_test(Vault& vault, const VaultKey& key, const VaultOwner& owner) {
  auto locked = VaultLocks::state(vault).lock();
  const fs::path path = vault.database_path();
  const bool fresh = !fs::exists(path);
  if (fresh) TRY_VOID(ensure_private_dir(vault.directory()));
  auto connection = TRY(open_keyed_connection(path.string(), key, fresh ? kOpenCreate : kOpenExisting));
  if (fresh) TRY_VOID(restrict_database_files(path));
  const bool exists = TRY(vault::is_initialized(*connection, owner));
  if (!exists) TRY_VOID(apply_batch(*connection, kVacuumBatch));
  TRY_VOID(apply_batch(*connection, kSessionSettingsBatch));
  if (!exists) TRY_VOID(vault::opening::initialize(*connection, owner));
  TRY_VOID(apply_batch(*connection, kJournalSettingsBatch));
  TRY_VOID(set_checkpoint_on_close(*connection, true));
  // The write-ahead files appear with the first transaction in WAL mode (the open's repairs).
  TRY_VOID(connection->exec_or_error("UPDATE sessions SET mood_active = 0 WHERE mood_active = 1"));
  TRY_VOID(restrict_database_files(path));
  vault::opening::install_store_hooks(vault);
  TRY_VOID(open_state(*connection, vault.vocabulary_cache()));
  *locked.guard = VaultOpen{owner, audit::AuditRuntime{}, std::move(connection)};
  VaultLocks::set_ready(vault, true);
  return {};
}

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("v");
    keychain_ = std::make_shared<platform::keychain::MemoryKeychain>();
    vault_ = std::make_shared<Vault>(dir_ / "vault",
                                     KeychainKeyProvider::for_application(keychain_, "org.example.talvorin"));
  }
  void TearDown() override {
    vault_.reset();
    fs::remove_all(dir_);
  }
  void open() { ASSERT_TRUE(open_for_test(*vault_, fixed_key(1), test_owner()).has_value()); }

  fs::path dir_;
  std::shared_ptr<platform::keychain::MemoryKeychain> keychain_;
  std::shared_ptr<Vault> vault_;
};

}  // namespace talvorin::vault::testing
