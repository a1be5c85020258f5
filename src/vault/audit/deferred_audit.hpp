// Events that happened while the vault was closed reach the activity log when it opens: the
// app lock's failed unlock attempts and the account's sign-ins and sign-outs. The same batch
// may be presented again, unchanged or grown; a receipt in `meta`, written in the same
// transaction as the events, says how much of which batch is already in the log, so each
// attempt and each record is appended exactly once. Both run inside the caller's audited
// write and keep nothing between calls.
#pragma once

#include <cstdint>
#include <string_view>

#include "domain/app_lock/app_lock_batches.hpp"
#include "vault/audit/audit_store.hpp"

namespace talvorin::vault::audit {

// Times must lie before the year 10000.
inline constexpr std::int64_t kDeferredTimeBoundMs = 253402300800000;

namespace app_lock_audit {

inline constexpr std::string_view kReceiptKey = "app_lock_failure_flush_v1";
inline constexpr std::uint32_t kMaxFailures = 1000;

struct FlushReceipt {
  domain::Uuid batch_id;
  std::uint32_t flushed_count = 0;
};

// One `unlock_failed` event per attempt not yet in the log, each at the batch's last time.
audit::AuditResult<domain::audit::AuditHead> flush_failures(Connection& tx, const domain::app_lock::FailureBatch& batch,
                                                            const domain::audit::AuditHead& head);

}  // namespace app_lock_audit

namespace lifecycle_audit {

inline constexpr std::string_view kReceiptKey = "app_lock_lifecycle_flush_v1";
inline constexpr std::uint32_t kMaxRecords = 64;

struct Receipt {
  domain::Uuid batch_id;
  std::uint32_t flushed_through = 0;
};

// One `signed_in` or `signed_out` event per record not yet in the log, at the record's time.
audit::AuditResult<domain::audit::AuditHead> flush(Connection& tx, const domain::app_lock::LifecycleBatch& batch,
                                                   const domain::audit::AuditHead& head);

}  // namespace lifecycle_audit

}  // namespace talvorin::vault::audit
