// Keychain: the system's store of small secrets, addressed by a service name and an account
// name. Implementations are safe to call from several threads at once; each call is
// synchronous and may block on the store.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain/wiping_string.hpp"

namespace talvorin::platform::keychain {

enum class KeychainFailure {
  // The store cannot be reached at all (no service, no session).
  Unavailable,
  // The store is there but locked (a keyring started without its password): the person unlocks it.
  Locked,
  // The store answered but refused: access denied or another error.
  AccessFailed,
};

struct KeychainError {
  KeychainFailure failure;
  std::string detail;  // for diagnostics only; never contains the secret
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The stored secret, or none when no item has this address.
  virtual std::expected<std::optional<WipingString>, KeychainError> read(std::string_view service,
                                                                         std::string_view account) = 0;
  // Creates or replaces the item at this address.
  virtual std::expected<void, KeychainError> write(std::string_view service, std::string_view account,
                                                   std::string_view secret) = 0;
  // Removes the item; true when one existed.
  virtual std::expected<bool, KeychainError> remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace talvorin::platform::keychain
