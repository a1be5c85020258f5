// The local security identity: the application identifier and a digest of the owner, from
// which the keyring addresses of the workspace's security records are made. Immutable;
// shared read-only by the stores that use it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "core/ipc/workspace_error.hpp"
#include "vault/vault_owner.hpp"

namespace talvorin::vault {

enum class SecurityItemKind { Verifier, AuditAnchor, Lifecycle, RecoveryKey, RestoreJournal, RestoreArchive };

struct SecurityItem {
  SecurityItemKind kind;
  std::string archive_id;  // the lower-case hyphenated UUID of a restore archive, else empty
};

struct KeychainAddress {
  std::string service;
  std::string account;
};

class SecurityIdentity {
 public:
  // The fixed 31-byte label that names this derivation and its version.
  static constexpr std::string_view kLabel = "talvorin security identity v001";

  static Result<SecurityIdentity> for_owner(std::string_view identifier, const VaultOwner& owner);

  KeychainAddress address(const SecurityItem& item) const;
  const std::string& identifier() const { return identifier_; }
  const std::array<std::uint8_t, 32>& owner_digest() const { return owner_digest_; }

 private:
  SecurityIdentity(std::string identifier, std::array<std::uint8_t, 32> digest)
      : identifier_(std::move(identifier)), owner_digest_(digest) {}
  std::string identifier_;
  std::array<std::uint8_t, 32> owner_digest_;
};

bool is_valid_application_identifier(std::string_view identifier);

}  // namespace talvorin::vault
