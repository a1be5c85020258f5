// The journal of account sign-ins and sign-outs that happened while the vault was closed:
// one system keyring item ("lifecycle-v1") bound to the owner's digest, read afresh by every
// operation, and the one open reservation of a sign-in in memory. Thread-safe: every
// operation takes the store's lock; a reservation makes other changes fail with Changed
// instead of waiting.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "domain/app_lock/app_lock_batches.hpp"
#include "domain/audit/audit.hpp"
#include "platform/keychain/keychain.hpp"
#include "vault/security_identity.hpp"

namespace talvorin::security::app_lock {

inline constexpr std::size_t kMaxLifecycleRecordBytes = 16384;
inline constexpr std::int64_t kLifecycleTimeLimitMs = 253'402'300'799'999;

enum class LifecycleStoreError { Missing, Unavailable, Corrupt, DifferentAccount, Changed, Full };
std::string_view debug_name(LifecycleStoreError error);

template <class T>
using LifecycleResult = std::expected<T, LifecycleStoreError>;

bool batch_is_valid(const domain::app_lock::LifecycleBatch& batch);

class PendingLifecycleStore;

class ReservedSignIn {
 public:
  ReservedSignIn(ReservedSignIn&& other) noexcept;
  ReservedSignIn& operator=(ReservedSignIn&&) = delete;
  ~ReservedSignIn();

  const domain::audit::PendingSignInReceipt& receipt() const { return receipt_; }
  LifecycleResult<void> commit() &&;

 private:
  friend class PendingLifecycleStore;
  ReservedSignIn(std::shared_ptr<PendingLifecycleStore> store, domain::Uuid token, std::uint64_t revision,
                 domain::audit::PendingSignInReceipt receipt)
      : store_(std::move(store)), token_(token), revision_(revision), receipt_(receipt) {}

  std::shared_ptr<PendingLifecycleStore> store_;
  domain::Uuid token_;
  std::uint64_t revision_;
  domain::audit::PendingSignInReceipt receipt_;
};

class PendingLifecycleStore : public std::enable_shared_from_this<PendingLifecycleStore> {
 public:
  PendingLifecycleStore(std::shared_ptr<platform::keychain::Keychain> keychain,
                        const vault::SecurityIdentity& identity);

  LifecycleResult<std::optional<domain::app_lock::LifecycleBatch>> pending();
  LifecycleResult<void> append(domain::app_lock::LifecycleKind kind, std::int64_t at_ms);
  LifecycleResult<void> clear_flushed(const domain::app_lock::LifecycleBatch& flushed);
  LifecycleResult<void> initialize_empty();
  LifecycleResult<ReservedSignIn> reserve_sign_in(std::int64_t at_ms);
  LifecycleResult<void> ensure_sign_in_receipt(const domain::audit::PendingSignInReceipt& receipt);

 private:
  friend class ReservedSignIn;
  struct Record {
    std::uint64_t revision = 0;
    std::optional<domain::app_lock::LifecycleBatch> pending;
  };

  LifecycleResult<Record> read_locked();
  LifecycleResult<void> write_locked(Record record);
  LifecycleResult<void> apply_sign_in_locked(Record record, const domain::audit::PendingSignInReceipt& receipt);

  std::shared_ptr<platform::keychain::Keychain> keychain_;
  vault::KeychainAddress address_;
  std::array<std::uint8_t, 32> owner_;
  std::mutex lock_;
  std::optional<domain::Uuid> reservation_;
};

}  // namespace talvorin::security::app_lock
