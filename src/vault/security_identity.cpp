/*
 * Turns an application identifier and a vault owner into the names under which security records
 * are kept. SecurityIdentity::for_owner checks the identifier, then hashes the label, identifier,
 * issuer and subject with SHA-256, each through update_field. The result holds the identifier and
 * the 32-byte digest, and address later builds service and account names from that identifier
 * without hashing again.
 */
#include "vault/security_identity.hpp"

#include <openssl/evp.h>

#include <memory>

#include "domain/errors/workspace_storage_error.hpp"

namespace talvorin::vault {
namespace {

// The label is hashed into each owner digest, so changing its text changes all of them. The build
// stops here if its length changes.
static_assert(SecurityIdentity::kLabel.size() == 31);

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Writes the field's length as four big-endian bytes before its text, so that field borders count
// in the digest. Without the prefix, "ab" then "c" would hash the same as "a" then "bc". The
// 31-byte label gets the prefix 00 00 00 1f.
bool update_field(EVP_MD_CTX* ctx, std::string_view field) {
  const auto n = static_cast<std::uint32_t>(field.size());
  const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  return EVP_DigestUpdate(ctx, prefix, sizeof prefix) == 1 && EVP_DigestUpdate(ctx, field.data(), field.size()) == 1;
}

}  // namespace

// Accepts 3 to 255 bytes of dot-separated labels with at least two labels, such as
// "com.example.app". Letters, digits and inner hyphens are allowed.
bool is_valid_application_identifier(std::string_view identifier) {
  if (identifier.size() >= 256 || identifier.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = identifier.find('.', start);
    const std::string_view label = identifier.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_label_char(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    // After a trailing dot, start equals the size, substr gives an empty label and the next pass
    // refuses it.
    start = dot + 1;
  }
}

Result<SecurityIdentity> SecurityIdentity::for_owner(std::string_view identifier, const VaultOwner& owner) {
  const auto unavailable = [] { return domain::fail(domain::WorkspaceStorageError::SecurityIdentityUnavailable); };
  if (!is_valid_application_identifier(identifier)) return unavailable();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // The chain stops at the first failed step, a null context included. The field order is part of
  // the digest and must stay fixed.
  const bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 && update_field(ctx.get(), kLabel) &&
                  update_field(ctx.get(), identifier) && update_field(ctx.get(), owner.issuer()) &&
                  update_field(ctx.get(), owner.subject()) &&
                  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) == 1 && length == digest.size();
  if (!ok) return unavailable();
  return SecurityIdentity(std::string(identifier), digest);
}

// With the identifier "com.example.app", a recovery key gets the service "com.example.app.backup"
// and the account "recovery-key-v1". Kinds that share a service differ by account, and changing
// one of these strings points to a different keyring item.
KeychainAddress SecurityIdentity::address(const SecurityItem& item) const {
  const auto at = [this](std::string_view component, std::string account) {
    return KeychainAddress{identifier_ + "." + std::string(component), std::move(account)};
  };
  switch (item.kind) {
    case SecurityItemKind::Verifier:
      return at("applock", "verifier-v1");
    case SecurityItemKind::AuditAnchor:
      return at("audit", "audit-anchor-v1");
    case SecurityItemKind::Lifecycle:
      return at("applock", "lifecycle-v1");
    case SecurityItemKind::RecoveryKey:
      return at("backup", "recovery-key-v1");
    case SecurityItemKind::RestoreJournal:
      return at("backup", "restore-journal-v1");
    case SecurityItemKind::RestoreArchive:
      return at("backup", "restore-archive-" + item.archive_id);
  }
  return at("", "");
}

}  // namespace talvorin::vault
