// The Keychain over the Secret Service (libsecret): one item per address, found by its
// "service" and "account" attributes. A locked default collection is refused, or, for a keychain
// made to ask, asked to unlock first: the call then waits while the desktop's keyring prompts for its
// password, and refuses when it stays locked (no prompt could be shown, or it was dismissed). A locked
// item is always refused. Thread-safe: libsecret serialises the calls on its own connection.
#pragma once

#include "platform/keychain/keychain.hpp"

namespace talvorin::platform::keychain {

enum class LockedKeyring {
  Refuse,       // a locked keyring is reported at once, and nothing waits on a prompt
  AskToUnlock,  // the keyring's own prompt is shown, as an application the person started does
};

class SecretServiceKeychain final : public Keychain {
 public:
  explicit SecretServiceKeychain(LockedKeyring locked = LockedKeyring::Refuse) : locked_(locked) {}

  std::expected<std::optional<WipingString>, KeychainError> read(std::string_view service,
                                                                 std::string_view account) override;
  std::expected<void, KeychainError> write(std::string_view service, std::string_view account,
                                           std::string_view secret) override;
  std::expected<bool, KeychainError> remove(std::string_view service, std::string_view account) override;

 private:
  LockedKeyring locked_;
};

}  // namespace talvorin::platform::keychain
