// Test tool: opens a backup file with the recovery key as the clinician wrote it down and
// prints its verified manifest, so a test can see what a backup holds without restoring it.
// The owner the backup must name is read from the workspace itself.
// Usage: read_backup <application data folder> <application identifier> <backup file> <recovery key text>.
// Prints the compact JSON {"backupId":..,"rowCounts":{..}}; exit status 1 with the refusal's
// sentence on standard error when the file is refused.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/backup/backup.hpp"
#include "domain/backup/recovery_key.hpp"
#include "platform/keychain/keychain_secret.hpp"
#include "vault/backup/backup_snapshot.hpp"
#include "vault/open.hpp"
#include "vault/vault_key.hpp"

namespace {

// The workspace's owner, from its meta rows.
bool read_owner(const std::filesystem::path& data, const char* identifier, std::string& issuer, std::string& subject) {
  using namespace talvorin;
  auto keys = vault::KeychainKeyProvider::for_application(std::make_shared<platform::keychain::SecretServiceKeychain>(),
                                                          identifier);
  auto key = keys->load_existing_key();
  if (!key || !*key) return false;
  auto connection =
      vault::open_keyed_connection((data / "vault" / vault::kDatabaseFileName).string(), **key, vault::kOpenExisting);
  if (!connection) return false;
  auto stmt = (*connection)
                  ->prepare(
                      "SELECT (SELECT value FROM meta WHERE key='owner_issuer'),(SELECT value FROM meta WHERE "
                      "key='owner_subject')");
  if (!stmt || stmt->step() != SQLITE_ROW) return false;
  issuer = stmt->text(0);
  subject = stmt->text(1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace talvorin;
  if (argc != 5) {
    std::cerr << "usage: read_backup <data folder> <identifier> <backup file> <recovery key>\n";
    return 2;
  }
  std::string issuer;
  std::string subject;
  if (!read_owner(argv[1], argv[2], issuer, subject)) {
    std::cerr << "the workspace's owner could not be read\n";
    return 1;
  }
  auto key = domain::backup::recovery_key::RecoveryKey::decode(core::secret::SecretString(std::string(argv[4])));
  if (!key) {
    std::cerr << domain::backup::recovery_key::message(key.error()) << "\n";
    return 1;
  }
  auto backup_key = key->derive_backup_key();
  if (!backup_key) return 1;
  auto manifest =
      vault::backup::verify_backup(argv[3], *backup_key, 28, issuer, subject, domain::backup::BackupControl{});
  if (!manifest) {
    std::cerr << domain::backup::message(manifest.error()) << "\n";
    return 1;
  }
  nlohmann::ordered_json out;
  out["backupId"] = manifest->metadata.backup_id.to_string();
  out["rowCounts"] = manifest->row_counts;
  std::cout << out.dump() << "\n";
  return 0;
}
