// A real workspace for the recording tests: keys and the activity-log anchor in files (so a
// second process can open the same workspace), the vault opened the way the application
// opens it (repairs included), one client, and the consents a recording starts with.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "domain/client/client_inputs.hpp"
#include "domain/recording/recording_inputs.hpp"
#include "tests/vault/file_keychain.hpp"
#include "tests/vault/vault_fixture.hpp"
#include "vault/audit/keychain_audit_anchor_store.hpp"
#include "vault/clients/clients.hpp"
#include "vault/opening/open_snapshot.hpp"
#include "vault/security_identity.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::recording::testing {

namespace fs = std::filesystem;
namespace dc = domain::consent;

// Holds the folder and the open vault of one test. The test removes the folder itself, after
// letting go of the vault.
struct Workspace {
  fs::path dir;
  std::shared_ptr<vault::Vault> vault;

  // Opens (creating on first use) the workspace in `folder`.
  static Workspace open(const fs::path& folder) {
    // This function returns a value, so it can use only EXPECT checks: a failed step is recorded,
    // the later steps still run and the caller gets the workspace anyway.
    Workspace w;
    w.dir = folder;
    auto keys = std::make_shared<vault::testing::FileKeychain>(folder / "keys");
    auto keyring = std::make_shared<vault::testing::FileKeychain>(folder / "keyring");
    const auto owner = vault::testing::test_owner();
    auto identity = vault::SecurityIdentity::for_owner("org.example.talvorin", owner).value();
    auto anchors = std::make_shared<vault::audit::KeychainAuditAnchorStore>(keyring, identity);
    auto provider = vault::KeychainKeyProvider::for_application(keys, "org.example.talvorin");
    // The key is stored on first use only. Opening the same folder again finds the vault there and
    // relies on the key kept in the keys folder. The check has to come before the vault is opened
    // below.
    if (!fs::exists(folder / "vault")) {
      EXPECT_TRUE(provider->store_new_key(vault::testing::fixed_key(1)).has_value());
    }
    w.vault = std::make_shared<vault::Vault>(folder / "vault", provider);
    // The audit store is installed before the snapshot is opened, with the same owner for both.
    EXPECT_TRUE(w.vault->install_audit_store(owner, anchors).has_value());
    auto opened = vault::opening::open_snapshot(*w.vault, owner, false, false, std::nullopt);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    return w;
  }

  // Returns the new client's id, or an empty string after recording a failure, so a caller that
  // goes on does not read a missing value.
  std::string add_client(const std::string& name = "Alex Example") {
    domain::client::CreateClientInput input;
    input.fields.name = name;
    auto client = vault::clients::create_client(*vault, input);
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message());
    return client ? client->id : std::string();
  }
};

// Fills the validated type directly, so no validation runs here and the caller must pass a usable
// client id.
inline domain::recording::ValidatedStartRecording start_input(const std::string& client_id, bool transcribe = true,
                                                              std::string device = "mic") {
  domain::recording::ValidatedStartRecording input;
  input.client_id = client_id;
  input.date = "2026-12-16";
  input.device_id = std::move(device);
  // Each participant grants recording and, if asked, transcription: four consents with transcribe
  // set, two without. Both participants are needed in each scope for the input to stand for full
  // consent.
  for (auto participant : {dc::ConsentParticipant::therapist(), dc::ConsentParticipant::client(client_id)}) {
    input.consents.push_back({participant, dc::ConsentScope::Recording, dc::ConsentDecision::Granted});
    if (transcribe) {
      input.consents.push_back({participant, dc::ConsentScope::TranscriptionAndAnalysis, dc::ConsentDecision::Granted});
    }
  }
  return input;
}

}  // namespace talvorin::services::recording::testing
