// Test tool: changes the time of the newest activity-log entry inside a workspace database,
// as someone with the user's keyring and files could, so a test can see the log reported as
// altered. Usage: alter_activity_log <application data folder> <application identifier>.
// Prints the sequence number it changed; exit status 1 when nothing could be changed.
#include <iostream>
#include <memory>
#include <string>

#include "platform/keychain/keychain_secret.hpp"
#include "vault/open.hpp"
#include "vault/vault_key.hpp"

int main(int argc, char** argv) {
  using namespace talvorin;
  if (argc != 3) {
    std::cerr << "usage: alter_activity_log <application data folder> <application identifier>\n";
    return 2;
  }
  const std::filesystem::path database = std::filesystem::path(argv[1]) / "vault" / vault::kDatabaseFileName;
  auto keys = vault::KeychainKeyProvider::for_application(std::make_shared<platform::keychain::SecretServiceKeychain>(),
                                                          argv[2]);
  auto key = keys->load_existing_key();
  if (!key || !*key) {
    std::cerr << "no workspace key in the keyring\n";
    return 1;
  }
  auto connection = vault::open_keyed_connection(database.string(), **key, vault::kOpenExisting);
  if (!connection) {
    std::cerr << "cannot open " << database << ": " << connection.error().message() << "\n";
    return 1;
  }
  auto& db = **connection;
  if (db.exec("PRAGMA busy_timeout = 5000") != SQLITE_OK ||
      db.exec("UPDATE audit_events SET at = at + 1 WHERE seq = (SELECT max(seq) FROM audit_events)") != SQLITE_OK ||
      db.changes() != 1) {
    std::cerr << "the newest entry could not be changed\n";
    return 1;
  }
  auto newest = db.prepare("SELECT max(seq) FROM audit_events");
  if (!newest || newest->step() != SQLITE_ROW) return 1;
  std::cout << newest->integer(0) << "\n";
  return 0;
}
