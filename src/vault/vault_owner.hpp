// The account a workspace belongs to (OpenID Connect issuer and subject), and the local
// security identity from which the keyring addresses of the security records derive.
// Plain immutable values; safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::vault {

class VaultOwner {
 public:
  static Result<VaultOwner> create(std::string_view issuer, std::string_view subject);

  const std::string& issuer() const { return issuer_; }
  const std::string& subject() const { return subject_; }
  friend bool operator==(const VaultOwner&, const VaultOwner&) = default;

 private:
  VaultOwner(std::string issuer, std::string subject) : issuer_(std::move(issuer)), subject_(std::move(subject)) {}
  std::string issuer_;
  std::string subject_;
};

// The error of an open that finds another account's workspace.
WorkspaceError account_mismatch();

// True when `issuer` is exactly the serialisation of an http(s) URL's origin.
bool is_serialised_origin(std::string_view issuer);

}  // namespace talvorin::vault
