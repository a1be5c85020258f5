// What the fuzz targets of owner-bound keyring items share: the one owner identity their seeds
// are written for (the seeds carry its owner digest, so they load as this owner's and not as
// another account's), and a memory keychain holding the fuzzed text as that owner's item.
#pragma once

#include <memory>
#include <string_view>

#include "platform/keychain/keychain_memory.hpp"
#include "vault/security_identity.hpp"

namespace talvorin::testing {

inline const vault::SecurityIdentity& fuzz_identity() {
  static const vault::SecurityIdentity built =
      vault::SecurityIdentity::for_owner("org.example.talvorin",
                                         vault::VaultOwner::create("https://id.example.org", "clinician-1").value())
          .value();
  return built;
}

// The keyring as the store would find it: `text` as the fuzz owner's item of `kind`.
inline std::shared_ptr<platform::keychain::MemoryKeychain> keychain_holding(vault::SecurityItemKind kind,
                                                                            std::string_view text) {
  auto keychain = std::make_shared<platform::keychain::MemoryKeychain>();
  const auto address = fuzz_identity().address({kind, {}});
  if (!keychain->write(address.service, address.account, text)) __builtin_trap();
  return keychain;
}

}  // namespace talvorin::testing
