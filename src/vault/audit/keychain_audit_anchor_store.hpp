// The workspace's activity-log anchor kept as one keyring item of its security identity:
// a small JSON record bound to the owner's digest. Operations are serialised by one lock
// of this store; a lock left by a failed holder makes every later call unavailable.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <variant>

#include "domain/audit/audit_anchor_store.hpp"
#include "platform/keychain/keychain.hpp"
#include "vault/poison_mutex.hpp"
#include "vault/security_identity.hpp"

namespace talvorin::vault::audit {

class KeychainAuditAnchorStore final : public domain::audit::AuditAnchorStore {
 public:
  static constexpr std::size_t kMaxRecordBytes = 2048;

  KeychainAuditAnchorStore(std::shared_ptr<platform::keychain::Keychain> keychain, const SecurityIdentity& identity);

  std::expected<std::optional<domain::audit::AuditAnchor>, domain::audit::AuditAnchorError> load() override;
  std::expected<void, domain::audit::AuditAnchorError> compare_and_store(
      const std::optional<domain::audit::AuditAnchor>& expected, const domain::audit::AuditAnchor& next) override;

 private:
  std::expected<std::optional<domain::audit::AuditAnchor>, domain::audit::AuditAnchorError> load_locked();

  std::shared_ptr<platform::keychain::Keychain> keychain_;
  KeychainAddress address_;
  std::array<std::uint8_t, 32> owner_digest_;
  PoisonMutex<std::monostate> lock_;
};

}  // namespace talvorin::vault::audit
