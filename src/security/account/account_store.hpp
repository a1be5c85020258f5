// Where the signed-in session lives between runs: one system keyring item (service
// "<bundle id>.account", account "session-v1") holding the session's JSON. The store is
// stateless over the keyring, whose implementations are thread-safe; callers serialise
// read-decide-write sequences themselves and call it only from blocking threads.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "security/account/account_error.hpp"
#include "security/account/config.hpp"
#include "security/account/stored_session.hpp"
#include "platform/keychain/keychain.hpp"

namespace talvorin::security::account {

inline constexpr std::string_view kSessionAccount = "session-v1";

class AccountStore {
 public:
  virtual ~AccountStore() = default;
  virtual AccountResult<std::optional<StoredSession>> load() = 0;
  virtual AccountResult<void> save(const StoredSession& session) = 0;
  // Succeeds only when the item is verifiably gone.
  virtual AccountResult<void> remove() = 0;
};

class KeychainAccountStore final : public AccountStore {
 public:
  // Refuses a configuration whose issuer is not `built_in_issuer`.
  static AccountResult<std::shared_ptr<KeychainAccountStore>> create(
      std::shared_ptr<platform::keychain::Keychain> keychain, const AccountConfig& config,
      std::string_view built_in_issuer, std::string_view bundle_identifier);

  AccountResult<std::optional<StoredSession>> load() override;
  AccountResult<void> save(const StoredSession& session) override;
  AccountResult<void> remove() override;

 private:
  KeychainAccountStore(std::shared_ptr<platform::keychain::Keychain> keychain, std::string service)
      : keychain_(std::move(keychain)), service_(std::move(service)) {}

  std::shared_ptr<platform::keychain::Keychain> keychain_;
  std::string service_;
};

}  // namespace talvorin::security::account
