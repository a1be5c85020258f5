// The Keychain over the Secret Service (libsecret): one item per address, found by its
// "service" and "account" attributes. It never asks the user to unlock anything: a locked
// collection or item is reported as a refusal so that no call can wait on a prompt.
// Thread-safe: libsecret serialises the calls on its own connection.
#pragma once

#include "platform/keychain/keychain.hpp"

namespace talvorin::platform::keychain {

class SecretServiceKeychain final : public Keychain {
 public:
  std::expected<std::optional<WipingString>, KeychainError> read(std::string_view service,
                                                                 std::string_view account) override;
  std::expected<void, KeychainError> write(std::string_view service, std::string_view account,
                                           std::string_view secret) override;
  std::expected<bool, KeychainError> remove(std::string_view service, std::string_view account) override;
};

}  // namespace talvorin::platform::keychain
